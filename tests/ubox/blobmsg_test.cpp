// blob/blobmsg wire layout, buffer reuse, validation and policy parsing.
#include <gtest/gtest.h>

#include "core/ubus_c.h"

#include <cerrno>
#include <cstdint>
#include <string>
#include <vector>

namespace
{

using Bytes = std::vector<uint8_t>;

// Exercises the blob and blobmsg C API against exact bytes and return codes. Most tests fill a
// buffer through the add functions, then compare its raw bytes, walk it with the iterator macros,
// or hand it to a parser that fills a table of attribute pointers. Those pointers refer into the
// parsed memory, so the buffer has to outlive the table and must not grow while the pointers are
// in use. Malformed input is assembled by hand as byte vectors, because the add functions would
// not produce it. Two parameterized suites run one test body over a table of cases.
Bytes bytes_of(const void *p, size_t len)
{
    const auto *b = static_cast<const uint8_t *>(p);
    return Bytes(b, b + len);
}

// Reads the padded length from the attribute's own header, so the header must already be valid. An
// attribute without data yields its 4 header bytes, which is how the root headers are checked.
Bytes attr_bytes(const blob_attr *a)
{
    return bytes_of(a, blob_pad_len(a));
}

// The children of the root, i.e. what was added, without the root header.
Bytes payload(const blob_buf &b)
{
    // The root's length includes the padding after its children, so trailing zero bytes of the
    // last child show up here as well.
    return bytes_of(blob_data(b.head), blob_len(b.head));
}

// Frees the buffer in the destructor because a failing ASSERT returns from the test at once and
// would skip a free at its end. Hand it on by pointer or reference: a copy would hold the same
// pointers, and both destructors would free them.
struct Buf {
    blob_buf b = {};
    Buf() { blob_buf_init(&b, 0); }
    ~Buf() { blob_buf_free(&b); }
};

TEST(Blob, RootHeaders)
{
    blob_buf b = {};
    ASSERT_EQ(blob_buf_init(&b, 0), 0);
    // The last three bytes are a big-endian length that counts the header itself, so an empty root
    // has length 4 and not 0.
    EXPECT_EQ(attr_bytes(b.head), (Bytes{0x00, 0x00, 0x00, 0x04}));
    // Initializing again without a free restarts the message in the same buffer. The root now
    // carries id 2, the table type, but not the 0x80 bit that marks an extended attribute.
    ASSERT_EQ(blobmsg_buf_init(&b), 0);
    EXPECT_EQ(attr_bytes(b.head), (Bytes{0x02, 0x00, 0x00, 0x04}));
    EXPECT_FALSE(blob_is_extended(b.head));
    blob_buf_free(&b);
    EXPECT_EQ(b.buf, nullptr);
    EXPECT_EQ(b.head, nullptr);
    EXPECT_EQ(b.buflen, 0);
    // The free clears the pointers and the length but leaves the grow callback in place, which is
    // what lets the next init allocate again.
    EXPECT_NE(b.grow, nullptr);
    ASSERT_EQ(blob_buf_init(&b, 0), 0);
    blob_buf_free(&b);
}

// One row of the layout table. The callback is a plain function pointer, so its lambda cannot
// capture anything. The expected bytes start after the root header.
struct LayoutCase {
    const char *what;
    void (*add)(blob_buf *);
    Bytes expect;
};

// Byte 0 is 0x80 plus the type, and the next three are the length. For "u32" the name header takes
// 2 length bytes, "ab" and a NUL, 5 bytes padded to 8, so the length is 4 + 8 + 4 = 16. Padding
// after the value is written but not counted: "string" has length 4 + 4 + 3 = 11 and occupies 12
// bytes. The raw blob row has neither the 0x80 bit nor a name header.
const LayoutCase layout_cases[] = {
    {"u32",
     [](blob_buf *b) { blobmsg_add_u32(b, "ab", 0x01020304); },
     {0x85, 0, 0, 0x10, 0, 2, 'a', 'b', 0, 0, 0, 0, 1, 2, 3, 4}},
    {"double",
     [](blob_buf *b) { blobmsg_add_double(b, "d", 1.0); },
     {0x88, 0, 0, 0x10, 0, 1, 'd', 0, 0x3f, 0xf0, 0, 0, 0, 0, 0, 0}},
    {"string",
     [](blob_buf *b) { blobmsg_add_string(b, "s", "hi"); },
     {0x83, 0, 0, 0x0b, 0, 1, 's', 0, 'h', 'i', 0, 0}},
    {"u8",
     [](blob_buf *b) { blobmsg_add_u8(b, "b", 1); },
     {0x87, 0, 0, 0x09, 0, 1, 'b', 0, 1, 0, 0, 0}},
    {"u16",
     [](blob_buf *b) { blobmsg_add_u16(b, "abc", 0x0102); },
     {0x86, 0, 0, 0x0e, 0, 3, 'a', 'b', 'c', 0, 0, 0, 1, 2, 0, 0}},
    {"u64",
     [](blob_buf *b) { blobmsg_add_u64(b, nullptr, 0x0102030405060708ull); },
     {0x84, 0, 0, 0x10, 0, 0, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8}},
    {"null name",
     [](blob_buf *b) { blobmsg_add_field(b, BLOBMSG_TYPE_UNSPEC, nullptr, "", 0); },
     {0x80, 0, 0, 0x08, 0, 0, 0, 0}},
    {"array of unnamed",
     [](blob_buf *b) {
         // The child has length 9 but takes 12 bytes in its parent, so the array's length is 4 + 4
         // + 12 = 20, or 0x14.
         void *c = blobmsg_open_array(b, "l");
         blobmsg_add_u8(b, nullptr, 1);
         blobmsg_close_array(b, c);
     },
     {0x81, 0, 0, 0x14, 0, 1, 'l', 0, 0x87, 0, 0, 9, 0, 0, 0, 0, 1, 0, 0, 0}},
    {"empty table",
     [](blob_buf *b) {
         // Closing straight after opening leaves header and name, 4 + 4 = 8 bytes.
         void *c = blobmsg_open_table(b, "t");
         blobmsg_close_table(b, c);
     },
     {0x82, 0, 0, 0x08, 0, 1, 't', 0}},
    {"raw blob",
     [](blob_buf *b) { blob_put_u32(b, 3, 0xdeadbeef); },
     {0x03, 0, 0, 0x08, 0xde, 0xad, 0xbe, 0xef}},
};

class Layout : public ::testing::TestWithParam<LayoutCase>
{
};

TEST_P(Layout, ExactBytes)
{
    Buf buf;
    GetParam().add(&buf.b);
    EXPECT_EQ(payload(buf.b), GetParam().expect) << GetParam().what;
    // The root's own length has to agree with the bytes found: 4 for its header plus the padded
    // children.
    EXPECT_EQ(blob_raw_len(buf.b.head), 4 + GetParam().expect.size());
}

INSTANTIATE_TEST_SUITE_P(Blobmsg, Layout, ::testing::ValuesIn(layout_cases));

// Builds outer{name, list[0, 1, 2, {deep}]} followed by "after", then reads it back one level at a
// time.
TEST(Blobmsg, NestedTablesAndArraysReadBack)
{
    Buf buf;
    blob_buf *b = &buf.b;
    void *outer = blobmsg_open_table(b, "outer");
    ASSERT_NE(outer, nullptr);
    blobmsg_add_string(b, "name", "x");
    void *list = blobmsg_open_array(b, "list");
    ASSERT_NE(list, nullptr);
    for (uint32_t i = 0; i < 3; i++)
        blobmsg_add_u32(b, nullptr, i);
    void *inner = blobmsg_open_table(b, nullptr);
    blobmsg_add_u8(b, "deep", 1);
    // Containers close in the reverse order of opening. Each close takes the cookie of its own
    // open and makes the parent current again, so "after" lands beside "outer" and not inside it.
    blobmsg_close_table(b, inner);
    blobmsg_close_array(b, list);
    blobmsg_close_table(b, outer);
    blobmsg_add_u32(b, "after", 9);

    std::vector<std::string> top;
    blob_attr *cur, *o = nullptr;
    size_t rem;
    // The macro sets rem itself and counts it down. It visits direct children and does not
    // descend, so "name" and "list" do not appear in top.
    blobmsg_for_each_attr(cur, b->head, rem)
    {
        top.push_back(blobmsg_name(cur));
        if (top.back() == "outer")
            o = cur;
    }
    EXPECT_EQ(top, (std::vector<std::string>{"outer", "after"}));
    // A fatal check, since the lines below dereference o.
    ASSERT_NE(o, nullptr);
    EXPECT_EQ(blobmsg_type(o), BLOBMSG_TYPE_TABLE);
    EXPECT_TRUE(blobmsg_check_attr_list(o, BLOBMSG_TYPE_UNSPEC));

    blob_attr *l = nullptr;
    blobmsg_for_each_attr(cur, o, rem)
    {
        if (std::string(blobmsg_name(cur)) == "list")
            l = cur;
    }
    ASSERT_NE(l, nullptr);
    // The result is the element count when the types fit, and -1 otherwise. UNSPEC accepts the mix
    // of three integers and a table, while INT32 fails on the table.
    EXPECT_EQ(blobmsg_check_array(l, BLOBMSG_TYPE_UNSPEC), 4);
    EXPECT_EQ(blobmsg_check_array(l, BLOBMSG_TYPE_INT32), -1);
    std::vector<int> types;
    blobmsg_for_each_attr(cur, l, rem)
    {
        EXPECT_TRUE(blob_is_extended(cur));
        EXPECT_STREQ(blobmsg_name(cur), "");
        types.push_back(blobmsg_type(cur));
    }
    // 5 is the INT32 type and 2 the table type, the same numbers as in the header bytes 0x85 and
    // 0x82.
    EXPECT_EQ(types, (std::vector<int>{5, 5, 5, 2}));
    // The whole container counts its children's padded lengths.
    EXPECT_EQ(blob_pad_len(o), blob_raw_len(o));
}

// Callers treat a null cookie as a failed open. The cookie stands for a position in the buffer,
// and the first open happens while the root is at offset 0, so a bare offset would look like a
// failure here.
TEST(Blobmsg, CookiesAreNeverNull)
{
    Buf buf;
    void *c = blobmsg_open_table(&buf.b, "");
    EXPECT_NE(c, nullptr);
    blobmsg_close_table(&buf.b, c);
    c = blob_nest_start(&buf.b, 1);
    EXPECT_NE(c, nullptr);
    blob_nest_end(&buf.b, c);
}

TEST(Blobmsg, BufferGrowsIn256StepsAndReuseLeavesNoStaleBytes)
{
    blob_buf b = {};
    blob_buf_init(&b, 0);
    std::string longname(300, 'n');
    // Needs 4 for the root, 4 for the header, 304 for the padded name and 1001 for the value, 1313
    // bytes in all. The smallest multiple of 256 that holds this is 1536.
    blobmsg_add_string(&b, longname.c_str(), std::string(1000, 'v').c_str());
    EXPECT_EQ(b.buflen % 256, 0);
    EXPECT_GE(b.buflen, 1300);
    // Kept to prove that the second init neither moves nor shrinks the allocation.
    void *mem = b.buf;
    int len = b.buflen;

    // Reinit reuses the memory; a short name must still get zero padding.
    blob_buf_init(&b, 0);
    EXPECT_EQ(b.buf, mem);
    EXPECT_EQ(b.buflen, len);
    // The old name put 'n' in the bytes that now hold the NUL and the three padding bytes after
    // "ab". They come out as zero only if the add clears its padding.
    blobmsg_add_u32(&b, "ab", 0x01020304);
    EXPECT_EQ(payload(b), (Bytes{0x85, 0, 0, 0x10, 0, 2, 'a', 'b', 0, 0, 0, 0, 1, 2, 3, 4}));
    blob_buf_free(&b);
}

// The source of the copy lies inside the buffer being appended to, so growth during the call can
// move the very bytes being copied. One record takes 4 + 4 + 201 = 209 bytes, padded to 212, and
// nine of them come to 1908, so the buffer has to grow several times.
TEST(Blobmsg, AddBlobFromSameBufferSurvivesGrowth)
{
    Buf buf;
    blobmsg_add_string(&buf.b, "s", std::string(200, 'x').c_str());
    blob_attr *first = static_cast<blob_attr *>(blob_data(buf.b.head));
    for (int i = 0; i < 8; i++) {
        // Fetched again on every pass, because the previous add may have moved the buffer and left
        // the old pointer dangling.
        first = static_cast<blob_attr *>(blob_data(buf.b.head));
        ASSERT_EQ(blobmsg_add_blob(&buf.b, first), 0);
    }
    blob_attr *cur;
    size_t rem;
    int n = 0;
    blobmsg_for_each_attr(cur, buf.b.head, rem)
    {
        EXPECT_EQ(std::string(blobmsg_get_string(cur)), std::string(200, 'x'));
        EXPECT_STREQ(blobmsg_name(cur), "s");
        n++;
    }
    // The original plus eight copies.
    EXPECT_EQ(n, 9);
}

TEST(Blobmsg, PrintfAndStringBuffer)
{
    Buf buf;
    // Returns the text length without the NUL, as printf does: "id-42" is 5.
    EXPECT_EQ(blobmsg_printf(&buf.b, "p", "%s-%d", "id", 42), 5);
    char *s = static_cast<char *>(blobmsg_alloc_string_buffer(&buf.b, "sb", 4));
    ASSERT_NE(s, nullptr);
    // Growing the reservation may move the buffer, so the pointer from the first call must be
    // replaced by this result before writing.
    s = static_cast<char *>(blobmsg_realloc_string_buffer(&buf.b, 64));
    ASSERT_NE(s, nullptr);
    snprintf(s, 64, "%s", "grown-string");
    // Commits the reserved string with the length of the text written. The attribute shrinks from
    // 64 reserved bytes to 12 characters plus NUL, which the length check below confirms.
    blobmsg_add_string_buffer(&buf.b);
    // A further attribute shows that the next add starts right behind the shortened string. If it
    // did not, the parse below would not find "z".
    blobmsg_add_u8(&buf.b, "z", 1);

    static const blobmsg_policy pol[] = {
        {"p", BLOBMSG_TYPE_STRING}, {"sb", BLOBMSG_TYPE_STRING}, {"z", BLOBMSG_TYPE_BOOL}};
    blob_attr *tb[3];
    ASSERT_EQ(blobmsg_parse(pol, 3, tb, blob_data(buf.b.head), blob_len(buf.b.head)), 0);
    ASSERT_TRUE(tb[0] && tb[1] && tb[2]);
    EXPECT_STREQ(blobmsg_get_string(tb[0]), "id-42");
    EXPECT_STREQ(blobmsg_get_string(tb[1]), "grown-string");
    EXPECT_EQ(blobmsg_data_len(tb[1]), strlen("grown-string") + 1);
    EXPECT_TRUE(blobmsg_get_bool(tb[2]));
}

// Stores negative numbers as raw bit patterns in each integer width and reads them back both ways.
TEST(Blobmsg, GettersAndCasts)
{
    Buf buf;
    blobmsg_add_u8(&buf.b, "i8", 0xff);
    blobmsg_add_u16(&buf.b, "i16", 0xfffe);
    blobmsg_add_u32(&buf.b, "i32", 0xfffffffd);
    blobmsg_add_u64(&buf.b, "i64", 0xfffffffffffffffcull);
    blobmsg_add_double(&buf.b, "d", -2.5);
    blobmsg_add_string(&buf.b, "s", "x");
    // CAST_INT64 lets an integer of any of these widths fill the slot, and UNSPEC puts no
    // condition on the type. Slot i of the table belongs to entry i of the policy.
    static const blobmsg_policy pol[] = {{"i8", BLOBMSG_CAST_INT64},  {"i16", BLOBMSG_CAST_INT64},
                                         {"i32", BLOBMSG_CAST_INT64}, {"i64", BLOBMSG_CAST_INT64},
                                         {"d", BLOBMSG_TYPE_DOUBLE},  {"s", BLOBMSG_TYPE_UNSPEC}};
    blob_attr *tb[6];
    ASSERT_EQ(blobmsg_parse(pol, 6, tb, blob_data(buf.b.head), blob_len(buf.b.head)), 0);
    for (blob_attr *a : tb)
        ASSERT_NE(a, nullptr);
    // The unsigned cast zero-extends and the signed cast extends the sign from the stored width:
    // the byte 0xff gives 255 one way and -1 the other.
    EXPECT_EQ(blobmsg_cast_u64(tb[0]), 0xffu);
    EXPECT_EQ(blobmsg_cast_s64(tb[0]), -1);
    EXPECT_EQ(blobmsg_cast_u64(tb[1]), 0xfffeu);
    EXPECT_EQ(blobmsg_cast_s64(tb[1]), -2);
    EXPECT_EQ(blobmsg_cast_u64(tb[2]), 0xfffffffdu);
    EXPECT_EQ(blobmsg_cast_s64(tb[2]), -3);
    EXPECT_EQ(blobmsg_cast_s64(tb[3]), -4);
    EXPECT_EQ(blobmsg_get_u64(tb[3]), 0xfffffffffffffffcull);
    EXPECT_EQ(blobmsg_get_double(tb[4]), -2.5);
    // A string has no integer value, so the cast falls back to 0.
    EXPECT_EQ(blobmsg_cast_u64(tb[5]), 0u);
    // The getters accept null, so a slot the parser left empty can be read without a check first.
    EXPECT_EQ(blobmsg_get_string(nullptr), nullptr);
    EXPECT_EQ(blobmsg_data(nullptr), nullptr);
    EXPECT_EQ(blobmsg_data_len(nullptr), 0u);
}

// Indexes both parse_policy and the result table, so its order has to match the policy rows below.
enum { P_A, P_B, P_FLAG, P_N, P_DUP_STR, P_NONAME, P_MAX };
// Two rows share the name "a" but differ in type, so a message holding both an integer and a
// string "a" fills both slots. The row with a null name stays unmatched in a parse by name.
const blobmsg_policy parse_policy[P_MAX] = {
    {"a", BLOBMSG_TYPE_INT32}, {"b", BLOBMSG_TYPE_STRING}, {"flag", BLOBMSG_TYPE_BOOL},
    {"n", BLOBMSG_CAST_INT64}, {"a", BLOBMSG_TYPE_STRING}, {nullptr, BLOBMSG_TYPE_UNSPEC},
};

TEST(BlobmsgParse, TypesDuplicatesUnnamedAndUnknown)
{
    Buf buf;
    blob_buf *b = &buf.b;
    blob_put_u32(b, 1, 7);              // not extended: skipped
    blobmsg_add_string(b, "a", "five"); // wrong type for P_A, right for P_DUP_STR
    blobmsg_add_u32(b, "a", 1);         // first INT32 "a" wins
    blobmsg_add_u32(b, "a", 2);
    blobmsg_add_u32(b, "flag", 1);      // INT32 does not satisfy BOOL
    blobmsg_add_u8(b, "n", 1);          // CAST_INT64 takes booleans too
    blobmsg_add_string(b, "B", "case"); // names are case-sensitive
    blobmsg_add_string(b, "unknown", "x");
    blob_attr *tb[P_MAX];
    // Fills the table with garbage so that the null checks below prove the parser cleared the
    // slots, not that they happened to be empty.
    memset(tb, 0xa5, sizeof(tb));
    // Wrong types, unknown names and plain blobs are passed over without an error, so the result
    // is still 0.
    ASSERT_EQ(blobmsg_parse(parse_policy, P_MAX, tb, blob_data(b->head), blob_len(b->head)), 0);
    ASSERT_NE(tb[P_A], nullptr);
    EXPECT_EQ(blobmsg_get_u32(tb[P_A]), 1u);
    EXPECT_EQ(tb[P_B], nullptr);
    EXPECT_EQ(tb[P_FLAG], nullptr);
    ASSERT_NE(tb[P_N], nullptr);
    EXPECT_EQ(blobmsg_cast_s64(tb[P_N]), 1);
    ASSERT_NE(tb[P_DUP_STR], nullptr);
    EXPECT_STREQ(blobmsg_get_string(tb[P_DUP_STR]), "five");
    EXPECT_EQ(tb[P_NONAME], nullptr);
}

// An empty message is an error for the parser by name, yet the table is cleared first, so a caller
// that ignores the result finds null and not stale pointers.
TEST(BlobmsgParse, EmptyOrNullIsEinvalAndZeroesTable)
{
    Buf buf;
    blob_attr *tb[P_MAX];
    memset(tb, 0xa5, sizeof(tb));
    EXPECT_EQ(blobmsg_parse(parse_policy, P_MAX, tb, blob_data(buf.b.head), 0), -EINVAL);
    for (blob_attr *a : tb)
        EXPECT_EQ(a, nullptr);
    EXPECT_EQ(blobmsg_parse(parse_policy, P_MAX, tb, nullptr, 16), -22);
    EXPECT_EQ(blobmsg_parse_attr(parse_policy, P_MAX, tb, nullptr), -22);
}

// Builds: a valid "a", then one malformed attribute, then a valid "b".
struct MalformedCase {
    const char *what;
    Bytes bad;
};

// Encodes an extended attribute by hand. len_adjust changes the length written in the header but
// not the bytes produced, which makes an attribute that lies about its size.
Bytes named(uint8_t type, const char *name, Bytes value, int len_adjust = 0)
{
    size_t namelen = strlen(name);
    // Rounds length field, name and NUL up to a multiple of 4: for "x" it is (2 + 1 + 1 + 3) & ~3
    // = 4.
    size_t hdr = (2 + namelen + 1 + 3) & ~size_t(3);
    // Starting from zeros supplies the NUL after the name and the padding.
    Bytes out(4 + hdr, 0);
    out[4] = uint8_t(namelen >> 8);
    out[5] = uint8_t(namelen);
    memcpy(&out[6], name, namelen);
    out.insert(out.end(), value.begin(), value.end());
    // Taken before the padding loop, since the length must not count trailing padding. The row
    // with 64 has 4 + 4 + 4 = 12 real bytes and claims 76.
    size_t raw = out.size() + size_t(len_adjust);
    out[0] = uint8_t(0x80 | type);
    out[1] = uint8_t(raw >> 16);
    out[2] = uint8_t(raw >> 8);
    out[3] = uint8_t(raw);
    while (out.size() % 4)
        out.push_back(0);
    return out;
}

// Each row breaks one rule: value size, string termination, known type, or a length that fits. In
// the last row the 4 header bytes, 2 length bytes and "xy" use up all 8 bytes, which leaves no
// room for the NUL.
const MalformedCase malformed_cases[] = {
    {"int32 of 3 bytes", named(BLOBMSG_TYPE_INT32, "x", {1, 2, 3})},
    {"int8 of 2 bytes", named(BLOBMSG_TYPE_INT8, "x", {1, 2, 0, 0})},
    {"int16 of 4 bytes", named(BLOBMSG_TYPE_INT16, "x", {1, 2, 3, 4})},
    {"int64 of 4 bytes", named(BLOBMSG_TYPE_INT64, "x", {1, 2, 3, 4})},
    {"double of 4 bytes", named(BLOBMSG_TYPE_DOUBLE, "x", {1, 2, 3, 4})},
    {"string without NUL", named(BLOBMSG_TYPE_STRING, "x", {'a', 'b', 'c', 'd'})},
    {"empty string payload", named(BLOBMSG_TYPE_STRING, "x", {})},
    {"type 9", named(9, "x", {0})},
    {"length beyond the buffer", named(BLOBMSG_TYPE_INT32, "x", {0, 0, 0, 1}, 64)},
    {"length below the header", {0x85, 0, 0, 2, 0, 0, 0, 0}},
    {"name header longer than attribute", {0x85, 0, 0, 8, 0, 40, 'x', 0}},
    {"name without NUL", {0x80, 0, 0, 8, 0, 2, 'x', 'y'}},
};

class Malformed : public ::testing::TestWithParam<MalformedCase>
{
};

TEST_P(Malformed, ParseStopsWithMinusOneKeepingEarlierEntries)
{
    Buf buf;
    blobmsg_add_u32(&buf.b, "a", 5);
    Bytes msg = payload(buf.b);
    const Bytes &bad = GetParam().bad;
    msg.insert(msg.end(), bad.begin(), bad.end());
    // A valid "b" behind the bad attribute: its slot staying null shows that parsing stopped and
    // did not skip ahead.
    Bytes tail = named(BLOBMSG_TYPE_STRING, "b", {'o', 'k', 0});
    msg.insert(msg.end(), tail.begin(), tail.end());

    blob_attr *tb[P_MAX];
    EXPECT_EQ(blobmsg_parse(parse_policy, P_MAX, tb, msg.data(), unsigned(msg.size())), -1)
        << GetParam().what;
    // The error does not undo earlier work, so a caller has to test the return value and not just
    // the slots.
    EXPECT_NE(tb[P_A], nullptr);
    EXPECT_EQ(tb[P_B], nullptr);
    EXPECT_EQ(blobmsg_parse_array(parse_policy, P_MAX, tb, msg.data(), unsigned(msg.size())), -1);
    auto *bad_attr = reinterpret_cast<blob_attr *>(msg.data() + 16);
    EXPECT_FALSE(blobmsg_check_attr_len(bad_attr, false, msg.size() - 16));
}

INSTANTIATE_TEST_SUITE_P(BlobmsgParse, Malformed, ::testing::ValuesIn(malformed_cases));

TEST(BlobmsgParse, CheckAttrNameRules)
{
    Buf buf;
    blobmsg_add_u32(&buf.b, "", 1);
    blobmsg_add_u32(&buf.b, "x", 1);
    blob_put_u32(&buf.b, 1, 1);
    blob_attr *cur;
    size_t rem;
    std::vector<std::pair<bool, bool>> got;
    // The flag says whether a name is required. Without it all three attributes pass. With it the
    // empty name fails, and so does the plain blob, which has no name at all.
    blob_for_each_attr(cur, buf.b.head, rem)
        got.emplace_back(blobmsg_check_attr(cur, false), blobmsg_check_attr(cur, true));
    EXPECT_EQ(got,
              (std::vector<std::pair<bool, bool>>{{true, false}, {true, true}, {true, false}}));
}

// Policy entries are used up in order, and an element that does not fit the current entry is
// dropped while the entry waits. "s0" is not an INT32 and is skipped, 1 fills slot 0, "s2" fills
// slot 1, and the boolean fills the untyped slot 2.
TEST(BlobmsgParse, ArrayIsPositionalAndSkipsMismatches)
{
    Buf buf;
    void *c = blobmsg_open_array(&buf.b, "l");
    blobmsg_add_string(&buf.b, nullptr, "s0");
    blobmsg_add_u32(&buf.b, nullptr, 1);
    blobmsg_add_string(&buf.b, nullptr, "s2");
    blobmsg_add_u8(&buf.b, nullptr, 1);
    blobmsg_close_array(&buf.b, c);
    auto *arr = static_cast<blob_attr *>(blob_data(buf.b.head));
    static const blobmsg_policy pol[] = {{nullptr, BLOBMSG_TYPE_INT32},
                                         {nullptr, BLOBMSG_TYPE_STRING},
                                         {nullptr, BLOBMSG_TYPE_UNSPEC}};
    blob_attr *tb[3];
    ASSERT_EQ(blobmsg_parse_array(pol, 3, tb, blobmsg_data(arr), unsigned(blobmsg_data_len(arr))),
              0);
    ASSERT_TRUE(tb[0] && tb[1] && tb[2]);
    EXPECT_EQ(blobmsg_get_u32(tb[0]), 1u);
    EXPECT_STREQ(blobmsg_get_string(tb[1]), "s2");
    EXPECT_EQ(blobmsg_type(tb[2]), BLOBMSG_TYPE_BOOL);
    // Unlike the parser by name, an empty array is a success, and it still clears the table.
    EXPECT_EQ(blobmsg_parse_array(pol, 3, tb, blobmsg_data(arr), 0), 0);
    EXPECT_EQ(tb[0], nullptr);
}

TEST(Blob, IteratorsStopAtHostileLengths)
{
    // A container claiming 1000 bytes around a child claiming 0x00ffffff.
    alignas(4) uint8_t raw[16] = {0x01, 0, 0x03, 0xe8, 0x02, 0xff, 0xff, 0xff};
    auto *a = reinterpret_cast<blob_attr *>(raw);
    blob_attr *cur;
    size_t rem;
    int n = 0;
    // The buffer size is passed in because the 1000 in the header cannot be relied on. Nothing
    // that fits in 16 bytes is found, so the body does not run.
    blob_for_each_attr_len(cur, a, sizeof(raw), rem) n++;
    EXPECT_EQ(n, 0);
    // Starts directly at the child: 12 bytes remain while its header claims 16777215.
    rem = sizeof(raw) - 4;
    __blob_for_each_attr(cur, raw + 4, rem) n++;
    EXPECT_EQ(n, 0);
    // An attribute with a length below its own header ends iteration too.
    uint8_t zero[8] = {0x01, 0, 0, 0x08, 0, 0, 0, 0};
    // The outer header is valid here, but the child has length 0. Stepping by that length would
    // never advance, so the iterator has to end.
    blob_for_each_attr(cur, reinterpret_cast<blob_attr *>(zero), rem) n++;
    EXPECT_EQ(n, 0);
}

TEST(Blob, ParseMemdupEqualAndTypeChecks)
{
    Buf buf;
    void *c = blob_nest_start(&buf.b, 1);
    blob_put_u32(&buf.b, 2, 10);
    blob_put_string(&buf.b, 3, "hi");
    // The slot keeps the later value, 11, whereas blobmsg_parse keeps the first match.
    blob_put_u32(&buf.b, 2, 11); // later duplicate overwrites
    blob_put_u8(&buf.b, 9, 1);   // id beyond max: ignored
    blob_nest_end(&buf.b, c);
    auto *nest = static_cast<blob_attr *>(blob_data(buf.b.head));

    // Indexed by attribute id, so the two empty entries stand for ids 0 and 1.
    static const blob_attr_info info[4] = {{}, {}, {BLOB_ATTR_INT32}, {BLOB_ATTR_STRING}};
    blob_attr *tb[4];
    // Counts filled slots, not attributes seen: id 2 occurs twice and counts once.
    EXPECT_EQ(blob_parse(nest, tb, info, 4), 2);
    ASSERT_TRUE(tb[2] && tb[3]);
    EXPECT_EQ(blob_get_u32(tb[2]), 11u);
    EXPECT_STREQ(blob_get_string(tb[3]), "hi");
    // 12 bytes cover the nest header and the first 8-byte child, so one attribute is found. 3
    // bytes cannot even hold a header.
    EXPECT_EQ(blob_parse_untrusted(nest, 12, tb, info, 4), 1);
    EXPECT_EQ(blob_parse_untrusted(nest, 3, tb, info, 4), 0);

    blob_attr *copy = blob_memdup(nest);
    ASSERT_NE(copy, nullptr);
    EXPECT_TRUE(blob_attr_equal(copy, nest));
    // The last byte is padding after the one-byte value, so the comparison covers the padded bytes
    // too.
    reinterpret_cast<uint8_t *>(copy)[blob_pad_len(copy) - 1] ^= 1;
    EXPECT_FALSE(blob_attr_equal(copy, nest));
    EXPECT_TRUE(blob_attr_equal(nullptr, nullptr));
    EXPECT_FALSE(blob_attr_equal(copy, nullptr));
    // The duplicate is a heap block of its own that the caller releases.
    free(copy);

    struct TypeCase {
        int type;
        Bytes data;
        bool ok;
    };
    // Integers need their exact size, and a double needs at least 8 bytes, so 12 pass and 7 do
    // not. A string must end in NUL, which rules out an empty one, while binary data may be empty.
    const TypeCase cases[] = {
        {BLOB_ATTR_INT8, {1}, true},         {BLOB_ATTR_INT8, {1, 2}, false},
        {BLOB_ATTR_INT16, {1, 2}, true},     {BLOB_ATTR_INT32, {1, 2, 3}, false},
        {BLOB_ATTR_INT64, Bytes(8), true},   {BLOB_ATTR_DOUBLE, Bytes(12), true},
        {BLOB_ATTR_DOUBLE, Bytes(7), false}, {BLOB_ATTR_STRING, {'a', 0}, true},
        {BLOB_ATTR_STRING, {'a'}, false},    {BLOB_ATTR_STRING, {}, false},
        {BLOB_ATTR_BINARY, {}, true},
    };
    for (const auto &tc : cases)
        EXPECT_EQ(blob_check_type(tc.data.data(), unsigned(tc.data.size()), tc.type), tc.ok)
            << tc.type << "/" << tc.data.size();
}

} // namespace
