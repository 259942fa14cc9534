// The bus methods update_cap, add_node, del_node and bh_change on any
// argument list: either raw blob bytes (validated as blobmsg_parse does for
// every handler) or typed members decoded from the input. The driver table
// records, commands are recorded and answered from the input, nothing runs.
//
// Input: method byte, mode byte, then the message; in mode "typed" the
// message is a list of (type, name, length, value) and the command script
// follows a 0xfe 0xfe marker.
#include <arpa/inet.h>

#include <string>
#include <vector>

extern "C" {
#include <libubox/blobmsg.h>
}

#include "fuzz_entry.h"
#include "core/wlanif.h"
#include "discovery/bus_object.h"
#include "driver_ops.h"
#include "fake_bus.h"
#include "mesh/local_config.h"
#include "mesh/node_list.h"
#include "mesh/re_join.h"
#include "mesh/re_join_start.h"
#include "mesh_fuzz.h"
#include "shell_words.h"

namespace
{

using Handler = int (*)(ubus_context *, ubus_object *, ubus_request_data *, const char *,
                        blob_attr *);
struct Method {
    const char *name;
    Handler fn;
};
const Method kMethods[] = {{"update_cap", korvex_update_cap},
                           {"add_node", DiscoveryAddNode},
                           {"del_node", DiscoveryDelNode},
                           {"bh_change", korvex_ubus_bh_change}};

const char *const kNames[] = {"mac", "band", "locate", "obssid", "ifname", ""};
const int kTypes[] = {BLOBMSG_TYPE_STRING, BLOBMSG_TYPE_INT32, BLOBMSG_TYPE_TABLE,
                      BLOBMSG_TYPE_ARRAY,  BLOBMSG_TYPE_INT64, BLOBMSG_TYPE_BOOL};

blob_buf g_buf;

// Typed members into g_buf; returns where the command script starts.
size_t build_typed(const uint8_t *d, size_t n)
{
    blob_buf_init(&g_buf, 0);
    size_t i = 0;
    while (i + 3 <= n) {
        if (d[i] == 0xfe && d[i + 1] == 0xfe)
            return i + 2;
        int type = kTypes[d[i] % (sizeof kTypes / sizeof kTypes[0])];
        uint8_t sel = d[i + 1];
        size_t len = d[i + 2];
        i += 3;
        len = len < n - i ? len : n - i;
        std::string value(reinterpret_cast<const char *>(d + i), len);
        i += len;
        std::string name = sel < 200 ? kNames[sel % (sizeof kNames / sizeof kNames[0])]
                                     : value.substr(0, value.size() / 2);
        switch (type) {
        case BLOBMSG_TYPE_STRING:
            blobmsg_add_string(&g_buf, name.c_str(), value.c_str());
            break;
        case BLOBMSG_TYPE_INT32:
            blobmsg_add_u32(&g_buf, name.c_str(), static_cast<uint32_t>(len * 2654435761u));
            break;
        case BLOBMSG_TYPE_INT64:
            blobmsg_add_u64(&g_buf, name.c_str(), len);
            break;
        case BLOBMSG_TYPE_BOOL:
            blobmsg_add_u8(&g_buf, name.c_str(), static_cast<uint8_t>(len & 1));
            break;
        default: {
            void *c = type == BLOBMSG_TYPE_TABLE ? blobmsg_open_table(&g_buf, name.c_str())
                                                 : blobmsg_open_array(&g_buf, name.c_str());
            blobmsg_add_string(&g_buf, "mac", value.c_str());
            blobmsg_close_table(&g_buf, c);
        }
        }
    }
    return n;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv)
{
    // update_cap and del_node take and drop /var/run/brisd.lock.
    fuzz_env::isolate("fuzz_bus_methods", fuzz_env::VAR_RUN, argc, argv);
    korvex_test::FakeBus::keep_replies = false;
    shell_words::self_check();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    mesh_fuzz::init_once();
    static korvex_test::DriverOps driver;
    if (size < 2 || size > 0xffff)
        return 0;
    const Method &m = kMethods[data[0] % 4];
    const bool typed = data[1] & 1;
    mesh_fuzz::g_now += data[1] >> 4;
    data += 2;
    size -= 2;

    korvex_test::DriverOps::suitmacs.clear();
    korvex_test::DriverOps::ifnames.clear();
    korvex_test::DriverOps::suitmacs_result = (size & 3) == 3 ? -1 : 0;
    korvex_test::DriverOps::block.fill(0);
    mesh_fuzz::runner.reset();

    std::vector<uint8_t> msg;
    if (typed) {
        size_t script_at = build_typed(data, size);
        blob_attr *head = g_buf.head;
        msg.assign(reinterpret_cast<uint8_t *>(head),
                   reinterpret_cast<uint8_t *>(head) + blob_raw_len(head));
        mesh_fuzz::runner.script = fuzz_env::answers_from(data + script_at, size - script_at);
    } else {
        // The argument container as libubus hands it over: a plain attribute
        // around the list, in a buffer of exactly its size.
        msg.resize(sizeof(blob_attr) + size);
        uint32_t id_len = htonl(static_cast<uint32_t>(msg.size()));
        memcpy(msg.data(), &id_len, sizeof id_len);
        memcpy(msg.data() + sizeof id_len, data, size);
    }
    int st = m.fn(nullptr, nullptr, nullptr, m.name, reinterpret_cast<blob_attr *>(msg.data()));
    mesh_fuzz::require(st == 0 || st == UBUS_STATUS_INVALID_ARGUMENT ||
                           st == UBUS_STATUS_UNKNOWN_ERROR,
                       "handler status");

    // No join worker may start: the own MAC lookup never gets its answer.
    mesh_fuzz::require(korvex_reconn_ctx.state == RE_JOIN_IDLE, "join worker started");
    mesh_fuzz::require(mesh_fuzz::terminated(korvex_mesh_ifname), "ifname unterminated");
    for (const SuitMacsRecord &r : korvex_test::DriverOps::suitmacs)
        mesh_fuzz::require(r.count <= SUIT_MACS_MAX, "suit record count");
    for (const std::string &cmd : mesh_fuzz::runner.commands)
        shell_words::require_quoted(cmd, {"uci", "-q", "get", "misc.wireless.ifname_", "tolvik",
                                          "ostrel", "backhaul", "band", "/sbin/chanvoy.sh",
                                          "get_chan_5g", "/usr/sbin/vorlink.sh", "cac_ctrl",
                                          "enable", "disable", "channel_modify", "lumask",
                                          "mesh_finish", "meshing", "mesh_join"});

    // The node list stays bounded; nodes live across a few inputs so that
    // del_node finds some.
    static unsigned calls = 0;
    if (++calls % 32 == 0)
        korvex_mesh_nodes_free();
    return 0;
}
