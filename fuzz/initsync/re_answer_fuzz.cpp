// The RE's framing check of a datagram from the CAP's server. The input is
// the whole datagram; the check gets what the 2048-byte receive buffer holds
// of it and its real length, as the worker's recvfrom with MSG_TRUNC gives
// them. An accepted datagram must be a whole answer whose header tells its
// length.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "fuzz_entry.h"
#include "mesh/init_sync.h"
#include "mesh/re_join.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // Exactly the bytes held, so that a read past them is caught.
    std::vector<uint8_t> held(data, data + std::min(size, INIT_SYNC_RESP_BUF));
    if (korvex_re_join_answer_check(held.data(), size) != 0)
        return 0;
    if (size < INIT_SYNC_HDR_LEN || size > INIT_SYNC_RESP_BUF)
        __builtin_trap();
    InitSyncMsg msg = korvex_init_sync_msg_decode(data);
    if (msg.type != INIT_SYNC_MSG_RESP || msg.len != size)
        __builtin_trap();
    return 0;
}
