// korvex-wifi-inject: hands one driver event to this router's subscriber
// through the simulated library's event socket and waits for its ack.
#include "sim_common.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <syslog.h>
#include <unistd.h>

using namespace korvex_wifi;

namespace
{

// Bounds both waits in this tool: the blocking send and the poll for the answer. The send timeout
// takes whole seconds from it with zero microseconds, so 2000 gives 2 s there, while 2500 would
// still give 2 s.
constexpr int kAckTimeoutMs = 2000;
constexpr size_t kProbeLen = 64;
constexpr size_t kSsidMax = 32;
constexpr size_t kModelMax = 16;

const char kUsage[] =
    "usage: korvex-wifi-inject EVENT [args]\n"
    "  probe --mac M --rssi N --node-type T --ssid S --model M [--obssid O] --mesh-ver V\n"
    "  probe-raw HEX                 (up to 64 bytes, zero-padded)\n"
    "  probe-flood --count N --mac-prefix P [--start K] --rssi N --node-type T --ssid S\n"
    "              --model M [--obssid O] --mesh-ver V\n"
    "                                (N probes from MACs P:xx:xx:xx, counting from K)\n"
    "  probe-rsp --cap MAC\n"
    "  bh-assoc TEXT\n"
    "  event NAME [HEX|--null]\n";

// Exits with status 2 for a malformed command line, which a script can tell from status 1 for an
// event that was dropped or refused. Callers rely on it never returning: the code after a failed
// check uses the value without testing it again.
[[noreturn]] void usage(const char *why)
{
    if (why)
        fprintf(stderr, "korvex-wifi-inject: %s\n", why);
    fputs(kUsage, stderr);
    exit(2);
}

// Accepts a whole decimal number within lo..hi and leaves out untouched otherwise. strtol reports
// overflow through errno alone, hence the reset first; end == text catches an empty or non-numeric
// argument, and *end catches trailing text such as "12x".
bool parse_int(const char *text, long lo, long hi, long &out)
{
    char *end = nullptr;
    errno = 0;
    long v = strtol(text, &end, 10);
    if (errno || end == text || *end || v < lo || v > hi)
        return false;
    out = v;
    return true;
}

Mac need_mac(const char *text, const char *what)
{
    auto mac = parse_mac(text);
    if (!mac)
        usage((std::string("bad MAC for ") + what + ": " + text).c_str());
    return *mac;
}

// The 64-byte ProbeReqInfo record as the driver lays it out.
Event probe_event(int argc, char **argv)
{
    // Optionals tell an option that was not given from one given as 0, since 0 is a valid RSSI,
    // node type and mesh version.
    std::optional<Mac> mac, obssid;
    std::optional<long> rssi, node_type, mesh_ver;
    std::string ssid, model;
    for (int i = 0; i < argc; i++) {
        std::string_view opt = argv[i];
        if (i + 1 >= argc)
            usage(("missing value for " + std::string(opt)).c_str());
        // Each option consumes the next argument whatever it looks like, so a negative RSSI needs
        // no special form. When an option is repeated the last value wins, and probe_flood depends
        // on that.
        const char *val = argv[++i];
        long v = 0;
        if (opt == "--mac") {
            mac = need_mac(val, "--mac");
        } else if (opt == "--obssid") {
            obssid = need_mac(val, "--obssid");
        } else if (opt == "--rssi") {
            // Sent as a signed byte, so -56 travels as 0xC8.
            if (!parse_int(val, -128, 127, v))
                usage("--rssi must be -128..127");
            rssi = v;
        } else if (opt == "--node-type") {
            if (!parse_int(val, 0, 255, v))
                usage("--node-type must be 0..255");
            node_type = v;
        } else if (opt == "--mesh-ver") {
            if (!parse_int(val, 0, 255, v))
                usage("--mesh-ver must be 0..255");
            mesh_ver = v;
        } else if (opt == "--ssid") {
            ssid = val;
            if (ssid.size() > kSsidMax)
                usage("--ssid is at most 32 characters");
        } else if (opt == "--model") {
            model = val;
            if (model.size() > kModelMax)
                usage("--model is at most 16 characters");
        } else {
            usage(("unknown option " + std::string(opt)).c_str());
        }
    }
    // The SSID and model are not checked here: left out, they stay empty and their fields stay
    // zero.
    if (!mac || !rssi || !node_type || !mesh_ver)
        usage("probe needs --mac, --rssi, --node-type and --mesh-ver");
    // Offsets in the record: MAC 0..5, RSSI 6, node type 7, SSID from 8, model 41..56, obssid
    // 57..62, mesh version 63. Starting from zeros makes every byte that is not written below read
    // as 0.
    std::vector<uint8_t> rec(kProbeLen, 0);
    memcpy(&rec[0], mac->data(), 6);
    rec[6] = static_cast<uint8_t>(static_cast<int8_t>(*rssi));
    rec[7] = static_cast<uint8_t>(*node_type);
    // At most 32 bytes land in 8..39, so byte 40 stays 0 and ends even the longest SSID. The model
    // has no such spare byte: 16 characters fill 41..56 right up to the obssid.
    memcpy(&rec[8], ssid.data(), ssid.size());
    memcpy(&rec[41], model.data(), model.size());
    if (obssid)
        memcpy(&rec[57], obssid->data(), 6);
    rec[63] = static_cast<uint8_t>(*mesh_ver);
    return {"tarnel_probe", true, rec};
}

// Decodes the whole text before checking the limit, which counts bytes and not digits: 64 bytes
// may be 128 hex digits. Empty text is valid and gives no bytes.
std::vector<uint8_t> need_hex(const char *text, size_t max)
{
    auto bytes = hex_decode(text);
    if (!bytes)
        usage("bad hex data");
    if (bytes->size() > max)
        usage(("data longer than " + std::to_string(max) + " bytes").c_str());
    return *bytes;
}

// Turns the command line into one event without touching the socket. Every path either returns a
// complete event or ends in usage().
Event parse_args(int argc, char **argv)
{
    if (argc < 2)
        usage(nullptr);
    std::string_view cmd = argv[1];
    int nargs = argc - 2;
    char **args = argv + 2;
    if (cmd == "probe")
        return probe_event(nargs, args);
    if (cmd == "probe-raw") {
        if (nargs != 1)
            usage("probe-raw takes one HEX argument");
        std::vector<uint8_t> rec = need_hex(args[0], kProbeLen);
        // Pads a short record to full length: "0aff" becomes those two bytes followed by 62 zeros.
        // need_hex has already refused anything longer, so this never cuts data off.
        rec.resize(kProbeLen, 0);
        return {"tarnel_probe", true, rec};
    }
    if (cmd == "probe-rsp") {
        if (nargs != 2 || std::string_view(args[0]) != "--cap")
            usage("probe-rsp takes --cap MAC");
        Mac cap = need_mac(args[1], "--cap");
        return {"tarnel_probe_rsp", true, std::vector<uint8_t>(cap.begin(), cap.end())};
    }
    if (cmd == "bh-assoc") {
        if (nargs != 1)
            usage("bh-assoc takes one TEXT argument");
        std::string_view text = args[0];
        // The extra 1 is the terminating NUL appended below, which travels as part of the data and
        // counts in its length.
        if (text.size() + 1 > kMaxEventData)
            usage("text too long");
        std::vector<uint8_t> data(text.begin(), text.end());
        data.push_back(0);
        return {"stabh_assoc", true, data};
    }
    if (cmd == "event") {
        if (nargs < 1 || nargs > 2)
            usage("event takes NAME [HEX|--null]");
        std::string name = args[0];
        if (name.empty() || name.size() > kMaxEventName)
            usage("event name must be 1..255 characters");
        // Only --null clears has_data. A name alone gives an event whose data is present but
        // empty, and the subscriber's callback can tell the two apart by its pointer.
        if (nargs == 2 && std::string_view(args[1]) == "--null")
            return {name, false, {}};
        return {name, true, nargs == 2 ? need_hex(args[1], kMaxEventData) : std::vector<uint8_t>{}};
    }
    usage(("unknown event " + std::string(cmd)).c_str());
}

// Reports to syslog as well as stderr, then ends the process with status 1. In a flood this
// abandons the remaining probes; those already acked stay delivered.
[[noreturn]] void dropped(const std::string &name)
{
    openlog("wifi-sim", 0, LOG_USER);
    syslog(LOG_WARNING, "event %s dropped: no subscriber", name.c_str());
    closelog();
    fprintf(stderr, "event %s dropped: no subscriber\n", name.c_str());
    exit(1);
}

// A connected socket to the subscriber, with an address for its acks;
// -1 when it cannot be made, exits through dropped() without a subscriber.
int open_subscriber(const std::string &path, const std::string &name)
{
    sockaddr_un addr = {};
    addr.sun_family = AF_UNIX;
    // The path must leave room for a terminating NUL, which the zeroed address supplies, so a path
    // exactly as long as sun_path is refused too.
    if (path.size() >= sizeof(addr.sun_path)) {
        fprintf(stderr, "korvex-wifi-inject: socket path too long: %s\n", path.c_str());
        return 1;
    }
    memcpy(addr.sun_path, path.data(), path.size());

    int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        perror("korvex-wifi-inject: socket");
        return 1;
    }
    // An autobound address gives the subscriber somewhere to send the ack.
    sockaddr_un self = {};
    // Binding with only the family field filled in makes Linux choose a unique abstract address,
    // so no socket file has to be removed afterwards. The subscriber does not answer unbound
    // senders, so without this step each event would time out.
    self.sun_family = AF_UNIX;
    timeval tv = {kAckTimeoutMs / 1000, 0};
    if (bind(fd, reinterpret_cast<sockaddr *>(&self), sizeof(sa_family_t)) != 0 ||
        setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv)) != 0) {
        perror("korvex-wifi-inject: bind");
        return 1;
    }
    // Connected, so only the subscriber's answer is received.
    if (connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) != 0)
        dropped(name);
    return fd;
}

