#include "mesh/local_config.h"

#include <arpa/inet.h>
#include <strings.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "core/ubus_c.h"

#include "core/bus.h"
#include "core/c_entry.h"
#include "core/cmd.h"
#include "core/radio.h"
#include "core/log.h"
#include "core/log_limit.h"
#include "core/netmode.h"
#include "core/wlanif.h"

// The contents count only while korvex_local_config_valid is 1; a load that stops early can leave
// some fields filled.
BackhaulConfig korvex_local_config;
uint8_t korvex_local_config_valid;

// The address is copied in and out with 4-byte memcpy calls, which a field of another size would
// break.
static_assert(sizeof(korvex_local_config.ipaddr) == 4);

int korvex_is_initted()
{
    char buf[64] = {};
    if (!get_cmd_result("uci -q get quorvane.common.INITTED", buf, sizeof(buf))) {
        korvex_log(LOG_ERR, "get initted failed, maybe not initted yet\n");
        return 0;
    }
    // A prefix match on purpose: the platform writes YES and variants of it.
    return strncasecmp(buf, "YES", 3) == 0 ? 1 : 0;
}

// Two UCI values, lanapmode and whc_cap, both select CAP. On an empty or unknown value the netmode
// set earlier stays as it was.
int korvex_get_netmode()
{
    char buf[128] = {};
    if (!get_cmd_result("uci -q get quorvane.common.NETMODE", buf, sizeof(buf)) || !buf[0]) {
        korvex_log(LOG_ERR, "%s failed!\n", "korvex_get_netmode");
        return -1;
    }
    if (strcmp(buf, "lanapmode") == 0 || strcmp(buf, "whc_cap") == 0) {
        korvex_netmode_set(NETMODE_CAP);
    } else if (strcmp(buf, "whc_re") == 0) {
        korvex_netmode_set(NETMODE_RE);
    } else {
        korvex_log(LOG_ERR, "unknown netmode: %s\n", buf);
        return -1;
    }
    korvex_log(LOG_INFO, "netmode %s\n", buf);
    return 0;
}

// Captures one UCI answer; logs the command when no shell could run it.
static bool uci_capture(const std::string &cmd, char *buf, size_t n)
{
    if (get_cmd_result(cmd, buf, n))
        return true;
    korvex_log(LOG_ERR, "exec %s failed!\n", cmd.c_str());
    return false;
}

namespace
{
// A node not yet set up hears every new candidate's probe: a spoofed probe
// per new MAC must not write a line each.
KorvexLogLimit not_initted_log(KORVEX_CONFIG_LOG_BURST, KORVEX_CONFIG_LOG_WINDOW);
KorvexLogLimit not_configured_log(KORVEX_CONFIG_LOG_BURST, KORVEX_CONFIG_LOG_WINDOW);
uint32_t bh_changes;
} // namespace

int korvex_get_uci_config(BackhaulConfig *cfg)
{
    if (!cfg)
        return -1;
    char band[128] = {};
    if (!korvex_get_bh_band(band, sizeof(band)) || !band[0])
        snprintf(band, sizeof(band), "5g");

    // Band, interface and section names come from tools and UCI: each
    // reaches the shell as one quoted word, so none can add a command.
    char ifname[16] = {};
    std::string cmd = "uci -q get " + korvex_shell_quote(std::string("misc.backhauls.backhaul_") +
                                                         band + "_ap_iface");
    if (!uci_capture(cmd, ifname, sizeof(ifname)))
        return -1;

    char section[128] = {};
    cmd = "uci show wireless | grep -w " +
          korvex_shell_quote(std::string("ifname='") + ifname + "'") + " | cut -d '.' -f1-2";
    if (!uci_capture(cmd, section, sizeof(section)))
        return -1;
    if (!section[0]) {
        not_configured_log.log(LOG_ERR, "backhaul not configured!");
        return 1;
    }

    cmd = "uci -q get " + korvex_shell_quote(std::string(section) + ".ssid");
    if (!uci_capture(cmd, cfg->ssid_bh, sizeof(cfg->ssid_bh)))
        return -1;
    cmd = "uci -q get " + korvex_shell_quote(std::string(section) + ".key");
    if (!uci_capture(cmd, cfg->pswd_bh, sizeof(cfg->pswd_bh)))
        return -1;

    snprintf(cfg->mgmt_bh, 15, "%s", "psk2");
    return 0;
}

// Stores the address in network byte order. With a null addr it only checks that UCI holds a
// well-formed one. The 16-byte buffer fits the longest dotted address, 15 characters and the
// terminator.
int korvex_get_localip(uint32_t *addr)
{
    char buf[16] = {};
    if (!get_cmd_result("uci -q get network.lan.ipaddr", buf, sizeof(buf))) {
        korvex_log(LOG_ERR, "%s failed!\n", "korvex_get_localip");
        return -1;
    }
    struct in_addr in = {};
    if (inet_pton(AF_INET, buf, &in) != 1) {
        korvex_log(LOG_ERR, "inet_aton failed for %s\n", buf);
        return -1;
    }
    if (addr)
        memcpy(addr, &in.s_addr, 4);
    return 0;
}

void korvex_config_log_reset()
{
    not_initted_log.reset();
    not_configured_log.reset();
}

