// The RE's handling of the CAP's JSON answer, and the CAP's JSON edit. Every
// command built from the answer must carry its texts single-quoted: anything
// else would let a CAP (or whoever answers in its place) run commands here.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz_entry.h"
#include "fuzz_env.h"
#include "fuzz_support.h"
#include "mesh/init_sync.h"
#include "mesh/re_apply.h"
#include "shell_words.h"

// The answer handler writes /tmp/extra_wifi_param and the lock lives in /var/run.
extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv)
{
    fuzz_env::isolate("initsync_answer_fuzz", fuzz_env::VAR_RUN | fuzz_env::TMP, argc, argv);
    shell_words::self_check();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static QuietRunner runner;
    korvex_set_cmd_runner(&runner);
    runner.commands.clear();
    std::string text(reinterpret_cast<const char *>(data), size);
    korvex_init_sync_response_handle(text.c_str());
    for (const std::string &cmd : runner.commands)
        shell_words::require_quoted(cmd, {"/usr/sbin/vorlink.sh", "re_init_bsd", "re_init", "0",
                                          "/usr/bin/lua", "/usr/sbin/pelomar.lua", "locale"});

    std::vector<char> buf(INIT_SYNC_RESP_TEXT_CAP, 0);
    memcpy(buf.data(), text.c_str(), std::min(text.size(), buf.size() - 1));
    korvex_json_append(buf.data(), buf.size(), "locale", "Kitchen");
    return 0;
}
