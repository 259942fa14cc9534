// wifi-sim-client: drives the simulated Wi-Fi library inside a router as the
// daemon would, for the system test. "listen" subscribes and records every
// event as one line; the other commands run one driver operation.
#include "korvex_wifi_sim.h"

#include "core/ubus_c.h"

#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace
{

// Set by listen() before it subscribes, because on_event() writes to it without a check.
FILE *events_out;
// The thread that runs uloop; on_event() compares itself with it to show where the library
// delivers.
pthread_t loop_thread;

std::string hex(const uint8_t *p, size_t n)
{
    std::string out;
    char buf[3];
    for (size_t i = 0; i < n; i++) {
        snprintf(buf, sizeof(buf), "%02x", p[i]);
        out += buf;
    }
    return out;
}

// Wants exactly two digits for each byte, so a short or long argument fails before anything is
// written. A bad digit later on can leave out partly filled.
bool unhex(std::string_view text, uint8_t *out, size_t n)
{
    if (text.size() != n * 2)
        return false;
    for (size_t i = 0; i < n; i++) {
        unsigned v;
        // A string_view has no terminator, so each pair is copied into a string for sscanf.
        if (sscanf(std::string(text.substr(i * 2, 2)).c_str(), "%2x", &v) != 1)
            return false;
        out[i] = static_cast<uint8_t>(v);
    }
    return true;
}

bool parse_mac(const char *text, uint8_t *mac)
{
    unsigned b[6];
    if (sscanf(text, "%2x:%2x:%2x:%2x:%2x:%2x", &b[0], &b[1], &b[2], &b[3], &b[4], &b[5]) != 6)
        return false;
    // Copied only once all six parts are read; a failed parse leaves mac as it was.
    for (int i = 0; i < 6; i++)
        mac[i] = static_cast<uint8_t>(b[i]);
    return true;
}

int on_event(int, const char *event, void *data, int extra)
{
    bool on_loop = pthread_equal(pthread_self(), loop_thread);
    std::string text =
        data ? hex(static_cast<uint8_t *>(data), static_cast<size_t>(extra)) : "NULL";
    fprintf(events_out, "event %s len=%d data=%s thread=%s\n", event, extra, text.c_str(),
            on_loop ? "loop" : "other");
    // Flushed for each event, so that someone watching the file sees it while the loop still runs.
    fflush(events_out);
    // An event named "quit" is the way to stop the listener: uloop_run() returns and listen() ends
    // with 0.
    if (strcmp(event, "quit") == 0)
        uloop_end();
    return 0;
}

int listen(const char *path, const char *ifname)
{
    events_out = fopen(path, "a");
    if (!events_out) {
        perror(path);
        return 1;
    }
    // Recorded before subscribing, since the first event may need it.
    loop_thread = pthread_self();
    // The loop has to exist before the callback is set, as the library delivers through it.
    if (uloop_init() != 0)
        return 1;
    if (wlanifIfnameToFamilyName(ifname) == 0) {
        fprintf(stderr, "wlanifIfnameToFamilyName failed\n");
        return 1;
    }
    if (wlanifNetlinkEvCbSet(on_event) < 0) {
        fprintf(stderr, "wlanifNetlinkEvCbSet failed\n");
        return 1;
    }
    // Written only once the subscription holds, so a script can wait for this line before it
    // injects events.
    fprintf(events_out, "ready\n");
    fflush(events_out);
    uloop_run();
    uloop_done();
    return 0;
}

// Exits with 2, apart from the 1 of a failed operation.
[[noreturn]] void usage()
{
    fputs("usage: wifi-sim-client listen FILE IFNAME | set-pubkey HEX262 | get-pubkey MAC |\n"
          "       set-configs MAC HEX256 | get-configs MAC | set-suitmacs ACTION [MAC...]\n",
          stderr);
    exit(2);
}

} // namespace

int main(int argc, char **argv)
{
    if (argc < 2)
        usage();
    std::string_view cmd = argv[1];
    wlanif_nl_op *ops = wlanif_nl_ops();
    if (cmd == "listen" && argc == 4)
        return listen(argv[2], argv[3]);
    if (cmd == "set-pubkey" && argc == 3) {
        uint8_t key[KORVEX_WIFI_MESH_PUBKEY_LEN];
        if (!unhex(argv[2], key, sizeof(key)))
            usage();
        // The comparison becomes the exit status: 1 for a negative result, otherwise 0.
        return ops[KORVEX_WIFI_OP_SET_PUBKEY]("wl0", key, sizeof(key)) < 0;
    }
    if (cmd == "get-pubkey" && argc == 3) {
        // The MAC goes in through the first six bytes, and the key comes back behind it.
        uint8_t rec[KORVEX_WIFI_PEER_KEY_LEN] = {};
        if (!parse_mac(argv[2], rec))
            usage();
        if (ops[KORVEX_WIFI_OP_GET_PUBKEY]("wl0", rec, sizeof(rec)) < 0)
            return 1;
        printf("%s\n", hex(rec + 6, KORVEX_WIFI_MESH_PUBKEY_LEN).c_str());
        return 0;
    }
    if (cmd == "set-configs" && argc == 4) {
        // Needs no clearing, because the six MAC bytes and the 128 data bytes fill the record.
        uint8_t rec[KORVEX_WIFI_CONFIG_RECORD_LEN];
        if (!parse_mac(argv[2], rec) || !unhex(argv[3], rec + 6, 128))
            usage();
        return ops[KORVEX_WIFI_OP_SET_CONFIGS]("wl0", rec, sizeof(rec)) != 0;
    }
    if (cmd == "get-configs" && argc == 3) {
        uint8_t rec[KORVEX_WIFI_CONFIG_RECORD_LEN] = {};
        if (!parse_mac(argv[2], rec))
            usage();
        if (ops[KORVEX_WIFI_OP_GET_CONFIGS]("wl0", rec, sizeof(rec)) < 0)
            return 1;
        printf("%s\n", hex(rec + 6, 128).c_str());
        return 0;
    }
    // At most 13 arguments: program, command, action and ten MACs, the number of slots in the
    // record.
    if (cmd == "set-suitmacs" && argc >= 3 && argc <= 13) {
        uint8_t rec[KORVEX_WIFI_SUIT_MACS_LEN] = {};
        rec[0] = static_cast<uint8_t>(atoi(argv[2]));
        // The count byte: two MACs make argc 5, so 2. The second one, argv[4], lands at offset 2 +
        // 1 * 6 = 8.
        rec[1] = static_cast<uint8_t>(argc - 3);
        for (int i = 3; i < argc; i++)
            if (!parse_mac(argv[i], rec + 2 + (i - 3) * 6))
                usage();
        return ops[KORVEX_WIFI_OP_SET_SUITMACS]("wl0", rec, sizeof(rec)) == -1;
    }
    usage();
}
