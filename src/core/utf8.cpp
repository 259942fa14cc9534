#include "core/utf8.h"

#include <cstdint>

namespace
{

// Length of the well-formed sequence at text[i], or 0 when none starts there
// (Unicode's table of well-formed byte sequences).
size_t sequence_length(std::string_view text, size_t i)
{
    const auto byte = [&](size_t k) { return static_cast<uint8_t>(text[k]); };
    const uint8_t b0 = byte(i);
    if (b0 < 0x80)
        return 1;
    size_t len = 0;
    uint8_t lo = 0x80, hi = 0xBF; // the range of the second byte
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        len = 2;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        len = 3;
        if (b0 == 0xE0)
            lo = 0xA0; // below: overlong
        else if (b0 == 0xED)
            hi = 0x9F; // above: surrogates
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        len = 4;
        if (b0 == 0xF0)
            lo = 0x90; // below: overlong
        else if (b0 == 0xF4)
            hi = 0x8F; // above: beyond U+10FFFF
    } else {
        return 0; // a continuation byte, C0/C1 (overlong) or F5..FF
    }
    if (text.size() - i < len)
        return 0;
    if (byte(i + 1) < lo || byte(i + 1) > hi)
        return 0;
    for (size_t k = 2; k < len; k++)
        if (byte(i + k) < 0x80 || byte(i + k) > 0xBF)
            return 0;
    return len;
}

} // namespace

bool korvex_utf8_valid(std::string_view text)
{
    for (size_t i = 0; i < text.size();) {
        size_t n = sequence_length(text, i);
        if (n == 0)
            return false;
        i += n;
    }
    return true;
}

std::string korvex_utf8_repair(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size();) {
        if (size_t n = sequence_length(text, i)) {
            out.append(text.substr(i, n));
            i += n;
        } else {
            out.append(KORVEX_UTF8_REPLACEMENT);
            i += 1;
        }
    }
    return out;
}
