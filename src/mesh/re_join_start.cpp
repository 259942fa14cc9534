#include "mesh/re_join_start.h"

#include "core/ubus_c.h"
#include <netinet/ether.h>
#include <pthread.h>

#include <mbedtls/platform_util.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "core/bus.h"
#include "core/c_entry.h"
#include "core/cmd.h"
#include "core/mac.h"
#include "core/radio.h"
#include "core/text.h"
#include "core/log.h"
#include "core/mesh_lock.h"
#include "core/wlanif.h"
#include "mesh/backhaul_config.h"
#include "mesh/re_join.h"
#include "mesh/rsa.h"

int korvex_update_cap(struct ubus_context *, struct ubus_object *, struct ubus_request_data *,
                      const char *, struct blob_attr *msg)
{
    return korvex_c_entry("korvex_update_cap", int{UBUS_STATUS_UNKNOWN_ERROR}, [&] {
        struct blob_attr *tb[__UPDATE_CAP_MAX] = {nullptr};
        // An attribute that is absent, or whose type differs from the policy, leaves its entry
        // null, so the test below covers both cases.
        blobmsg_parse(updateCapPolicy, __UPDATE_CAP_MAX, tb, blob_data(msg), blob_len(msg));
        if (!tb[UPDATE_CAP_MAC] || !tb[UPDATE_CAP_BAND]) {
            korvex_log(LOG_ERR, "Cannot find cap mac or band in message\n");
            // The int{} gives the lambda a single return type; a bare enumerator next to `return
            // 0` would not compile.
            return int{UBUS_STATUS_INVALID_ARGUMENT};
        }
        const char *text = blobmsg_get_string(tb[UPDATE_CAP_MAC]);
        struct ether_addr addr;
        if (!ether_aton_r(text, &addr)) {
            korvex_log(LOG_ERR, "MAC %s in wrong format\n", text);
            return int{UBUS_STATUS_INVALID_ARGUMENT};
        }
        // The result of the join is not passed on: status 0 says only that the message was well
        // formed.
        korvex_handle_cap_config_response(addr.ether_addr_octet,
                                          blobmsg_get_string(tb[UPDATE_CAP_BAND]));
        return 0;
    });
}

void event_tarnel_proberesp(int, void *data)
{
    korvex_c_entry("event_tarnel_proberesp", [&] {
        if (!data) {
            korvex_log(LOG_ERR, "%s data = NULL\n", "event_tarnel_proberesp");
            return;
        }
        uint8_t mac[6];
        std::memcpy(mac, data, sizeof(mac));
        korvex_log(LOG_ERR, "%s macaddr " KORVEX_MAC_FMT_LOWER "!\n", "event_tarnel_proberesp",
                   KORVEX_MAC_ARGS(mac));
        // The event brings no band, and the empty text makes korvex_get_own_mac choose the
        // backhaul band.
        korvex_handle_cap_config_response(mac, "");
    });
}

uint8_t *korvex_get_own_mac(uint8_t out[6], const char *band)
{
    char b[16] = {0};
    if (band && band[0])
        std::snprintf(b, sizeof(b), "%s", band);
    else if (!korvex_get_bh_band(b, sizeof(b)))
        std::snprintf(b, sizeof(b), "%s", "5g");
    // The option names end in upper case, so the default 5g reads misc.wireless.ifname_5G.
    korvex_str_upper(b);

    std::string cmd = "uci -q get misc.wireless.ifname_" + korvex_shell_quote(b);
    char ifname[16] = {0};
    if (!get_cmd_result(cmd, ifname, sizeof(ifname)) || ifname[0] == '\0') {
        korvex_log(LOG_ERR, "%s failed!\n", cmd.c_str());
        return nullptr;
    }

    cmd = "tolvik " + korvex_shell_quote(ifname);
    // Holds the 17 characters of aa:bb:cc:dd:ee:ff and the ending zero; a shorter answer is
    // refused before parsing.
    char text[18] = {0};
    if (!get_cmd_result(cmd, text, sizeof(text)) || std::strlen(text) != 17) {
        korvex_log(LOG_ERR, "%s failed!\n", cmd.c_str());
        return nullptr;
    }
    return korvex_parse_mac(text, out);
}

