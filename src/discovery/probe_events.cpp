#include "discovery/probe_events.h"

#include "core/c_entry.h"
#include "core/cmd.h"
#include "core/log.h"
#include "core/mac.h"
#include "core/wlanif.h"
#include "discovery/agent_list.h"
#include "mesh/re_join_start.h"

#include <cerrno>
#include <cstring>
#include <string>

const ProbeEventEntry probeEventTable[] = {
    {"tarnel_probe", event_tarnel_probereq, sizeof(ProbeReqInfo)},
    {"tarnel_probe_rsp", event_tarnel_proberesp, 6},
    {"stabh_assoc", event_tarnel_bhsta_assoc, 0},
    {nullptr, nullptr, 0},
};

int wlanSubscribeProbeEvent()
{
    static constexpr const char *cmd = "uci -q get misc.wireless.ifname_5G";
    char ifname[16] = {};
    KorvexLine r = korvex_cmd_read_line(cmd, ifname, sizeof ifname);
    if (r == KorvexLine::Failed) {
        korvex_log(LOG_ERR, "Can't pipe '%s': %s\n", cmd, korvex_strerror(errno).c_str());
        return -1;
    }
    // Nothing printed: the usual name. An empty line stays an empty name.
    if (r == KorvexLine::Empty)
        strcpy(ifname, "wl0");
    if (wlanifIfnameToFamilyName(ifname) == 0) {
        korvex_log(LOG_ERR, "wlanifIfnameToFamilyName failed ifname: %s\n", ifname);
        return -1;
    }
    return wlanifNetlinkEvCbSet(wlanProbeEventCb);
}

namespace
{

// An event name with no table entry is dropped silently. The buffer lives only for the handler
// call, so a handler must copy whatever it keeps.
void dispatch_event(int arg, const char *event, void *data, int extra)
{
    for (const ProbeEventEntry *e = probeEventTable; e->name; ++e) {
        if (strcmp(e->name, event) != 0)
            continue;
        if (!data) {
            e->handler(arg, nullptr);
            return;
        }
        // Copy what the driver delivered into a buffer of at least the
        // record's size, zero-padded and terminated.
        size_t len = extra > 0 ? static_cast<size_t>(extra) : 0;
        // The extra byte is the terminator. For tarnel_probe, 40 delivered bytes give 64 + 1 = 65,
        // which fits the stack buffer; 200 give 201, which goes to the heap.
        size_t size = (len > e->min_len ? len : e->min_len) + 1;
        char small[128];
        std::string large;
        char *buf = small;
        if (size > sizeof small) {
            large.assign(size, '\0');
            buf = large.data();
        } else {
            memset(small, 0, size);
        }
        memcpy(buf, data, len);
        e->handler(arg, buf);
        return;
    }
}

} // namespace

int wlanProbeEventCb(int arg, const char *event, void *data, int extra)
{
    if (!event)
        return 0;
    korvex_c_entry("wlanProbeEventCb", [&] { dispatch_event(arg, event, data, extra); });
    return 0;
}

void event_tarnel_probereq(int, void *data)
{
    if (!data) {
        korvex_log(LOG_ERR, "%s data = NULL\n", "event_tarnel_probereq");
        return;
    }
    ProbeReqInfo info;
    // Relies on the table's min_len: a direct caller must supply all 64 bytes itself.
    memcpy(&info, data, sizeof info);

    // An event delivered with length 0 arrives as all zeros and is also dropped here.
    if (korvex_mac_is_zero(info.mac)) {
        korvex_log(LOG_ERR, "MAC " KORVEX_MAC_FMT " in wrong format\n", KORVEX_MAC_ARGS(info.mac));
        return;
    }

    // A signed byte on the air (-128..127): the sign is meant.
    int rssi = info.rssi; // NOLINT(bugprone-signed-char-misuse)
    if (info.mesh_ver < 4) {
        // Older mesh versions are paired by brisd: node type 0 whatever they say.
        AddNewAgentToList(info.mac, rssi, 0, "default", "default", info.obssid, info.mesh_ver, 1);
        return;
    }
    // The field's 33rd byte is ignored, so a name filling all 32 characters still ends properly.
    char ssid[33];
    memcpy(ssid, info.ssid, 32);
    ssid[32] = '\0';
    char model[17];
    memcpy(model, info.model, 16);
    model[16] = '\0';
    AddNewAgentToList(info.mac, rssi, info.node_type, ssid, model, info.obssid, info.mesh_ver, 1);
}

void event_tarnel_bhsta_assoc(int, void *data)
{
    if (!data) {
        korvex_log(LOG_ERR, "%s data = NULL\n", "event_tarnel_bhsta_assoc");
        return;
    }
    korvex_log(LOG_ERR, "%s data %s!\n", "event_tarnel_bhsta_assoc", static_cast<char *>(data));
    korvex_exec_cmd("/usr/sbin/sevrant.sh notify_wifi_bh_linked");
}
