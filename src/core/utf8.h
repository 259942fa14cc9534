// Outside text (a probe's SSID and model, a bus caller's strings) made valid
// UTF-8 where it enters a bus reply: the ubus tool prints bytes of 0x80 and
// above as they are, so one stray byte would make the whole reply invalid
// JSON.
//
// The rule: every well-formed UTF-8 sequence (RFC 3629: no overlong forms, no
// surrogates U+D800..U+DFFF, nothing above U+10FFFF) is kept byte for byte;
// every other byte becomes U+FFFD (EF BF BD), one for each byte. So a cut or
// broken sequence of n bytes gives n replacement characters and the text
// grows at most threefold.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

inline constexpr const char KORVEX_UTF8_REPLACEMENT[] = "\xEF\xBF\xBD";

// Whether all of text is well-formed UTF-8.
bool korvex_utf8_valid(std::string_view text);

// text with every byte outside a well-formed sequence replaced by U+FFFD.
std::string korvex_utf8_repair(std::string_view text);
