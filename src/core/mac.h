// MAC addresses as bytes and as text: the one place that knows the daemon's
// four spellings and the all-zero address.
// The platform's scripts read the scan file in the spelling of the router's
// own ether_ntoa, so that one comes from the C library, never from here.
//
// Log lines print bytes through KORVEX_MAC_FMT / KORVEX_MAC_ARGS, so that
// nothing is formatted unless the line is written (a debug line on the
// probe path costs nothing while debug is off). Texts that go into replies,
// files and commands come from korvex_mac_text, which formats without
// printf.
#pragma once

#include <cstdint>
#include <cstring>

inline constexpr uint8_t KORVEX_ZERO_MAC[6] = {};

inline bool korvex_mac_is_zero(const uint8_t *mac)
{
    return std::memcmp(mac, KORVEX_ZERO_MAC, 6) == 0;
}

#define KORVEX_MAC_FMT "%02X:%02X:%02X:%02X:%02X:%02X"
#define KORVEX_MAC_FMT_LOWER "%02x:%02x:%02x:%02x:%02x:%02x"
#define KORVEX_MAC_ARGS(m) (m)[0], (m)[1], (m)[2], (m)[3], (m)[4], (m)[5]

enum class MacStyle {
    Upper,     // "0A:1B:2C:3D:4E:5F": the bus replies and the daemon's own logs
    Lower,     // "0a:1b:2c:3d:4e:5f": the driver's tools and ether_sprintf
    EtherNtoa, // the C library's ether_ntoa_r: musl "0A:1B:2C:3D:4E:5F", glibc "a:1b:2c:3d:4e:5f"
    UpperBare, // "0A1B2C3D4E5F": status reports
};

struct MacText {
    char text[18];
    const char *c_str() const { return text; }
};

MacText korvex_mac_text(const uint8_t *mac, MacStyle style = MacStyle::Upper);

// Lower-case colon text in a per-thread buffer.
const char *ether_sprintf(const uint8_t mac[6]);
// Reads up to six bytes of hex-digit pairs, separators ':' and '-' optional
// anywhere; out, or nullptr at a character that is not a hex pair. A shorter
// text leaves the remaining bytes as they were.
uint8_t *korvex_parse_mac(const char *text, uint8_t out[6]);
