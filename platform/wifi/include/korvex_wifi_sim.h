/* The simulated closed Wi-Fi library (libkorvex): the same three C functions
 * the vendor library exports. Callers see the driver records only as bytes
 * of the lengths given below. */
#ifndef KORVEX_WIFI_SIM_H
#define KORVEX_WIFI_SIM_H

#ifdef __cplusplus
extern "C" {
#endif

/* Every table entry takes the interface name, a record and its size. */
typedef int (*wlanif_nl_op)(const char *ifname, void *data, int len);
/* The operation table: 32 entries, 17..21 the mesh operations, the rest NULL. */
wlanif_nl_op *wlanif_nl_ops(void);
/* 0 means failure. */
int wlanifIfnameToFamilyName(const char *ifname);
/* cb(arg, event name, event data or NULL, data length). */
typedef int (*wlanif_event_cb)(int arg, const char *event, void *data, int extra);
/* Negative means failure. The callback runs on the caller's uloop thread. */
int wlanifNetlinkEvCbSet(wlanif_event_cb cb);

/* Table indices and record sizes the mesh operations check. */
enum {
    KORVEX_WIFI_OP_SET_PUBKEY = 17,
    KORVEX_WIFI_OP_GET_PUBKEY = 18,
    KORVEX_WIFI_OP_SET_CONFIGS = 19,
    KORVEX_WIFI_OP_GET_CONFIGS = 20,
    KORVEX_WIFI_OP_SET_SUITMACS = 21,
    KORVEX_WIFI_OPS_COUNT = 32
};
enum {
    KORVEX_WIFI_MESH_PUBKEY_LEN = 131,   /* n[128], e[3], big-endian */
    KORVEX_WIFI_PEER_KEY_LEN = 137,      /* mac[6], MeshPubKey */
    KORVEX_WIFI_CONFIG_RECORD_LEN = 134, /* mac[6], data[128] */
    KORVEX_WIFI_SUIT_MACS_LEN = 62       /* action, count, macs[10][6] */
};

#ifdef __cplusplus
}
#endif

#endif