// Sends one event on fd and waits for its ack: 0 on ack; exits through
// dropped() when nobody takes the event.
int send_one(int fd, const Event &ev)
{
    // Name, presence flag and data go out as one datagram, so the subscriber receives the event
    // whole or not at all.
    std::vector<uint8_t> dgram = encode_event(ev);
    if (send(fd, dgram.data(), dgram.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(dgram.size()))
        dropped(ev.name);
    pollfd pfd = {fd, POLLIN, 0};
    int r;
    // A signal only interrupts the wait, so poll starts again, with the full timeout each time.
    do {
        r = poll(&pfd, 1, kAckTimeoutMs);
    } while (r < 0 && errno == EINTR);
    uint8_t answer = 0;
    // poll also wakes for a socket error, so the read must not block. A timeout, an error or an
    // empty answer all count as nobody having taken the event.
    if (r <= 0 || recv(fd, &answer, 1, MSG_DONTWAIT) != 1)
        dropped(ev.name);
    // Any byte other than the ack is a refusal: a subscriber is there but could not decode the
    // event. That returns 1 to the caller instead of exiting as dropped.
    if (answer != kAck) {
        fprintf(stderr, "event %s refused by the subscriber\n", ev.name.c_str());
        return 1;
    }
    return 0;
}

int send_and_wait(const std::string &path, const Event &ev)
{
    int fd = open_subscriber(path, ev.name);
    if (fd < 0)
        return 1;
    int r = send_one(fd, ev);
    close(fd);
    return r;
}

constexpr long kFloodMax = 1L << 24; // the three bytes after the prefix

// probe-flood: the probe record of `probe` for count MACs prefix:xx:xx:xx,
// one after the other, each acked before the next goes (the pace of the
// subscriber's loop, and a bounded count).
int probe_flood(const std::string &path, int argc, char **argv)
{
    // -1 lies outside the accepted 1..16777216 and so marks a missing --count; --start may be left
    // out and then counts from 0.
    long count = -1, start = 0;
    std::optional<Mac> prefix;
    std::vector<char *> rest;
    for (int i = 0; i < argc; i++) {
        std::string_view opt = argv[i];
        if (opt != "--count" && opt != "--start" && opt != "--mac-prefix") {
            // Options not known here are kept in order for probe_event, their values following as
            // separate entries, so both commands share one set of checks.
            rest.push_back(argv[i]);
            continue;
        }
        if (i + 1 >= argc)
            usage(("missing value for " + std::string(opt)).c_str());
        const char *val = argv[++i];
        if (opt == "--count") {
            if (!parse_int(val, 1, kFloodMax, count))
                usage("--count must be 1..16777216");
        } else if (opt == "--start") {
            if (!parse_int(val, 0, kFloodMax - 1, start))
                usage("--start must be 0..16777215");
        } else {
            // The three zero bytes complete the prefix to a full MAC: "02:fe:00" becomes
            // "02:fe:00:00:00:00". A prefix of any other length, or without colons, fails to
            // parse.
            prefix = parse_mac((std::string(val) + ":00:00:00").c_str());
            if (!prefix)
                usage("--mac-prefix takes three bytes, e.g. 02:fe:00");
        }
    }
    if (count < 0 || !prefix)
        usage("probe-flood needs --count and --mac-prefix");
    // The last suffix used is start + count - 1, so a sum of exactly 16777216 still fits and ends
    // at ff:ff:ff. Beyond that the suffix would wrap round and repeat MACs.
    if (start + count > kFloodMax)
        usage("--start plus --count passes the last MAC of the prefix");
    std::string mac_text = format_mac(prefix->data());
    // Appended last, so it satisfies the --mac requirement and overrides one the user passed. Both
    // strings must outlive the probe_event call, as rest holds only pointers into them.
    std::string mac_opt = "--mac";
    rest.push_back(mac_opt.data());
    rest.push_back(mac_text.data());
    Event ev = probe_event(static_cast<int>(rest.size()), rest.data());
    int fd = open_subscriber(path, ev.name);
    if (fd < 0)
        return 1;
    // The record is built once and only MAC bytes 3..5 change. For i = 66051 (0x010203) they
    // become 01, 02 and 03.
    for (long i = start; i < start + count; i++) {
        ev.data[3] = static_cast<uint8_t>(i >> 16);
        ev.data[4] = static_cast<uint8_t>(i >> 8);
        ev.data[5] = static_cast<uint8_t>(i);
        if (send_one(fd, ev) != 0) {
            close(fd);
            return 1;
        }
    }
    close(fd);
    return 0;
}

} // namespace

// Ordinary commands are parsed before the router's MAC is read, so usage errors show up even on a
// router without one. A flood needs the socket path while it runs, so its arguments are parsed
// only afterwards.
int main(int argc, char **argv)
{
    bool flood = argc >= 2 && std::string_view(argv[1]) == "probe-flood";
    Event ev;
    if (!flood)
        ev = parse_args(argc, argv);
    auto own = read_own_mac();
    if (!own) {
        fprintf(stderr, "korvex-wifi-inject: no MAC in %s\n",
                sim_path("/etc/sim/wifi/mac").c_str());
        return 1;
    }
    if (flood)
        return probe_flood(event_sock_path(own->data()), argc - 2, argv + 2);
    return send_and_wait(event_sock_path(own->data()), ev);
}