int korvex_config_init()
{
    korvex_local_config_valid = 0;
    memset(&korvex_local_config, 0, sizeof(korvex_local_config));

    if (!korvex_is_initted()) {
        not_initted_log.log(LOG_ERR, "current node not initted yet, need init\n");
        return 1;
    }
    if (korvex_get_netmode() != 0) {
        korvex_log(LOG_ERR, "get netmode failed, maybe not initted!\n");
        return 1;
    }
    int r = korvex_get_uci_config(&korvex_local_config);
    if (r == -1) {
        korvex_log(LOG_ERR, "korvex_get_uci_config failed!\n");
        return -1;
    }
    if (r == 1)
        return 1;

    uint32_t ip = 0;
    if (korvex_get_localip(&ip) != 0) {
        korvex_log(LOG_ERR, "korvex_get_localip failed!\n");
        return -1;
    }
    memcpy(&korvex_local_config.ipaddr, &ip, 4);
    korvex_local_config_valid = 1;
    return 0;
}

// Refreshes only the address. With no valid record there is nothing to update, since a full load
// reads the address itself.
void korvex_ip_changed()
{
    if (!korvex_local_config_valid)
        return;

    uint32_t ip = 0;
    if (korvex_get_localip(&ip) != 0) {
        korvex_log(LOG_ERR, "korvex_get_localip failed!\n");
        // The stored address may no longer be true, so the whole record is given up.
        korvex_local_config_valid = 0;
        return;
    }
    char old_text[INET_ADDRSTRLEN] = {};
    char new_text[INET_ADDRSTRLEN] = {};
    if (!inet_ntop(AF_INET, &korvex_local_config.ipaddr, old_text, sizeof(old_text)))
        snprintf(old_text, sizeof(old_text), "null");
    if (!inet_ntop(AF_INET, &ip, new_text, sizeof(new_text)))
        snprintf(new_text, sizeof(new_text), "null");
    korvex_log(LOG_INFO, "%s: old_ip=%s, new_ip=%s\n", "korvex_ip_changed", old_text, new_text);
    // Copied after the log line, which still needs the old address.
    memcpy(&korvex_local_config.ipaddr, &ip, 4);
}

int korvex_bh_changed(const char *ifname)
{
    if (!ifname)
        return -1;
    size_t len = strlen(ifname);
    if (len >= sizeof(korvex_mesh_ifname)) {
        korvex_log(LOG_ERR, "%s: new ifname %s is too long, max %ld, cur %ld\n",
                   "korvex_bh_changed", ifname, static_cast<long>(sizeof(korvex_mesh_ifname)),
                   static_cast<long>(len));
        return -1;
    }
    if (len && strcmp(ifname, korvex_mesh_ifname) != 0) {
        korvex_log(LOG_INFO, "%s: %s --> %s\n", "korvex_bh_changed", korvex_mesh_ifname, ifname);
        memcpy(korvex_mesh_ifname, ifname, len + 1);
        korvex_local_config_valid = 0;
    }
    ++bh_changes;
    return 0;
}

uint32_t korvex_bh_change_count()
{
    return bh_changes;
}

// Rebuilds the shared reply buffer from empty for each answer. A negative ret travels as unsigned:
// -1 goes out as 4294967295. A failed build is passed on to discovery_send_reply instead of being
// dropped here.
static int reply_ret(struct ubus_context *ctx, struct ubus_request_data *req, const char *method,
                     int ret)
{
    int built = DISCOVERY_REPLY_OK;
    if (blob_buf_init(&discoveryReplyBuf, 0) != 0 ||
        blobmsg_add_u32(&discoveryReplyBuf, "ret", static_cast<uint32_t>(ret)) != 0)
        built = DISCOVERY_REPLY_BUILD_FAILED;
    return discovery_send_reply(ctx, req, method, built);
}

// The caller gets ret 1 whether or not the address could be read; a failure shows only in the log
// and the cleared valid flag.
int korvex_ubus_ip_changed(struct ubus_context *ctx, struct ubus_object *,
                           struct ubus_request_data *req, const char *, struct blob_attr *)
{
    // Capturing the answer allocates: a failure there is a lost address.
    korvex_c_entry_or(
        "korvex_ubus_ip_changed", [] { korvex_ip_changed(); },
        [] {
            korvex_log(LOG_ERR, "korvex_get_localip failed!\n");
            korvex_local_config_valid = 0;
        });
    return reply_ret(ctx, req, "ip_changed", 1);
}

int korvex_ubus_bh_change(struct ubus_context *ctx, struct ubus_object *,
                          struct ubus_request_data *req, const char *, struct blob_attr *msg)
{
    // tb starts out null, so an absent message ends in the same invalid-argument answer as one
    // without the name. A name that korvex_bh_changed refuses is still answered, with ret -1.
    return korvex_c_entry("korvex_ubus_bh_change", int{UBUS_STATUS_UNKNOWN_ERROR}, [&] {
        struct blob_attr *tb[__BH_CHANGE_MAX] = {};
        if (msg)
            blobmsg_parse(bhChangePolicy, __BH_CHANGE_MAX, tb, blob_data(msg), blob_len(msg));
        if (!tb[BH_CHANGE_IFNAME]) {
            korvex_log(LOG_ERR, "Cannot find bh_ifname in message\n");
            return int{UBUS_STATUS_INVALID_ARGUMENT};
        }
        int ret = korvex_bh_changed(blobmsg_get_string(tb[BH_CHANGE_IFNAME]));
        return reply_ret(ctx, req, "bh_change", ret);
    });
}
