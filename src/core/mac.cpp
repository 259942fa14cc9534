#include "core/mac.h"

#include "core/text.h"

#include <netinet/ether.h>

MacText korvex_mac_text(const uint8_t *mac, MacStyle style)
{
    if (style == MacStyle::EtherNtoa) {
        // At most 17 characters and the terminator in every C library.
        ether_addr a{};
        std::memcpy(a.ether_addr_octet, mac, 6);
        MacText t{};
        ether_ntoa_r(&a, t.text);
        return t;
    }
    static constexpr char upper[] = "0123456789ABCDEF";
    static constexpr char lower[] = "0123456789abcdef";
    const char *digits = (style == MacStyle::Upper || style == MacStyle::UpperBare) ? upper : lower;
    MacText t{};
    char *p = t.text;
    for (int i = 0; i < 6; ++i) {
        if (i > 0 && style != MacStyle::UpperBare)
            *p++ = ':';
        *p++ = digits[mac[i] >> 4];
        *p++ = digits[mac[i] & 0xf];
    }
    *p = '\0';
    return t;
}

const char *ether_sprintf(const uint8_t mac[6])
{
    // The next call on the same thread overwrites this text.
    thread_local MacText buf;
    buf = korvex_mac_text(mac, MacStyle::Lower);
    return buf.text;
}

uint8_t *korvex_parse_mac(const char *text, uint8_t out[6])
{
    if (!text || !out)
        return nullptr;
    const char *p = text;
    int k = 0;
    while (*p && k < 6) {
        // Separators are optional and may stand anywhere.
        if (*p == ':' || *p == '-') {
            ++p;
            continue;
        }
        int hi = korvex_hex_value(static_cast<unsigned char>(p[0]));
        // p[1] is read only after p[0] proved to be a digit, so the scan cannot pass the
        // terminator. A lone digit, as in "a:1b", is refused.
        int lo = hi < 0 ? -1 : korvex_hex_value(static_cast<unsigned char>(p[1]));
        if (lo < 0)
            return nullptr;
        out[k++] = static_cast<uint8_t>(16 * hi + lo);
        p += 2;
    }
    return out;
}
