// blobmsg_json: JSON text to blobmsg types, and blobmsg printed as JSON byte for byte.
#include <json-c/json.h>

#include <gtest/gtest.h>

#include "core/ubus_c.h"

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

namespace
{

// Checks the conversion between JSON text and blobmsg in both directions. One table maps JSON
// values to attribute types, another maps built messages to the exact text printed, and single
// tests cover files, callbacks, indentation limits and malformed members. Messages are built in a
// buffer that this wrapper frees even when a fatal check leaves the test early. Output passes
// through helpers that copy the returned C string and release it.
struct Buf {
    blob_buf b = {};
    Buf() { blob_buf_init(&b, 0); }
    ~Buf() { blob_buf_free(&b); }
};

// Takes ownership of a malloc'd string. The result is copied before hold frees the original, and a
// null turns into a marker text, so a failed format shows up as a mismatch and not a crash.
std::string take(char *s)
{
    std::unique_ptr<char, decltype(&free)> hold(s, free);
    return s ? std::string(s) : std::string("<null>");
}

// An indent of -1 gives compact output, while 0 and above start at that nesting level.
std::string fmt(blob_buf &b, int indent = -1)
{
    return take(blobmsg_format_json_indent(b.head, true, indent));
}

blob_attr *first(blob_buf &b)
{
    return static_cast<blob_attr *>(blob_data(b.head));
}

// type decides which value field is compared, and the others are placeholders. Tables are checked
// for type and name alone.
struct MapCase {
    const char *json;
    int type;
    int64_t ival;
    double dval;
    const char *sval;
};

// Integers become INT32 while they fit and INT64 beyond: 2147483647 is the last 32-bit value,
// 2147483648 the first 64-bit one. A number above INT64_MAX is clamped to it. A decimal point or
// an exponent makes a double even for a whole number, and a string ends at an embedded NUL.
const MapCase map_cases[] = {
    {R"({"v":"text"})", BLOBMSG_TYPE_STRING, 0, 0, "text"},
    {R"({"v":"a\u0000b"})", BLOBMSG_TYPE_STRING, 0, 0, "a"},
    {R"({"v":true})", BLOBMSG_TYPE_INT8, 1, 0, nullptr},
    {R"({"v":false})", BLOBMSG_TYPE_INT8, 0, 0, nullptr},
    {R"({"v":0})", BLOBMSG_TYPE_INT32, 0, 0, nullptr},
    {R"({"v":2147483647})", BLOBMSG_TYPE_INT32, 2147483647, 0, nullptr},
    {R"({"v":-2147483648})", BLOBMSG_TYPE_INT32, INT32_MIN, 0, nullptr},
    {R"({"v":2147483648})", BLOBMSG_TYPE_INT64, 2147483648LL, 0, nullptr},
    {R"({"v":-2147483649})", BLOBMSG_TYPE_INT64, -2147483649LL, 0, nullptr},
    {R"({"v":18446744073709551615})", BLOBMSG_TYPE_INT64, INT64_MAX, 0, nullptr},
    {R"({"v":1.0})", BLOBMSG_TYPE_DOUBLE, 0, 1.0, nullptr},
    {R"({"v":1e3})", BLOBMSG_TYPE_DOUBLE, 0, 1000.0, nullptr},
    {R"({"v":0.1})", BLOBMSG_TYPE_DOUBLE, 0, 0.1, nullptr},
    {R"({"v":null})", BLOBMSG_TYPE_UNSPEC, 0, 0, nullptr},
    {R"({"v":{"x":1}})", BLOBMSG_TYPE_TABLE, 0, 0, nullptr},
    {R"({"v":[1,"x"]})", BLOBMSG_TYPE_ARRAY, 0, 0, nullptr},
};

class JsonMapping : public ::testing::TestWithParam<MapCase>
{
};

TEST_P(JsonMapping, TypeAndValue)
{
    const MapCase &c = GetParam();
    Buf buf;
    ASSERT_TRUE(blobmsg_add_json_from_string(&buf.b, c.json));
    blob_attr *a = first(buf.b);
    EXPECT_TRUE(blob_is_extended(a));
    EXPECT_STREQ(blobmsg_name(a), "v");
    // Fatal, because the getters below read the data according to this type.
    ASSERT_EQ(blobmsg_type(a), c.type) << c.json;
    switch (c.type) {
    case BLOBMSG_TYPE_STRING:
        EXPECT_STREQ(blobmsg_get_string(a), c.sval);
        // Counts the NUL, so the row with the embedded NUL must store 2 bytes, "a" and its
        // terminator.
        EXPECT_EQ(blobmsg_data_len(a), strlen(c.sval) + 1);
        break;
    case BLOBMSG_TYPE_INT8:
    case BLOBMSG_TYPE_INT32:
    case BLOBMSG_TYPE_INT64:
        EXPECT_EQ(blobmsg_cast_s64(a), c.ival);
        break;
    case BLOBMSG_TYPE_DOUBLE:
        EXPECT_EQ(blobmsg_get_double(a), c.dval);
        break;
    case BLOBMSG_TYPE_UNSPEC:
        EXPECT_EQ(blobmsg_data_len(a), 0u);
        break;
    case BLOBMSG_TYPE_ARRAY: {
        blob_attr *cur;
        size_t rem;
        int n = 0;
        blobmsg_for_each_attr(cur, a, rem)
        {
            // Array elements are still extended attributes and carry an empty name.
            EXPECT_TRUE(blob_is_extended(cur));
            EXPECT_STREQ(blobmsg_name(cur), "");
            n++;
        }
        EXPECT_EQ(n, 2);
        break;
    }
    default:
        break;
    }
}

INSTANTIATE_TEST_SUITE_P(Json, JsonMapping, ::testing::ValuesIn(map_cases));

TEST(Json, TopLevelMustBeAnObjectAndMembersAppend)
{
    Buf buf;
    // Covers valid JSON that is not an object as well as broken text. None of it may leave
    // anything in the buffer, which the length check below confirms.
    for (const char *bad : {"[1,2]", "1", "\"s\"", "", "{", "garbage", "null"})
        EXPECT_FALSE(blobmsg_add_json_from_string(&buf.b, bad)) << bad;
    EXPECT_FALSE(blobmsg_add_json_from_string(&buf.b, nullptr));
    EXPECT_EQ(blob_len(buf.b.head), 0u);
    blobmsg_add_u32(&buf.b, "pre", 1);
    ASSERT_TRUE(blobmsg_add_json_from_string(&buf.b, R"({"b":2,"a":1,"b":3})"));
    // Parsing ends with the closing brace, so the text behind it does not make the call fail.
    ASSERT_TRUE(blobmsg_add_json_from_string(&buf.b, R"({"c":"x"} trailing)"));
    // Order kept, the last duplicate's value at the first one's place.
    EXPECT_EQ(fmt(buf.b), R"({"pre":1,"b":3,"a":1,"c":"x"})");
}

TEST(Json, FromFileAndObject)
{
    char path[] = "/tmp/ubox-json-XXXXXX";
    // Replaces the X characters in path with a unique name and creates the file, so path must be a
    // writable array.
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    const char text[] = R"({"k":[true,{"n":-5}]})";
    // Leaves out the NUL that the array holds after the text.
    ASSERT_EQ(write(fd, text, sizeof(text) - 1), ssize_t(sizeof(text) - 1));
    close(fd);
    Buf buf;
    EXPECT_TRUE(blobmsg_add_json_from_file(&buf.b, path));
    EXPECT_FALSE(blobmsg_add_json_from_file(&buf.b, "/nonexistent/file.json"));
    unlink(path);
    EXPECT_EQ(fmt(buf.b), R"({"k":[true,{"n":-5}]})");

    json_object *obj = json_tokener_parse(R"({"z":0.5})");
    ASSERT_NE(obj, nullptr);
    EXPECT_TRUE(blobmsg_add_object(&buf.b, obj));
    // A null object pointer is json-c's form of JSON null, and it is stored as a named attribute
    // without data.
    EXPECT_TRUE(blobmsg_add_json_element(&buf.b, "nul", nullptr));
    // The members were copied into the buffer, so the object can be released before the message is
    // printed.
    json_object_put(obj);
    EXPECT_EQ(fmt(buf.b), R"({"k":[true,{"n":-5}],"z":0.500000,"nul":null})");
}

// Shared by the two indented rows, so their expected texts differ through the indent alone.
void reply_example(blob_buf *b)
{
    blobmsg_add_u32(b, "a", 1);
    void *t = blobmsg_open_table(b, "t");
    blobmsg_close_table(b, t);
    void *l = blobmsg_open_array(b, "l");
    blobmsg_add_u32(b, nullptr, 1);
    blobmsg_add_string(b, nullptr, "x");
    blobmsg_close_array(b, l);
}

struct PrintCase {
    const char *what;
    void (*build)(blob_buf *);
    int indent;
    const char *expect;
};

const PrintCase print_cases[] = {
    {"compact",
     [](blob_buf *b) {
         blobmsg_add_string(b, "message", "Hello");
         blobmsg_add_u32(b, "n", 1);
         void *l = blobmsg_open_array(b, "l");
         blobmsg_add_u8(b, nullptr, 0);
         blobmsg_add_u8(b, nullptr, 1);
         blobmsg_close_array(b, l);
         void *t = blobmsg_open_table(b, "t");
         blobmsg_close_table(b, t);
     },
     -1, R"({"message":"Hello","n":1,"l":[false,true],"t":{}})"},
    {"indent 0", reply_example, 0,
     "{\n\t\"a\": 1,\n\t\"t\": {\n\t\t\n\t},\n\t\"l\": [\n\t\t1,\n\t\t\"x\"\n\t]\n}"},
    {"indent 1", reply_example, 1,
     "{\n\t\t\"a\": 1,\n\t\t\"t\": {\n\t\t\t\n\t\t},\n\t\t\"l\": "
     "[\n\t\t\t1,\n\t\t\t\"x\"\n\t\t]\n\t}"},
    {"empty root compact", [](blob_buf *) {}, -1, "{}"},
    {"empty root indent 0", [](blob_buf *) {}, 0, "{\n\t\n}"},
    {"empty array indent 0",
     [](blob_buf *b) {
         void *l = blobmsg_open_array(b, "l");
         blobmsg_close_array(b, l);
     },
     0, "{\n\t\"l\": [\n\t\t\n\t]\n}"},
    {"integers are signed",
     [](blob_buf *b) {
         // Integers are printed as signed values of their own width, so all bits set gives -1 in
         // each of the three sizes.
         blobmsg_add_u32(b, "u32", 4294967295u);
         blobmsg_add_u16(b, "u16", 65535);
         blobmsg_add_u64(b, "u64", 0xffffffffffffffffull);
         // This is 2^53 + 1, which a double cannot represent, so a detour through floating point
         // would change the last digit.
         blobmsg_add_u64(b, "big", 9007199254740993ull);
     },
     -1, R"({"u32":-1,"u16":-1,"u64":-1,"big":9007199254740993})"},
    {"int8 as bool",
     [](blob_buf *b) {
         // The one-byte type doubles as the boolean type, so 5 loses its value and prints as true.
         blobmsg_add_u8(b, "five", 5);
         blobmsg_add_u8(b, "zero", 0);
     },
     -1, R"({"five":true,"zero":false})"},
    {"doubles",
     [](blob_buf *b) {
         // Doubles are printed with six decimals and no exponent, so 1e20 is written out in full.
         blobmsg_add_double(b, "a", 1.5);
         blobmsg_add_double(b, "b", 0.1);
         blobmsg_add_double(b, "c", -0.0);
         blobmsg_add_double(b, "d", 1e20);
         blobmsg_add_double(b, "e", NAN);
         blobmsg_add_double(b, "f", -INFINITY);
     },
     -1,
     R"({"a":1.500000,"b":0.100000,"c":-0.000000,"d":100000000000000000000.000000,"e":nan,"f":-inf})"},
    {"escapes",
     [](blob_buf *b) { blobmsg_add_string(b, "q\"k", "\"\\\b\n\t\r\f\x01\x1f/\x7f\xc3\xa9"); }, -1,
     "{\"q\\\"k\":\"\\\"\\\\\\b\\n\\t\\r\\u000c\\u0001\\u001f/\x7f\xc3\xa9\"}"},
    {"empty-named table entry",
     [](blob_buf *b) {
         blobmsg_add_u32(b, "a", 1);
         blobmsg_add_string(b, "", "x");
     },
     -1, R"({"a":1,"x"})"},
    {"named array element ignored",
     [](blob_buf *b) {
         // Names directly inside an array are dropped, but the table in it still prints the keys
         // of its own members.
         void *l = blobmsg_open_array(b, "l");
         blobmsg_add_u32(b, "ignored", 2);
         void *t = blobmsg_open_table(b, "also");
         blobmsg_add_field(b, BLOBMSG_TYPE_UNSPEC, "u", nullptr, 0);
         blobmsg_close_table(b, t);
         blobmsg_close_array(b, l);
     },
     -1, R"({"l":[2,{"u":null}]})"},
};

class JsonPrint : public ::testing::TestWithParam<PrintCase>
{
};

TEST_P(JsonPrint, ExactText)
{
    const PrintCase &c = GetParam();
    Buf buf;
    c.build(&buf.b);
    EXPECT_EQ(fmt(buf.b, c.indent), c.expect) << c.what;
}

INSTANTIATE_TEST_SUITE_P(Json, JsonPrint, ::testing::ValuesIn(print_cases));

TEST(Json, BlobmsgRootPrintsAsObjectToo)
{
    Buf buf;
    // Restarts the buffer with a table root in place of the id 0 root, and both print as an
    // object.
    blobmsg_buf_init(&buf.b);
    blobmsg_add_u32(&buf.b, "a", 1);
    EXPECT_EQ(fmt(buf.b), R"({"a":1})");
    EXPECT_EQ(take(blobmsg_format_json(buf.b.head, true)), R"({"a":1})");
}

TEST(Json, ElementValueAndArrayBrackets)
{
    Buf buf;
    void *l = blobmsg_open_array(&buf.b, "l");
    blobmsg_add_u32(&buf.b, nullptr, 1);
    blobmsg_close_array(&buf.b, l);
    blobmsg_add_string(&buf.b, "s", "v");
    blob_attr *arr = first(buf.b);
    blob_attr *str = blob_next(arr);
    // The flag selects the bare value. With false the element's name comes first, as in "l":[1].
    EXPECT_EQ(take(blobmsg_format_json(arr, true)), "[1]");
    EXPECT_EQ(take(blobmsg_format_json(arr, false)), R"("l":[1])");
    EXPECT_EQ(take(blobmsg_format_json_indent(arr, false, 0)), "\"l\": [\n\t1\n]");
    EXPECT_EQ(take(blobmsg_format_json(str, false)), R"("s":"v")");
    EXPECT_EQ(take(blobmsg_format_json_value(str)), R"("v")");
    EXPECT_EQ(take(blobmsg_format_json_value(arr)), "[1]");
    EXPECT_EQ(take(blobmsg_format_json_value_indent(arr, 0)), "[\n\t1\n]");
    EXPECT_EQ(blobmsg_format_json(nullptr, true), nullptr);
}

TEST(Json, CallbackReplacesValues)
{
    Buf buf;
    blobmsg_add_u32(&buf.b, "a", 1);
    blobmsg_add_string(&buf.b, "secret", "hidden-value");
    // Null means the normal output. Other text is inserted as it stands, so the callback has to
    // supply the quotes of a JSON string itself.
    auto cb = [](void *, blob_attr *a) -> const char * {
        return std::string(blobmsg_name(a)) == "secret" ? "\"***\"" : nullptr;
    };
    EXPECT_EQ(take(blobmsg_format_json_with_cb(buf.b.head, true, cb, nullptr, -1)),
              R"({"a":1,"secret":"***"})");
}

// The leaf sits inside 20 tables below the root, so without the cap its line would start with 21
// tabs.
TEST(Json, IndentationCapsAtSixteenTabs)
{
    Buf buf;
    void *cookies[20];
    for (auto &c : cookies)
        c = blobmsg_open_table(&buf.b, "t");
    blobmsg_add_u32(&buf.b, "leaf", 1);
    for (int i = 19; i >= 0; i--)
        blobmsg_close_table(&buf.b, cookies[i]);
    std::string out = fmt(buf.b, 0);
    size_t longest = 0, run = 0;
    for (char ch : out) {
        // Counts consecutive tabs and starts over at any other character.
        run = ch == '\t' ? run + 1 : 0;
        longest = std::max(longest, run);
    }
    EXPECT_EQ(longest, 16u);
    EXPECT_NE(out.find("\"leaf\": 1"), std::string::npos);
    EXPECT_EQ(out.back(), '}');
}

TEST(Json, MalformedMembersAreLeftOut)
{
    Buf buf;
    blobmsg_add_u32(&buf.b, "a", 1);
    // Two bytes are too short for an INT32. The member disappears together with its comma, and the
    // ones after it are still printed.
    blobmsg_add_field(&buf.b, BLOBMSG_TYPE_INT32, "bad", "\x01\x02", 2);
    blobmsg_add_u32(&buf.b, "b", 2);
    EXPECT_EQ(fmt(buf.b), R"({"a":1,"b":2})");
}

TEST(Json, RoundTrip)
{
    // Written exactly as the printer would write it, with six decimals and the tab as an escape,
    // so the compact output can be compared with the input itself.
    const char *text =
        R"({"s":"x\ty","i":-7,"big":4294967296,"d":2.250000,"f":false,"n":null,"o":{"l":[1,[],{}]}})";
    Buf buf;
    ASSERT_TRUE(blobmsg_add_json_from_string(&buf.b, text));
    EXPECT_EQ(fmt(buf.b), text);
    Buf again;
    // Parses the indented form again. The added whitespace must make no difference, so both
    // buffers have to match byte for byte.
    ASSERT_TRUE(blobmsg_add_json_from_string(&again.b, fmt(buf.b, 0).c_str()));
    EXPECT_TRUE(blob_attr_equal(buf.b.head, again.b.head));
}

} // namespace
