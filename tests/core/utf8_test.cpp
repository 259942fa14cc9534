// The repair rule for outside text in bus replies: well-formed sequences kept
// byte for byte, one U+FFFD for every other byte.
#include "core/utf8.h"
#include "test_support.h"

#include <string>

namespace
{

// Runs korvex_utf8_valid and korvex_utf8_repair over a table of chosen inputs, where the expected
// repair also tells whether the input counts as valid. A second test repairs every single byte
// value and then measures how far broken text can grow. Expected texts are built from R, so
// changing the replacement changes them with it.
const std::string R = KORVEX_UTF8_REPLACEMENT;

struct Case {
    const char *what;
    std::string in;
    std::string out; // the repaired text; equal to in when in is valid
};

} // namespace

TEST(Utf8, RepairTable)
{
    // Adjacent literals are split where a hex digit follows an escape: "\x80b" would be read as
    // one escape. Each byte of a malformed sequence counts, so the six surrogate bytes give six R.
    const Case cases[] = {
        {"empty", "", ""},
        {"ASCII with controls and DEL", "mesh-5G \t\x01\x7f", "mesh-5G \t\x01\x7f"},
        {"two bytes, lowest and highest", "\xC2\x80\xDF\xBF", "\xC2\x80\xDF\xBF"},
        {"three bytes: é€ and the ends around the surrogates",
         "caf\xC3\xA9 \xE2\x82\xAC \xED\x9F\xBF\xEE\x80\x80\xEF\xBF\xBF",
         "caf\xC3\xA9 \xE2\x82\xAC \xED\x9F\xBF\xEE\x80\x80\xEF\xBF\xBF"},
        {"three bytes from U+0800", "\xE0\xA0\x80", "\xE0\xA0\x80"},
        {"CJK", "\xE4\xB8\xAD\xE6\x96\x87", "\xE4\xB8\xAD\xE6\x96\x87"},
        {"four bytes, U+10000 to U+10FFFF", "\xF0\x90\x80\x80\xF4\x8F\xBF\xBF",
         "\xF0\x90\x80\x80\xF4\x8F\xBF\xBF"},
        {"U+FFFD itself is valid", R + "x", R + "x"},
        {"the issue's \\xff\\xfe", "\xFF\xFE", R + R},
        {"the issue's \\xc3(", "\xC3(", R + "("},
        {"lone continuation bytes",
         "a\x80"
         "b\xBF",
         "a" + R + "b" + R},
        {"overlong two bytes (C0, C1)", "\xC0\xAF\xC1\xBF", R + R + R + R},
        {"overlong three bytes", "\xE0\x80\xAF", R + R + R},
        {"overlong four bytes", "\xF0\x8F\xBF\xBF", R + R + R + R},
        {"surrogates U+D800 and U+DFFF", "\xED\xA0\x80\xED\xBF\xBF", R + R + R + R + R + R},
        {"beyond U+10FFFF", "\xF4\x90\x80\x80", R + R + R + R},
        {"F5 to FF never start a sequence", "\xF5\x80\x80\x80\xFF", R + R + R + R + R},
        {"two bytes cut at the end", "ab\xC3", "ab" + R},
        {"three bytes cut at the end", "\xE2\x82", R + R},
        {"four bytes cut at the end", "\xF0\x9F\x98", R + R + R},
        {"three bytes cut by ASCII",
         "\xE2\x82"
         "A",
         R + R + "A"},
        {"valid text around a broken byte is kept", "\xC3\xA9\xFF\xE4\xB8\xAD",
         "\xC3\xA9" + R + "\xE4\xB8\xAD"},
        {"a sequence start after a cut one", "\xE2\xC3\xA9", R + "\xC3\xA9"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // A row that expects its input back claims it is valid; "ab\xC3" becomes "ab" + R, so it
        // must be reported invalid.
        EXPECT_EQ(korvex_utf8_valid(c.in), c.in == c.out);
        EXPECT_EQ(korvex_utf8_repair(c.in), c.out);
        EXPECT_TRUE(korvex_utf8_valid(korvex_utf8_repair(c.in)));
    }
}

TEST(Utf8, EveryByteAloneAndGrowthBound)
{
    for (int b = 0; b < 256; b++) {
        // Count and character make a one-byte string even for byte 0, which a C string would lose.
        const std::string in(1, static_cast<char>(b));
        const std::string out = korvex_utf8_repair(in);
        EXPECT_EQ(out, b < 0x80 ? in : R) << b;
    }
    // A full SSID of broken bytes: three bytes each, no more.
    EXPECT_EQ(korvex_utf8_repair(std::string(32, '\xFF')).size(), 96u);
}
