// Set-up shared by the fuzz targets: no syslog, no real command, no file of
// the host. Code under test writes fixed paths (the mesh lock and the scan
// file in /var/run, /tmp/extra_wifi_param), so a target that reaches them
// calls fuzz_env::isolate from LLVMFuzzerInitialize: the process gets a
// private mount namespace with its own tmpfs there, or it refuses to run.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/cmd.h"

namespace fuzz_env
{

enum Paths { VAR_RUN = 1, TMP = 2 };

// Before any thread: a private mount namespace with a tmpfs over /var/run
// (and over /tmp with TMP). Paths of argv under /tmp (corpus, work and
// artifact folders) are rewritten to descriptors opened before the mount, so
// they still reach the host's folders. Exits with a message when the system
// refuses (not root): the host's files are never touched instead. A child
// that libFuzzer's -fork or -jobs starts keeps the parent's private mounts.
void isolate(const char *target, int paths, int *argc, char ***argv);

// Stdout to /dev/null: handlers print statistics and usage texts there, and
// libFuzzer reports on stderr.
void quiet_stdout();

// A command runner that records every command and answers captures from a
// script: each capture takes the next answer, nullopt (no pipe) or text; an
// exhausted script prints nothing. System calls return `status`.
class ScriptRunner final : public KorvexCmdRunner
{
  public:
    std::vector<std::string> commands;
    std::vector<std::optional<std::string>> script;
    size_t next = 0;
    int status = 0;

    void reset()
    {
        commands.clear();
        script.clear();
        next = 0;
        status = 0;
    }
    int system(const char *cmd) override
    {
        commands.emplace_back(cmd);
        return status;
    }
    std::optional<std::string> capture(const char *cmd, size_t max) override
    {
        commands.emplace_back(cmd);
        if (next >= script.size())
            return std::string();
        const std::optional<std::string> &a = script[next++];
        if (!a)
            return std::nullopt;
        return a->substr(0, max);
    }
};

// Splits fuzz bytes into script answers: a length byte, then that many
// bytes; a length byte of 0xff is a pipe that cannot be opened.
std::vector<std::optional<std::string>> answers_from(const uint8_t *data, size_t size);

} // namespace fuzz_env
