// Shared by the init-sync fuzz targets: no command runs, no bus is reached,
// nothing is written to syslog. Run as root, the targets also put private
// tmpfs mounts over /var/run and /tmp before main (the lock file and
// /tmp/extra_wifi_param have fixed paths), so keep corpus and work folders
// out of those two.
#pragma once

#include <optional>
#include <string>

#include "core/cmd.h"

class QuietRunner : public KorvexCmdRunner
{
  public:
    std::string tool_answer;
    int system(const char *) override { return 0; }
    std::optional<std::string> capture(const char *cmd, size_t max) override
    {
        if (std::string(cmd) == "ostrel init_sync 2>/dev/null")
            return tool_answer.substr(0, max);
        return std::string();
    }
};
