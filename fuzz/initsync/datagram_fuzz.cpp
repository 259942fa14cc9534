// The CAP server's handling of one received datagram, against a node list
// holding a temporary node (with a location label) and a suite node.
#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>

#include "fuzz_entry.h"
#include "fuzz_env.h"
#include "fuzz_support.h"
#include "core/timebase.h"
#include "mesh/init_sync.h"
#include "mesh/node_list.h"

namespace
{

// Each input comes a little later than the last: the CAP's budget of
// handlings has a turn for it, and a node's stored answer lasts some inputs.
struct SteppingTimebase final : KorvexTimebase {
    int64_t now = 0;
    int64_t monotonic_ms() override { return now; }
    void sleep_ms(int ms) override { now += ms > 0 ? ms : 0; }
    int wait_readable(int, int ms) override
    {
        sleep_ms(ms);
        return 0;
    }
};

struct Setup {
    QuietRunner runner;
    SteppingTimebase clock;
    int fd = -1;
    struct sockaddr_in self = {};

    Setup()
    {
        korvex_set_cmd_runner(&runner);
        korvex_set_timebase(&clock);
        runner.tool_answer = R"({"bsd":1,"ssid_2g":"fuzz","locale":"x"})";
        static const uint8_t a[6] = {0x02, 0x11, 0x22, 0xaa, 0xbb, 0xcc};
        static const uint8_t a2[6] = {0x02, 0x11, 0x22, 0xaa, 0xbb, 0xcd};
        static const uint8_t b[6] = {0x02, 0x33, 0x44, 0x55, 0x66, 0x77};
        korvex_mesh_node_add(a, a2, "Kitchen", MESH_NODE_TEMP);
        korvex_mesh_node_add(b, nullptr, nullptr, MESH_NODE_SUITE);
        // Answers go to the server socket itself and are drained after each input.
        fd = korvex_socket_init(KORVEX_SOCK_SERVER, "127.0.0.1", 0, nullptr);
        socklen_t l = sizeof(self);
        getsockname(fd, reinterpret_cast<struct sockaddr *>(&self), &l);
    }
};

} // namespace

// The CAP side takes and releases the mesh lock in /var/run.
extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv)
{
    fuzz_env::isolate("initsync_datagram_fuzz", fuzz_env::VAR_RUN, argc, argv);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static Setup s;
    if (size > 0 && data[0] == 0xff) {
        // A variant of the tool's answer, so json_append sees odd texts too.
        s.runner.tool_answer.assign(reinterpret_cast<const char *>(data) + 1, size - 1);
        return 0;
    }
    s.runner.commands.clear();
    s.clock.now += INIT_SYNC_HANDLING_GAP_MS + 100;
    korvex_init_sync_handle_datagram(s.fd, data, size, &s.self);
    // What waits for the budget is served as the loop's timer would.
    if (korvex_init_sync_wait_timer.pending) {
        s.clock.now += INIT_SYNC_HANDLING_GAP_MS;
        uloop_timeout_cancel(&korvex_init_sync_wait_timer);
        korvex_init_sync_wait_timer.cb(&korvex_init_sync_wait_timer);
    }
    uint8_t buf[4096];
    while (recv(s.fd, buf, sizeof(buf), MSG_DONTWAIT) > 0) {
    }
    return 0;
}
