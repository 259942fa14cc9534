#include "mesh/cap_candidate.h"

#include <array>
#include <bitset>
#include <cstdio>
#include <cstring>
#include <sys/time.h>

#include <mbedtls/platform_util.h>
#include <mbedtls/sha256.h>

#include "core/ubus_c.h"

#include "core/clock.h"
#include "core/cmd.h"
#include "core/led.h"
#include "core/mac.h"
#include "core/log.h"
#include "core/log_limit.h"
#include "core/mesh_lock.h"
#include "core/wlanif.h"
#include "mesh/backhaul_config.h"
#include "mesh/init_sync.h"
#include "mesh/local_config.h"
#include "mesh/mesh_state.h"
#include "mesh/channel.h"
#include "mesh/node_list.h"
#include "mesh/re_status.h"
#include "mesh/rsa.h"

uint8_t korvex_bh_initted;

namespace
{

// One candidate's last offer: for which key, and when it was last looked at.
struct OfferRecord {
    uint8_t mac[6];
    uint8_t key_digest[32];
    int32_t seen;    // uptime of the last offer or report
    int32_t checked; // uptime of the last key fetch
    int32_t offered; // uptime of the last offer handed to the driver
    bool used;
};

std::array<OfferRecord, KORVEX_OFFER_RECORDS> offers;

// The failures a spoofed probe (one per new MAC) can bring: each kind
// rate-limited on its own.
KorvexLogLimit too_long_log(KORVEX_CANDIDATE_LOG_BURST, KORVEX_CANDIDATE_LOG_WINDOW);
KorvexLogLimit pubkey_log(KORVEX_CANDIDATE_LOG_BURST, KORVEX_CANDIDATE_LOG_WINDOW);
KorvexLogLimit encrypt_log(KORVEX_CANDIDATE_LOG_BURST, KORVEX_CANDIDATE_LOG_WINDOW);
KorvexLogLimit set_configs_log(KORVEX_CANDIDATE_LOG_BURST, KORVEX_CANDIDATE_LOG_WINDOW);
KorvexLogLimit prepare_log(KORVEX_CANDIDATE_LOG_BURST, KORVEX_CANDIDATE_LOG_WINDOW);
KorvexLogLimit request_log(KORVEX_CANDIDATE_LOG_BURST, KORVEX_CANDIDATE_LOG_WINDOW);

void reset_logs()
{
    for (KorvexLogLimit *l :
         {&too_long_log, &pubkey_log, &encrypt_log, &set_configs_log, &prepare_log, &request_log})
        l->reset();
    korvex_config_log_reset();
}

// The configuration whose SSID and key were last said not to fit, and for
// which rooms (one per location label length met).
struct NoRoomSaid {
    uint8_t digest[32];
    std::bitset<KORVEX_CONFIG_BLOCK_MAX + 1> rooms;
    bool any;
} no_room_said;

// CAP initialisation for configuration requests: one at a time, and after a
// failed one none for KORVEX_CAP_INIT_RETRY seconds or until a bh_change.
bool cap_init_running;
bool cap_init_failed;
int32_t cap_init_failed_at;
uint32_t cap_init_failed_bh; // korvex_bh_change_count() at the failure
bool pause_said;             // the pause's first drop was said at info

// The last read of the configuration for a candidate that found it not
// ready: the next one waits KORVEX_CONFIG_REREAD seconds or a bh_change.
bool unready_read;
int32_t unready_read_at;
uint32_t unready_read_bh;

// Seconds left of the pause after a failed CAP initialisation; 0 when there
// is none.
int pause_left(int32_t now)
{
    if (!cap_init_failed || korvex_bh_change_count() != cap_init_failed_bh)
        return 0;
    int32_t since = now - cap_init_failed_at;
    if (since < 0 || since >= KORVEX_CAP_INIT_RETRY)
        return 0;
    return static_cast<int>(KORVEX_CAP_INIT_RETRY - since);
}

bool reread_due(int32_t now)
{
    if (!unready_read || korvex_bh_change_count() != unready_read_bh)
        return true;
    int32_t since = now - unready_read_at;
    return since < 0 || since >= KORVEX_CONFIG_REREAD;
}

bool key_digest(const MeshPubKey &key, uint8_t out[32])
{
    if (korvex_sha256(reinterpret_cast<const unsigned char *>(&key), sizeof(key), out) == 0)
        return true;
    korvex_log(LOG_ERR, "sha256 of a peer key failed\n");
    return false;
}

bool live(const OfferRecord &r, int32_t now)
{
    return r.used && now - r.seen < KORVEX_OFFER_FORGET;
}

OfferRecord *find_offer(const uint8_t mac[6], int32_t now)
{
    for (auto &r : offers)
        if (live(r, now) && memcmp(r.mac, mac, 6) == 0)
            return &r;
    return nullptr;
}

void remember_offer(const uint8_t mac[6], const MeshPubKey &key)
{
    int32_t now = uptime();
    OfferRecord *slot = find_offer(mac, now);
    for (auto &r : offers) {
        if (slot)
            break;
        if (!live(r, now))
            slot = &r;
    }
    if (!slot) {
        slot = &offers[0];
        for (auto &r : offers)
            if (r.seen < slot->seen)
                slot = &r;
    }
    // Without a digest the offer stands but is not followed.
    if (!key_digest(key, slot->key_digest)) {
        slot->used = false;
        return;
    }
    memcpy(slot->mac, mac, 6);
    slot->seen = slot->checked = slot->offered = now;
    slot->used = true;
}

// One RSA-1024 block carries 117 bytes, which legal WPA2 settings can
// exceed (a 32-character SSID with a 63-character key): then no candidate
// can ever be offered them. Said once per configuration (and per room, as a
// location label takes some), never per probe; the lengths only, never the
// texts.
void say_no_room(const uint8_t mac[6])
{
    const BackhaulConfig &c = korvex_local_config;
    const MeshNode *node = korvex_mesh_node_peek(mac);
    const char *locate = node ? node->locate : nullptr;
    int room = korvex_config_text_room(c, locate, KORVEX_CONFIG_BLOCK_MAX);
    int ssid = static_cast<int>(strnlen(c.ssid_bh, sizeof(c.ssid_bh)));
    int key = static_cast<int>(strnlen(c.pswd_bh, sizeof(c.pswd_bh)));
    if (ssid + key <= room || room < 0)
        return; // something else made it fail
    uint8_t texts[sizeof(c.ssid_bh) + sizeof(c.pswd_bh)];
    memcpy(texts, c.ssid_bh, sizeof(c.ssid_bh));
    memcpy(texts + sizeof(c.ssid_bh), c.pswd_bh, sizeof(c.pswd_bh));
    uint8_t digest[32];
    int hashed = korvex_sha256(texts, sizeof(texts), digest);
    mbedtls_platform_zeroize(texts, sizeof(texts)); // a copy of the key: not left behind
    if (hashed != 0)
        return;
    NoRoomSaid &said = no_room_said;
    if (!said.any || memcmp(said.digest, digest, sizeof(digest)) != 0) {
        memcpy(said.digest, digest, sizeof(digest));
        said.rooms.reset();
        said.any = true;
    }
    if (said.rooms.test(static_cast<size_t>(room)))
        return;
    said.rooms.set(static_cast<size_t>(room));
    char beside[64] = "";
    if (locate)
        snprintf(beside, sizeof(beside), " beside a location label of %d characters",
                 static_cast<int>(strnlen(locate, sizeof(node->locate))));
    korvex_log(LOG_ERR,
               "backhaul SSID of %d and key of %d characters do not fit one encrypted offer: "
               "%d together, room for %d%s\n",
               ssid, key, ssid + key, room, beside);
}

// The send, with the candidate's key fetched here, or already fetched (key).
int send_configs(const uint8_t mac[6], const MeshPubKey *known)
{
    if (!mac)
        return -1;

    // At most what one RSA-1024 PKCS#1 v1.5 block carries.
    uint8_t block[KORVEX_CONFIG_BLOCK_MAX] = {};
    int len = korvex_config_encode(mac, block, sizeof(block), &korvex_local_config);
    if (len < 0) {
        say_no_room(mac);
        too_long_log.log(LOG_ERR, "config is too long!\n");
        return -1;
    }

    PeerKeyRecord peer{};
    memcpy(peer.mac, mac, 6);
    const MeshPubKey *key = known;
    if (!key)
        key = korvex_mesh_ops->get_pubkey(korvex_mesh_ifname, &peer);
    if (!key) {
        pubkey_log.log(LOG_ERR, "get pubkey for %s from kernel failed!\n", ether_sprintf(mac));
        return -1;
    }

    ConfigRecord rec{};
    memcpy(rec.mac, mac, 6);
    if (korvex_mesh_rsa_encrypt(key, block, static_cast<uint16_t>(len), rec.data,
                                sizeof(rec.data)) != 0) {
        encrypt_log.log(LOG_ERR, "encrypt configs for %s failed!\n", ether_sprintf(mac));
        return -1;
    }

    if (korvex_mesh_ops->set_configs(korvex_mesh_ifname, &rec) != 0) {
        set_configs_log.log(LOG_ERR, "set encrypted configs to kernel for %s failed!\n",
                            ether_sprintf(mac));
        return -1;
    }
    remember_offer(mac, *key);
    return 0;
}

void prepare_configs(const uint8_t mac[6], const MeshPubKey *known)
{
    // Without mesh init (mesh version below 4) there is no key pair and no
    // driver table: candidates are only listed.
    if (!korvex_mesh_active())
        return;
    if (!korvex_local_config_valid) {
        // Each new MAC would read it again: a spoofed probe per MAC must not
        // cost six commands and a line each.
        int32_t now = uptime();
        if (!reread_due(now))
            return;
        korvex_config_init();
        if (!korvex_local_config_valid) {
            unready_read = true;
            unready_read_at = now;
            unready_read_bh = korvex_bh_change_count();
            return;
        }
    }
    unready_read = false;

    if (send_configs(mac, known) == 0)
        korvex_log(LOG_INFO, "%s %s succeed!\n", "korvex_prepare_configs_for_candidate",
                   ether_sprintf(mac));
    else
        // The name in the format, so that the count line names it too.
        prepare_log.log(LOG_ERR, "korvex_prepare_configs_for_candidate %s failed!\n",
                        ether_sprintf(mac));
}

// On the node list and joining (init, connected, syncd) or paired: an offer
// would be refused or is not needed. A node added but never heard from, or
// one whose join failed, is not.
bool being_paired(const uint8_t mac[6])
{
    const MeshNode *node = korvex_mesh_node_peek(mac);
    if (!node)
        return false;
    switch (node->node_status) {
    case RE_STATUS_INIT:
    case RE_STATUS_CONNECTED:
    case RE_STATUS_SYNCD:
    case RE_STATUS_SUCCESS:
        return true;
    default:
        return false;
    }
}

} // namespace

