// The closed Wi-Fi library (libkorvex) as the daemon uses it: its three
// functions, the driver records, and the daemon's operation table over the
// library's table.
#pragma once

#include <cstdint>

extern "C" {
// Library table entries all take the interface name, a record and its size.
typedef int (*wlanif_nl_op)(const char *ifname, void *data, int len);
// The library's operation table (at least 22 entries), or NULL.
wlanif_nl_op *wlanif_nl_ops(void);
// 0 means failure.
int wlanifIfnameToFamilyName(const char *ifname);
typedef int (*wlanif_event_cb)(int arg, const char *event, void *data, int extra);
// Negative means failure. The callback runs on the event-loop thread.
int wlanifNetlinkEvCbSet(wlanif_event_cb cb);
}

enum {
    WLANIF_OP_SET_PUBKEY = 17,
    WLANIF_OP_GET_PUBKEY = 18,
    WLANIF_OP_SET_CONFIGS = 19,
    WLANIF_OP_GET_CONFIGS = 20,
    WLANIF_OP_SET_SUITMACS = 21
};

enum { SUIT_DEL = 1, SUIT_ADD = 2, SUIT_CLR = 3 };
inline constexpr int SUIT_MACS_MAX = 10;

struct MeshPubKey {
    uint8_t n[128]; // modulus, big-endian
    uint8_t e[3];   // public exponent, big-endian
};
struct PeerKeyRecord {
    uint8_t mac[6];
    MeshPubKey key;
};
struct ConfigRecord {
    uint8_t mac[6];
    uint8_t data[128];
};
struct SuitMacsRecord {
    uint8_t action;
    uint8_t count;
    uint8_t macs[SUIT_MACS_MAX][6];
};
static_assert(sizeof(MeshPubKey) == 131);
static_assert(sizeof(PeerKeyRecord) == 137);
static_assert(sizeof(ConfigRecord) == 134);
static_assert(sizeof(SuitMacsRecord) == 62);

struct WlanifOps {
    int (*init)();
    void (*deinit)();
    int (*set_pubkey)(const char *ifname, MeshPubKey *key);
    MeshPubKey *(*get_pubkey)(const char *ifname, PeerKeyRecord *rec);
    int (*set_configs)(const char *ifname, ConfigRecord *rec);
    uint8_t *(*get_configs)(const char *ifname, ConfigRecord *rec);
    int (*set_suitmacs)(const char *ifname, SuitMacsRecord *rec);
};

extern char korvex_mesh_ifname[32];
extern WlanifOps korvex_wlanif_rtl_ops;
// Points at korvex_wlanif_rtl_ops from the start, so that before mesh init
// opens the library table every member simply fails.
extern WlanifOps *korvex_mesh_ops;
WlanifOps *korvex_wlanif_ops();
