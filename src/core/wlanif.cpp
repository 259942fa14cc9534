/*
 * Turns the Wi-Fi library's table of untyped operations into the typed functions of one WlanifOps
 * table. init fetches the library's table; each set or get function then picks its entry by index,
 * passes the record with its size, and reports a missing table, entry or record as -1 or null.
 */
#include "core/wlanif.h"

char korvex_mesh_ifname[32];

namespace
{

// The library's table; NULL until init and after deinit, and then every
// driver operation fails.
wlanif_nl_op *rtl_ops = nullptr;

wlanif_nl_op entry(int index)
{
    return rtl_ops ? rtl_ops[index] : nullptr;
}

int rtl_init()
{
    // A table already fetched is kept; after a failed init the next call asks the library again.
    if (!rtl_ops)
        rtl_ops = wlanif_nl_ops();
    return rtl_ops ? 0 : -1;
}

void rtl_deinit()
{
    rtl_ops = nullptr;
}

int rtl_set_pubkey(const char *ifname, MeshPubKey *key)
{
    wlanif_nl_op op = entry(WLANIF_OP_SET_PUBKEY);
    if (!op || !key)
        return -1;
    return op(ifname, key, sizeof *key);
}

MeshPubKey *rtl_get_pubkey(const char *ifname, PeerKeyRecord *rec)
{
    wlanif_nl_op op = entry(WLANIF_OP_GET_PUBKEY);
    if (!op || !rec)
        return nullptr;
    // Only a negative result counts as failure. The pointer returned below leads into the caller's
    // rec, so it lives no longer than that record.
    if (op(ifname, rec, sizeof *rec) < 0)
        return nullptr;
    return &rec->key;
}

int rtl_set_configs(const char *ifname, ConfigRecord *rec)
{
    wlanif_nl_op op = entry(WLANIF_OP_SET_CONFIGS);
    if (!op || !rec)
        return -1;
    return op(ifname, rec, sizeof *rec);
}

uint8_t *rtl_get_configs(const char *ifname, ConfigRecord *rec)
{
    wlanif_nl_op op = entry(WLANIF_OP_GET_CONFIGS);
    if (!op || !rec)
        return nullptr;
    if (op(ifname, rec, sizeof *rec) < 0)
        return nullptr;
    return rec->data;
}

int rtl_set_suitmacs(const char *ifname, SuitMacsRecord *rec)
{
    wlanif_nl_op op = entry(WLANIF_OP_SET_SUITMACS);
    if (!op || !rec)
        return -1;
    return op(ifname, rec, sizeof *rec);
}

} // namespace

WlanifOps korvex_wlanif_rtl_ops = {
    rtl_init,        rtl_deinit,      rtl_set_pubkey,   rtl_get_pubkey,
    rtl_set_configs, rtl_get_configs, rtl_set_suitmacs,
};

WlanifOps *korvex_mesh_ops = &korvex_wlanif_rtl_ops;

WlanifOps *korvex_wlanif_ops()
{
    return &korvex_wlanif_rtl_ops;
}
