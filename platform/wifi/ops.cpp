// The driver operations of the table: keys, configuration offers and the
// join list, kept in the router's files and the shared air.
#include "korvex_wifi_sim.h"
#include "wifi_lib.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <unistd.h>

namespace korvex_wifi
{

namespace
{

constexpr size_t kKeyN = 128;
constexpr size_t kKey = KORVEX_WIFI_MESH_PUBKEY_LEN;
constexpr size_t kOffer = 128;
constexpr size_t kSuitSlots = 10;

std::string op_head(const char *op, const char *ifname)
{
    return std::string("{\"op\":\"") + op + "\",\"ifname\":" + json_string(ifname);
}

const char *ok_text(bool ok)
{
    return ok ? "true" : "false";
}

int set_pubkey(const char *ifname, void *data, int len)
{
    if (!ifname || !data || len != KORVEX_WIFI_MESH_PUBKEY_LEN)
        return -1;
    std::span<const uint8_t> key(static_cast<const uint8_t *>(data), kKey);
    log_op(op_head("set_pubkey", ifname) + ",\"n\":\"" + hex_encode(key.first(kKeyN)) +
           "\",\"e\":\"" + hex_encode(key.subspan(kKeyN)) + "\"}");
    if (op_fails("set_pubkey"))
        return -1;
    auto own = read_own_mac();
    if (!own || !write_file_atomic(air_dir(own->data()) + "/pubkey", key))
        return -1;
    return 0;
}

int get_pubkey(const char *ifname, void *data, int len)
{
    if (!ifname || !data || len != KORVEX_WIFI_PEER_KEY_LEN)
        return -1;
    auto *rec = static_cast<uint8_t *>(data);
    bool ok = !op_fails("get_pubkey");
    uint8_t key[kKey];
    ok = ok && read_file_exact(air_dir(rec) + "/pubkey", key);
    if (ok)
        memcpy(rec + 6, key, kKey);
    log_op(op_head("get_pubkey", ifname) + ",\"peer\":\"" + format_mac(rec) +
           "\",\"ok\":" + ok_text(ok) + "}");
    return ok ? 0 : -1;
}

int set_configs(const char *ifname, void *data, int len)
{
    if (!ifname || !data || len != KORVEX_WIFI_CONFIG_RECORD_LEN)
        return -1;
    const auto *rec = static_cast<const uint8_t *>(data);
    std::span<const uint8_t> offer(rec + 6, kOffer);
    // The block is encrypted for the peer, so its hex is fit for the log.
    log_op(op_head("set_configs", ifname) + ",\"peer\":\"" + format_mac(rec) + "\",\"data\":\"" +
           hex_encode(offer) + "\"}");
    if (op_fails("set_configs"))
        return -1;
    auto own = read_own_mac();
    if (!own || !write_file_atomic(air_dir(rec) + "/offers/" + format_mac(*own), offer))
        return -1;
    // As a real CAP's probe response: the peer learns there is an offer.
    Event rsp{"tarnel_probe_rsp", true, std::vector<uint8_t>(own->begin(), own->end())};
    send_event_nowait(event_sock_path(rec), rsp);
    return 0;
}

int get_configs(const char *ifname, void *data, int len)
{
    if (!ifname || !data || len != KORVEX_WIFI_CONFIG_RECORD_LEN)
        return -1;
    auto *rec = static_cast<uint8_t *>(data);
    bool ok = !op_fails("get_configs");
    auto own = ok ? read_own_mac() : std::nullopt;
    uint8_t offer[kOffer];
    ok = ok && own && read_file_exact(air_dir(own->data()) + "/offers/" + format_mac(rec), offer);
    if (ok)
        memcpy(rec + 6, offer, kOffer);
    log_op(op_head("get_configs", ifname) + ",\"cap\":\"" + format_mac(rec) +
           "\",\"ok\":" + ok_text(ok) + "}");
    return ok ? 0 : -1;
}

// The driver's join list: the MACs it admits, kept in the router's files so
// that it outlives the daemon as a driver's table does. Bounded as a driver
// table is; its size is the simulation's choice, room for 32 nodes with
// their obssids.
constexpr size_t kJoinListMax = 64;
enum : uint8_t { kSuitDel = 1, kSuitAdd = 2, kSuitClr = 3 };

std::string join_list_path()
{
    return sim_path("/var/run/sim/wifi/join-list");
}

std::vector<Mac> read_join_list()
{
    std::vector<Mac> list;
    uint8_t buf[kJoinListMax * 6 + 1];
    int fd = open(join_list_path().c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return list;
    ssize_t n = read(fd, buf, sizeof(buf));
    close(fd);
    for (ssize_t i = 0; n > 0 && i + 6 <= n && list.size() < kJoinListMax; i += 6) {
        Mac m;
        memcpy(m.data(), buf + i, 6);
        list.push_back(m);
    }
    return list;
}

std::string mac_array(const std::vector<Mac> &macs)
{
    std::string out = "[";
    for (size_t i = 0; i < macs.size(); i++)
        out += (i ? ",\"" : "\"") + format_mac(macs[i]) + '"';
    return out + "]";
}

// What a driver refuses: an unknown action, more MACs than the record's ten
// slots, bytes in the unused slots, an ADD or DEL of no MAC, a CLR that names
// MACs, an all-zero MAC, and an ADD that would overflow the table. A refused
// record changes nothing.
bool apply_suitmacs(uint8_t action, const std::vector<Mac> &macs, std::vector<Mac> &list)
{
    if (action == kSuitClr) {
        if (!macs.empty())
            return false;
        list.clear();
        return true;
    }
    if ((action != kSuitAdd && action != kSuitDel) || macs.empty())
        return false;
    static constexpr Mac zero{};
    std::vector<Mac> next = list;
    for (const Mac &m : macs) {
        if (m == zero)
            return false;
        auto it = std::find(next.begin(), next.end(), m);
        if (action == kSuitDel) {
            if (it != next.end())
                next.erase(it);
        } else if (it == next.end()) {
            if (next.size() >= kJoinListMax)
                return false;
            next.push_back(m);
        }
    }
    list = std::move(next);
    return true;
}

int set_suitmacs(const char *ifname, void *data, int len)
{
    if (!ifname || !data || len != KORVEX_WIFI_SUIT_MACS_LEN)
        return -1;
    const auto *rec = static_cast<const uint8_t *>(data);
    uint8_t action = rec[0];
    uint8_t count = rec[1];
    // More than the record's slots would read past it.
    if (count > kSuitSlots)
        return -1;
    std::vector<Mac> macs(count);
    for (size_t i = 0; i < count; i++)
        memcpy(macs[i].data(), rec + 2 + i * 6, 6);
    log_op(op_head("set_suitmacs", ifname) + ",\"action\":" + std::to_string(action) +
           ",\"macs\":" + mac_array(macs) + "}");
    bool ok = !op_fails("set_suitmacs");
    for (size_t i = 2 + count * 6; ok && i < KORVEX_WIFI_SUIT_MACS_LEN; i++)
        ok = rec[i] == 0;
    std::vector<Mac> list = read_join_list();
    ok = ok && apply_suitmacs(action, macs, list);
    if (ok) {
        std::vector<uint8_t> bytes;
        for (const Mac &m : list)
            bytes.insert(bytes.end(), m.begin(), m.end());
        ok = write_file_atomic(join_list_path(), bytes);
    }
    // The list as the driver holds it after the operation.
    log_op(op_head("join_list", ifname) + ",\"ok\":" + ok_text(ok) +
           ",\"macs\":" + mac_array(ok ? list : read_join_list()) + "}");
    return ok ? 0 : -1;
}

// Built at compile time, so the table is complete before any constructor runs.
constexpr std::array<wlanif_nl_op, KORVEX_WIFI_OPS_COUNT> make_table()
{
    std::array<wlanif_nl_op, KORVEX_WIFI_OPS_COUNT> t{};
    t[KORVEX_WIFI_OP_SET_PUBKEY] = set_pubkey;
    t[KORVEX_WIFI_OP_GET_PUBKEY] = get_pubkey;
    t[KORVEX_WIFI_OP_SET_CONFIGS] = set_configs;
    t[KORVEX_WIFI_OP_GET_CONFIGS] = get_configs;
    t[KORVEX_WIFI_OP_SET_SUITMACS] = set_suitmacs;
    return t;
}

std::array<wlanif_nl_op, KORVEX_WIFI_OPS_COUNT> ops_table = make_table();

} // namespace

bool op_fails(const char *op)
{
    return access(sim_path(std::string("/etc/sim/wifi/fail/") + op).c_str(), F_OK) == 0;
}

void log_op(const std::string &line)
{
    std::string path = sim_path("/var/log/wifi-ops");
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0)
        return;
    std::string out = line + "\n";
    // One write per line, so lines of concurrent writers never interleave.
    if (write(fd, out.data(), out.size()) < 0) {
        // The op's result does not depend on its log.
    }
    close(fd);
    // The op's time and the line's length in a companion file, so that the
    // log's own lines keep their format (sim/trace orders by it).
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    char stamp[64];
    int n = snprintf(stamp, sizeof stamp, "%lld.%06ld %zu\n", static_cast<long long>(ts.tv_sec),
                     ts.tv_nsec / 1000, line.size());
    fd = open((path + ".ts").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0)
        return;
    if (n > 0 && write(fd, stamp, static_cast<size_t>(n)) < 0) {
        // As above: the time is for the reader's convenience only.
    }
    close(fd);
}

} // namespace korvex_wifi

extern "C" KORVEX_WIFI_EXPORT wlanif_nl_op *wlanif_nl_ops(void)
{
    return korvex_wifi::ops_table.data();
}
