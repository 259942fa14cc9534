// Arbitrary blobmsg bytes as the argument list of update_agent, then the
// status and relist replies built over whatever the list now holds.
extern "C" {
#include <libubox/blob.h>
}
#include "fuzz_entry.h"
#include "discovery/bus_object.h"
#include "fuzz_env.h"
#include "fuzz_support.h"

#include <arpa/inet.h>
#include <cstring>
#include <vector>

// Handlers reach the mesh lock (/var/run/brisd.lock) and the scan file
// (/var/run/scanrelist): the private mount namespace keeps the host's apart.
extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv)
{
    fuzz_env::isolate("fuzz_update_agent", fuzz_env::VAR_RUN, argc, argv);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fuzz_support::init_once();
    if (size < 1 || size > 0xffff)
        return 0;
    fuzz_support::step(data[0]);
    ++data;
    --size;

    // The message container as libubus hands it to a handler: a plain
    // (not extended) attribute whose payload is the argument list.
    std::vector<uint8_t> msg(sizeof(struct blob_attr) + size);
    uint32_t id_len = htonl(static_cast<uint32_t>(msg.size()));
    memcpy(msg.data(), &id_len, sizeof id_len);
    memcpy(msg.data() + sizeof id_len, data, size);
    DiscoveryUpdateAgent(nullptr, nullptr, nullptr, "update_agent",
                         reinterpret_cast<struct blob_attr *>(msg.data()));
    DiscoveryBuildStatusReply();
    DiscoveryBuildRelistReply();
    return 0;
}
