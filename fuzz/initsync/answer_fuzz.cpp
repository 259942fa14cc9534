// The RE's handling of the CAP's JSON answer, and the CAP's JSON edit.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "mesh/init_sync.h"
#include "mesh/re_apply.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static QuietRunner runner;
    korvex_set_cmd_runner(&runner);
    std::string text(reinterpret_cast<const char *>(data), size);
    korvex_init_sync_response_handle(text.c_str());

    std::vector<char> buf(INIT_SYNC_RESP_TEXT_CAP, 0);
    memcpy(buf.data(), text.c_str(), std::min(text.size(), buf.size() - 1));
    korvex_json_append(buf.data(), buf.size(), "locale", "Kitchen");
    return 0;
}