void korvex_candidate_seen(const uint8_t mac[6], int node_type)
{
    if (node_type != 1 || !mac || !korvex_mesh_active())
        return;
    int32_t now = uptime();
    OfferRecord *r = find_offer(mac, now);
    if (!r)
        return;
    r->seen = now;
    // A candidate reports itself many times a second: one driver call per
    // second at most.
    if (r->checked == now)
        return;
    r->checked = now;

    PeerKeyRecord peer{};
    memcpy(peer.mac, mac, 6);
    const MeshPubKey *key = korvex_mesh_ops->get_pubkey(korvex_mesh_ifname, &peer);
    if (!key) {
        // The offer stands; the key may be back at the next report.
        korvex_log(LOG_DEBUG, "no pubkey for %s in the driver\n", ether_sprintf(mac));
        return;
    }
    uint8_t digest[32];
    if (!key_digest(*key, digest))
        return;
    if (memcmp(digest, r->key_digest, sizeof(digest)) != 0) {
        korvex_log(LOG_INFO, "pubkey of %s changed, preparing a new offer\n", ether_sprintf(mac));
        prepare_configs(mac, key);
        return;
    }
    if (now - r->offered < KORVEX_REOFFER_PERIOD || being_paired(mac))
        return;
    korvex_log(LOG_INFO, "offer for %s is %d s old and it is not being paired, offering again\n",
               ether_sprintf(mac), static_cast<int>(now - r->offered));
    prepare_configs(mac, key);
}

