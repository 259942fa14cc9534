// Shared by the init-sync fuzz targets: no command runs, no bus is reached,
// nothing is written to syslog (fuzz/common), and the fixed paths live in a
// private mount namespace (each target's LLVMFuzzerInitialize).
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/cmd.h"

class QuietRunner : public KorvexCmdRunner
{
  public:
    std::string tool_answer;
    std::vector<std::string> commands; // since the last clear, for the checks
    int system(const char *cmd) override
    {
        commands.emplace_back(cmd);
        return 0;
    }
    std::optional<std::string> capture(const char *cmd, size_t max) override
    {
        commands.emplace_back(cmd);
        if (std::string(cmd) == "ostrel init_sync 2>/dev/null")
            return tool_answer.substr(0, max);
        return std::string();
    }
};
