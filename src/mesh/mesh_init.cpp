#include "mesh/mesh_init.h"

#include <cstdio>
#include <cstring>

#include "core/ubus_c.h"

#include "core/led.h"
#include "core/log.h"
#include "core/mesh_lock.h"
#include "core/netmode.h"
#include "mesh/cap_candidate.h"
#include "mesh/init_sync.h"
#include "mesh/local_config.h"
#include "mesh/mesh_state.h"
#include "mesh/node_list.h"
#include "mesh/re_join.h"
#include "mesh/rsa.h"

MeshPubKey korvex_mesh_pubkey;

int korvex_mesh_pubkey_init()
{
    memset(&korvex_mesh_pubkey, 0, sizeof(korvex_mesh_pubkey));
    korvex_mesh_rsa_pairkey_init();
    if (korvex_mesh_rsa_pairkey_create(&korvex_mesh_pubkey) < 0) {
        korvex_log(LOG_ERR, "korvex_mesh_rsa_pairkey_create failed!\n");
        return -1;
    }
    if (korvex_mesh_ops->set_pubkey(korvex_mesh_ifname, &korvex_mesh_pubkey) < 0) {
        korvex_log(LOG_ERR, "set pubkey to wifi driver failed for %s!\n", korvex_mesh_ifname);
        return -1;
    }
    return 0;
}

void korvex_suitmacs_clear()
{
    SuitMacsRecord rec{};
    rec.action = SUIT_CLR;
    if (korvex_mesh_ops->set_suitmacs(korvex_mesh_ifname, &rec) == -1)
        korvex_log(LOG_ERR, "set_suitmacs to wifi driver failed!\n");
}

int korvex_suitmacs_load()
{
    // Starts the driver from an empty list, so that entries left there do not mix with the ones
    // added below.
    korvex_suitmacs_clear();

    SuitMacsRecord rec{};
    int n = korvex_get_suitmacs(&rec.macs[0][0], sizeof(rec.macs));
    if (n < 0) {
        korvex_log(LOG_ERR, "korvex_get_suitmacs failed!\n");
        return -1;
    }
    if (n == 0) {
        korvex_log(LOG_INFO, "suitmacs is null!\n");
        rec.action = SUIT_CLR;
    } else {
        rec.action = SUIT_ADD;
        // n counts MACs, not nodes: a suite node with a second address takes two entries.
        rec.count = static_cast<uint8_t>(n);
    }
    if (korvex_mesh_ops->set_suitmacs(korvex_mesh_ifname, &rec) == -1) {
        korvex_log(LOG_ERR, "set_suitmacs to wifi driver failed!\n");
        return -1;
    }
    return 0;
}

int korvex_mesh_init(const char *ifname)
{
    if (korvex_wait_interface_ifup(ifname) == -1)
        return -1;

    snprintf(korvex_mesh_ifname, sizeof(korvex_mesh_ifname), "%s", ifname);
    korvex_mesh_ops = korvex_wlanif_ops();
    korvex_mesh_ops->init();

    if (korvex_mesh_pubkey_init() != 0 || korvex_suitmacs_load() != 0) {
        korvex_log(LOG_ERR, "korvex_mesh_init failed!\n");
        return -1;
    }

    int initted = korvex_is_initted();
    korvex_re_join_set_initted(initted);

    if (korvex_suit_node_count != 0 && korvex_netmode_get() == NETMODE_CAP && !initted) {
        korvex_log(LOG_ERR, "cap node at suite mode, not initted, exit!");
        return -1;
    }

    korvex_node_check_timer_init();
    korvex_cap_init_timer_prepare();
    korvex_re_join_prepare();

    // Who paired sealed before this start is never answered in clear.
    korvex_init_sync_records_load(KORVEX_UPGRADED_PATH);
    korvex_init_sync_server_start();
    korvex_mesh_set_active(true);
    return 0;
}

void korvex_mesh_deinit(const char *)
{
    korvex_mesh_set_active(false);
    if (korvex_mesh_lock_check() != -1)
        switch_conning_light(CONN_LIGHT_FINISH);
    korvex_init_sync_server_stop();
    korvex_mesh_nodes_free();
    korvex_candidate_offers_clear();
    korvex_init_sync_offers().clear();
    korvex_suitmacs_clear();
    korvex_mesh_unlock();
    korvex_re_join_release();
    korvex_mesh_ops->deinit();
    korvex_mesh_rsa_pairkey_deinit();
}