int korvex_send_configs_to_kernel(const uint8_t mac[6])
{
    return send_configs(mac, nullptr);
}

void korvex_candidate_offers_clear()
{
    offers = {};
    reset_logs();
    no_room_said = {};
    cap_init_failed = false;
    unready_read = false;
}

int korvex_config_ready()
{
    if (korvex_local_config_valid)
        return 1;
    int c = korvex_config_init();
    if (c == 0)
        return 1;
    if (c == 1)
        return 0;
    korvex_log(LOG_ERR, "korvex_config_init failed!\n");
    return -1;
}

int korvex_cap_init()
{
    korvex_log(LOG_INFO, "do cap init!\n");
    if (korvex_mesh_do_lock() != 0) {
        korvex_log(LOG_ERR, "korvex mesh do lock failed!\n");
        return -1;
    }
    korvex_cac_ctrl("disable");

    // Any exit status of the script counts as run; only a shell that could
    // not start is a failure.
    bool ok = korvex_exec_cmd("/usr/sbin/vorlink.sh init_cap 1") != -1;
    if (ok)
        ok = korvex_wait_interface_ifup(korvex_mesh_ifname) == 0;
    if (!ok)
        korvex_log(LOG_ERR, "exec /usr/sbin/vorlink.sh 1 failed\n");
    else
        ok = korvex_config_init() == 0;

    if (!ok) {
        korvex_log(LOG_ERR, "korvex_cap_init failed!");
        korvex_cac_ctrl("enable");
        korvex_mesh_unlock();
        return -1;
    }
    korvex_log(LOG_INFO, "korvex_cap_init succeed!");
    uloop_timeout_set(&korvex_cap_init_timer, KORVEX_CAP_INIT_TIMEOUT_MS);
    korvex_mesh_unlock();
    return 0;
}