namespace
{

// Everything after the mesh lock was taken: 0 with the worker started, -1
// after a failure (logged here or by the callee).
int start_join(ReConnectCtx *ctx, const uint8_t *cap_mac, const char *band)
{
    ConfigRecord rec{};
    std::memcpy(rec.mac, cap_mac, sizeof(rec.mac));
    if (!korvex_mesh_ops || !korvex_mesh_ops->get_configs ||
        !korvex_mesh_ops->get_configs(korvex_mesh_ifname, &rec)) {
        korvex_log(LOG_ERR, "get configs for %s from kernel failed!\n", ether_sprintf(cap_mac));
        return -1;
    }

    // The offer's plaintext holds the backhaul key: wiped on every way out.
    struct Wiped {
        uint8_t plain[128] = {0};
        BackhaulConfig cfg{};
        ~Wiped()
        {
            mbedtls_platform_zeroize(plain, sizeof(plain));
            mbedtls_platform_zeroize(&cfg, sizeof(cfg));
        }
    } w;
    uint8_t *plain = w.plain;
    BackhaulConfig &cfg = w.cfg;
    if (korvex_mesh_rsa_decrypt(rec.data, sizeof(rec.data), plain, sizeof(w.plain)) != 0) {
        korvex_log(LOG_ERR, "korvex_mesh_rsa_decrypt for %s failed!\n", ether_sprintf(cap_mac));
        return -1;
    }

    if (korvex_config_decode(plain, sizeof(w.plain), &cfg) < 0)
        return -1;

    std::memcpy(ctx->cap_mac, cap_mac, sizeof(ctx->cap_mac));
    ctx->cfg = cfg;
    std::snprintf(ctx->band, sizeof(ctx->band), "%s", band);

    if (!korvex_get_own_mac(ctx->own_mac, band)) {
        mbedtls_platform_zeroize(&ctx->cfg, sizeof(ctx->cfg));
        return -1;
    }

    // The worker opens sealed answers with a copy of its own; without one
    // it asks in clear, as a peer without the sealed exchange does.
    korvex_rsa_init(&ctx->priv);
    ctx->priv_ready = korvex_mesh_rsa_pairkey_copy(&ctx->priv) == 0;
    if (!ctx->priv_ready) {
        mbedtls_rsa_free(&ctx->priv);
        korvex_log(LOG_ERR, "init sync with %s: no copy of the key pair, asking in clear only\n",
                   ether_sprintf(cap_mac));
    }

    pthread_t tid;
    if (pthread_create(&tid, nullptr, korvex_re_connect_handle, ctx) != 0) {
        korvex_log(LOG_ERR, "pthread create for korvex_re_connect_handle %s failed!\n",
                   ether_sprintf(cap_mac));
        if (ctx->priv_ready)
            mbedtls_rsa_free(&ctx->priv);
        ctx->priv_ready = false;
        mbedtls_platform_zeroize(&ctx->cfg, sizeof(ctx->cfg));
        return -1;
    }
    pthread_detach(tid);
    ctx->state = RE_JOIN_CONNECTING;
    return 0;
}

} // namespace

int korvex_handle_cap_config_response(const uint8_t *cap_mac, const char *band)
{
    if (!cap_mac || !band) {
        korvex_log(LOG_ERR, "[%s]: invalid param!\n", "korvex_handle_cap_config_response");
        return -1;
    }
    ReConnectCtx *ctx = &korvex_reconn_ctx;
    CtxLock l(ctx);
    // Test and state change happen under one hold of the mutex, so two offers cannot both start a
    // worker. A finished or failed join also counts as not idle.
    if (ctx->state != RE_JOIN_IDLE || ctx->initted != 0)
        return 0;
    if (korvex_mesh_do_lock() != 0) {
        korvex_log(LOG_ERR, "get mesh lock failed, retry!\n");
        return -1;
    }
    // Released on every way out but a started worker (which releases it
    // itself): a failure, and an exception on its way to the caller's entry.
    struct LockRelease {
        bool keep = false;
        ~LockRelease()
        {
            if (!keep)
                korvex_mesh_unlock();
        }
    } release;
    if (start_join(ctx, cap_mac, band) != 0)
        return -1;
    release.keep = true;
    return 0;
}
