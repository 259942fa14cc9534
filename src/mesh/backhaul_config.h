// The CAP's backhaul settings and their element block, the form in which a
// CAP hands them to a candidate RE (inside one RSA block, so at most 117 bytes).
#pragma once

#include <cstddef>
#include <cstdint>

struct BackhaulConfig {
    uint8_t ipaddr[4]; // network byte order
    char ssid_bh[33];
    char pswd_bh[65];
    char mgmt_bh[16];
    char locate[64];
    uint8_t channel;
};
static_assert(sizeof(BackhaulConfig) == 183, "BackhaulConfig must have no padding");

inline constexpr size_t KORVEX_CONFIG_BLOCK_MAX = 117;

enum {
    KORVEX_ELEM_IPADDR = 1,
    KORVEX_ELEM_SSID = 2,
    KORVEX_ELEM_PSWD = 3,
    KORVEX_ELEM_MGMT = 4,
    KORVEX_ELEM_LOCATE = 5,
    KORVEX_ELEM_CHANNEL = 6,
};

// Encodes record for the candidate mac into out (zeroed first); stores the
// queried channel in record->channel. The block's length, or -1.
int korvex_config_encode(const uint8_t *mac, uint8_t *out, size_t size, BackhaulConfig *record);

// The room the SSID and key values have together in a block of `size`
// bytes: what is left beside the count byte, their two headers (as long as
// their present lengths make them) and every other element, with a location
// element of `locate` (nullptr: none, as for a candidate not on the node
// list). The encoder succeeds exactly when the two lengths add up to this or
// less. Texts that lost their terminator count as their whole field.
int korvex_config_text_room(const BackhaulConfig &record, const char *locate, size_t size);

// Decodes the block at the start of in[0..len) into a zero-filled record.
// The bytes read, or -1. Reads nothing beyond len, writes nothing beyond a field.
int korvex_config_decode(const uint8_t *in, size_t len, BackhaulConfig *record);