void korvex_handle_re_config_request(const uint8_t mac[6])
{
    korvex_request_re_config(mac);
}

bool korvex_request_re_config(const uint8_t mac[6])
{
    if (!korvex_mesh_active())
        return true;
    // Each new MAC is a request: while the CAP is not set up, one
    // initialisation at a time (a request during one, were the loop to run
    // meanwhile, is dropped) and none for a while after a failed one. The
    // UCI reads are skipped too: within the pause the request is dropped
    // whole, and the RE's next request after it is served as usual.
    if (!korvex_local_config_valid) {
        int left = cap_init_running ? 0 : pause_left(uptime());
        if (cap_init_running || left > 0) {
            if (left > 0 && !pause_said) {
                pause_said = true;
                korvex_log(LOG_INFO,
                           "configuration request of %s dropped: cap init failed, next attempt "
                           "in %d s\n",
                           ether_sprintf(mac), left);
            } else {
                korvex_log(LOG_DEBUG, "configuration request of %s dropped: %s\n",
                           ether_sprintf(mac),
                           cap_init_running ? "cap init running" : "cap init failed moments ago");
            }
            return false;
        }
    }
    int r = korvex_config_ready();
    if (r == 0) {
        if (!korvex_bh_initted) {
            korvex_log(LOG_INFO, "add mesh node while bh not initted, light-on before cap init!");
            uloop_timeout_set(&korvex_node_check_timer, KORVEX_NODE_CHECK_MS);
            switch_conning_light(CONN_LIGHT_MESHING);
        }
        int init;
        {
            // Cleared however the initialisation ends (bad_alloc included).
            struct Running {
                Running() { cap_init_running = true; }
                ~Running() { cap_init_running = false; }
                Running(const Running &) = delete;
                Running &operator=(const Running &) = delete;
            } running;
            init = korvex_cap_init();
        }
        if (init < 0) {
            cap_init_failed = true;
            cap_init_failed_at = uptime();
            cap_init_failed_bh = korvex_bh_change_count();
            pause_said = false;
            korvex_log(LOG_INFO, "cap init, light-off!");
            switch_conning_light(CONN_LIGHT_FINISH);
            // Not served: the RE's next request after the pause counts.
            return false;
        }
        cap_init_failed = false;
        korvex_bh_initted = 1;
    } else if (r < 0) {
        return true;
    }

    if (korvex_send_configs_to_kernel(mac) != 0) {
        request_log.log(LOG_ERR, "korvex_send_configs_to_kernel for %s failed!\n",
                        ether_sprintf(mac));
        return true;
    }

    MeshNode *node = korvex_mesh_node_find(mac);
    if (!node)
        return true;
    if (node->node_status == RE_STATUS_IDLE)
        gettimeofday(&korvex_pair_start_time, nullptr);
    korvex_re_status_change(mac, RE_STATUS_INIT);
    return true;
}

void korvex_prepare_configs_for_candidate(const uint8_t mac[6])
{
    prepare_configs(mac, nullptr);
}
