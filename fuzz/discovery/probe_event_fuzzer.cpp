// Driver event data of any length and any name through the library callback.
#include "fuzz_entry.h"
#include "discovery/probe_events.h"
#include "fuzz_env.h"
#include "fuzz_support.h"

#include <cstring>
#include <string>

// Handlers reach the mesh lock (/var/run/brisd.lock) and the scan file
// (/var/run/scanrelist): the private mount namespace keeps the host's apart.
extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv)
{
    fuzz_env::isolate("fuzz_probe_event", fuzz_env::VAR_RUN, argc, argv);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fuzz_support::init_once();
    if (size < 2)
        return 0;
    static const char *const names[] = {"tarnel_probe", "stabh_assoc", "tarnel_probe_rsp",
                                        "tarnel_probeX", ""};
    const uint8_t sel = data[0];
    fuzz_support::step(data[1]);
    data += 2;
    size -= 2;

    std::string name;
    if (sel < 200) {
        name = names[sel % (sizeof names / sizeof names[0])];
    } else {
        // A name taken from the input itself, up to a NUL.
        size_t n = strnlen(reinterpret_cast<const char *>(data), size);
        name.assign(reinterpret_cast<const char *>(data), n);
        data += n < size ? n + 1 : n;
        size -= n < size ? n + 1 : n;
    }
    // The reported length may differ from what is really there: never more.
    int extra = static_cast<int>(size);
    if (sel & 1)
        extra = extra / 2;
    // A copy of exactly `size` bytes, so reads beyond it are caught.
    uint8_t *copy = size ? new uint8_t[size] : nullptr;
    if (size)
        memcpy(copy, data, size);
    wlanProbeEventCb(0, name.c_str(), (sel & 2) && size == 0 ? nullptr : copy, extra);
    delete[] copy;
    return 0;
}
