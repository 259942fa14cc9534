// gtest first: libubox's utils.h defines __constructor, which cxxabi.h uses.
#include "mesh_support.h"

#include "mesh/backhaul_config.h"

#include <cstring>
#include <string>
#include <vector>

#include "mesh/node_list.h"

using korvex_test::ScopedRunner;
using mesh_test::CleanNodes;

namespace
{

// Exercises the backhaul configuration codec in both directions. A block is one count byte
// followed by elements of the form type,length#value. The encoder gathers its values from a
// BackhaulConfig, from the mesh node list (the label) and from a shell command (the channel), and
// the decoder writes a block back into a BackhaulConfig. CodecTest supplies the canned channel
// answer that encoding needs, while the CodecDecode tests feed raw bytes and need no fixture.
// worked_block() is the 60-byte reference shared by both directions.
constexpr const char *CHAN_CMD = "/sbin/chanvoy.sh get_chan_5g";
const uint8_t CAND[6] = {0x02, 0x11, 0x22, 0xaa, 0xbb, 0xcc};

// Leaves channel and locate zeroed: the tests expect the encoder to fill channel from its query
// and to take the label from the node list. snprintf cuts an oversized string and still terminates
// it, so a lost terminator has to be made by hand.
BackhaulConfig make_config(const std::string &ssid, const std::string &key)
{
    BackhaulConfig c{};
    c.ipaddr[0] = 192;
    c.ipaddr[1] = 168;
    c.ipaddr[2] = 1;
    c.ipaddr[3] = 1;
    std::snprintf(c.ssid_bh, sizeof(c.ssid_bh), "%s", ssid.c_str());
    std::snprintf(c.pswd_bh, sizeof(c.pswd_bh), "%s", key.c_str());
    std::snprintf(c.mgmt_bh, sizeof(c.mgmt_bh), "%s", "psk2");
    return c;
}

void append(std::vector<uint8_t> &v, const std::string &s)
{
    v.insert(v.end(), s.begin(), s.end());
}

// The sizes add up as 1 count byte + 8 address + 10 SSID + 17 key + 8 key management + 11 label +
// 5 channel = 60. Other tests derive their lengths from this sum, so changing a string here
// changes them too.
std::vector<uint8_t> worked_block()
{
    std::vector<uint8_t> v{0x06};
    append(v, "1,4#");
    // The address and the channel travel as raw bytes, not as decimal text.
    v.insert(v.end(), {0xC0, 0xA8, 0x01, 0x01});
    append(v, "2,6#MeshBH");
    append(v, "3,12#not-a-secret");
    append(v, "4,4#psk2");
    append(v, "5,7#default");
    append(v, "6,1#");
    v.push_back(36);
    return v;
}

struct CodecTest : testing::Test {
    CleanNodes clean;
    ScopedRunner run;
    // The command answers with text and a newline, which has to end up as the single value byte
    // 36.
    void SetUp() override { run->answers[CHAN_CMD] = "36\n"; }
};

TEST_F(CodecTest, WorkedExampleEncodes)
{
    // The label of the type 5 element comes from this node entry, looked up by the candidate's
    // MAC.
    korvex_mesh_node_add(CAND, nullptr, "default", MESH_NODE_TEMP);
    BackhaulConfig c = make_config("MeshBH", "not-a-secret");
    uint8_t out[117];
    // Filled with non-zero bytes first, so that the later loop proves the encoder itself cleared
    // the 57 bytes after the block.
    std::memset(out, 0xEE, sizeof(out));
    testing::internal::CaptureStdout();
    int n = korvex_config_encode(CAND, out, sizeof(out), &c);
    std::string trace = testing::internal::GetCapturedStdout();
    ASSERT_EQ(n, 60);
    auto want = worked_block();
    ASSERT_EQ(want.size(), 60u);
    EXPECT_EQ(korvex_test::hex(out, 60), korvex_test::hex(want.data(), 60));
    for (size_t i = 60; i < sizeof(out); i++)
        ASSERT_EQ(out[i], 0) << i;
    // Encoding also changes its input: the queried channel is stored in the config.
    EXPECT_EQ(c.channel, 36);
    EXPECT_EQ(trace, "korvex_config_encode: block of 60 bytes, 6 elements\n");
}

TEST_F(CodecTest, WorkedExampleDecodes)
{
    auto block = worked_block();
    // Larger than the block on purpose, because a value may not reach the last byte of the buffer.
    uint8_t buf[128] = {};
    std::memcpy(buf, block.data(), block.size());
    BackhaulConfig c{};
    ASSERT_EQ(korvex_config_decode(buf, sizeof(buf), &c), 60);
    const uint8_t ip[4] = {192, 168, 1, 1};
    EXPECT_EQ(std::memcmp(c.ipaddr, ip, 4), 0);
    EXPECT_STREQ(c.ssid_bh, "MeshBH");
    EXPECT_STREQ(c.pswd_bh, "not-a-secret");
    EXPECT_STREQ(c.mgmt_bh, "psk2");
    EXPECT_STREQ(c.locate, "default");
    EXPECT_EQ(c.channel, 36);
}

// Adds no node, so it depends on no earlier test having left this MAC on the list.
TEST_F(CodecTest, CandidateOffTheListHasNoLabel)
{
    BackhaulConfig c = make_config("MeshBH", "not-a-secret");
    uint8_t out[117];
    testing::internal::CaptureStdout();
    int n = korvex_config_encode(CAND, out, sizeof(out), &c);
    testing::internal::GetCapturedStdout();
    // The whole label element, "5,7#default" with 11 bytes, is absent, and the count byte drops to
    // 5 with it.
    ASSERT_EQ(n, 60 - 11);
    EXPECT_EQ(out[0], 5);
    std::string s(reinterpret_cast<char *>(out), n);
    EXPECT_EQ(s.find("5,"), std::string::npos);
}

// A listed node without a label still gets a type 5 element, unlike an unlisted one. "5,0#" takes
// 4 bytes instead of 11, hence 60 - 7 = 53.
TEST_F(CodecTest, SuiteNodeSendsEmptyLabel)
{
    korvex_mesh_node_add(CAND, nullptr, nullptr, MESH_NODE_SUITE);
    BackhaulConfig c = make_config("MeshBH", "not-a-secret");
    uint8_t out[117];
    testing::internal::CaptureStdout();
    int n = korvex_config_encode(CAND, out, sizeof(out), &c);
    testing::internal::GetCapturedStdout();
    ASSERT_EQ(n, 60 - 7);
    EXPECT_EQ(out[0], 6);
    std::string s(reinterpret_cast<char *>(out), n);
    EXPECT_NE(s.find("5,0#6,1#"), std::string::npos);
    BackhaulConfig d{};
    uint8_t buf[128] = {};
    std::memcpy(buf, out, n);
    ASSERT_EQ(korvex_config_decode(buf, sizeof(buf), &d), n);
    EXPECT_STREQ(d.locate, "");
}

TEST_F(CodecTest, FailedChannelQuerySends255)
{
    // An empty answer stands for a failed query. It does not fail the encoding: 255 is sent as the
    // channel.
    run->answers[CHAN_CMD] = "";
    BackhaulConfig c = make_config("MeshBH", "not-a-secret");
    uint8_t out[117];
    testing::internal::CaptureStdout();
    int n = korvex_config_encode(CAND, out, sizeof(out), &c);
    testing::internal::GetCapturedStdout();
    ASSERT_GT(n, 0);
    EXPECT_EQ(c.channel, 255);
    EXPECT_EQ(out[n - 1], 255);
}

// Fills the block to its last byte: 1 + 8 + 25 + 35 + 8 + 35 + 5 = 117. That is the most PKCS#1
// v1.5 padding leaves in a 128-byte RSA block, 128 - 11.
TEST_F(CodecTest, RoomRule117)
{
    std::string label30(30, 'L');
    korvex_mesh_node_add(CAND, nullptr, label30.c_str(), MESH_NODE_TEMP);
    BackhaulConfig c = make_config(std::string(20, 'S'), std::string(30, 'k'));
    uint8_t out[117];
    testing::internal::CaptureStdout();
    int n = korvex_config_encode(CAND, out, sizeof(out), &c);
    testing::internal::GetCapturedStdout();
    ASSERT_EQ(n, 117);
    EXPECT_EQ(out[0], 6);

    // Decodes from the 128-byte buffer of decryption, not from exactly 117.
    uint8_t buf[128] = {};
    std::memcpy(buf, out, 117);
    BackhaulConfig d{};
    EXPECT_EQ(korvex_config_decode(buf, sizeof(buf), &d), 117);
    EXPECT_EQ(std::string(d.locate), label30);
    EXPECT_EQ(d.channel, 36);
    BackhaulConfig e{};
    // With a length of exactly 117 the channel byte is the last one, which the decoder refuses.
    // Whoever decodes must therefore pass the larger padded buffer.
    EXPECT_EQ(korvex_config_decode(out, 117, &e), -1);
}

// One label byte more than the fullest block. Types 1 to 5 take 113 bytes, and the 5 of the
// channel element would make 118.
TEST_F(CodecTest, Label31FailsAtChannel)
{
    korvex_mesh_node_add(CAND, nullptr, std::string(31, 'L').c_str(), MESH_NODE_TEMP);
    BackhaulConfig c = make_config(std::string(20, 'S'), std::string(30, 'k'));
    uint8_t out[117];
    EXPECT_EQ(korvex_config_encode(CAND, out, sizeof(out), &c), -1);
    EXPECT_EQ(out[0], 5) << "types 1 to 5 were written";
    EXPECT_EQ(run->count(CHAN_CMD), 1u) << "the failure comes at type 6";
}

// 1 + 8 + 37 + 68 = 114 bytes are used after the key, so the 8 bytes of "4,4#psk2" no longer fit.
// The count byte shows how far the encoder came.
TEST_F(CodecTest, LongestSsidAndKeyFailAtKeyManagement)
{
    BackhaulConfig c = make_config(std::string(32, 'S'), std::string(63, 'k'));
    uint8_t out[117];
    EXPECT_EQ(korvex_config_encode(CAND, out, sizeof(out), &c), -1);
    EXPECT_EQ(out[0], 3);
}

TEST_F(CodecTest, EncoderArgumentsAndLostTerminator)
{
    BackhaulConfig c = make_config("MeshBH", "not-a-secret");
    uint8_t out[117];
    EXPECT_EQ(korvex_config_encode(nullptr, out, sizeof(out), &c), -1);
    EXPECT_EQ(korvex_config_encode(CAND, nullptr, sizeof(out), &c), -1);
    EXPECT_EQ(korvex_config_encode(CAND, out, 0, &c), -1);
    EXPECT_EQ(korvex_config_encode(CAND, out, sizeof(out), nullptr), -1);
    // Overwrites the terminator as well, so the encoder has to notice that the field holds no end.
    std::memset(c.mgmt_bh, 'x', sizeof(c.mgmt_bh));
    EXPECT_EQ(korvex_config_encode(CAND, out, sizeof(out), &c), -1);
    // A buffer too small for the first header.
    BackhaulConfig d = make_config("a", "b");
    EXPECT_EQ(korvex_config_encode(CAND, out, 5, &d), -1);
}

// One row of the decoder table; result is the number of bytes used, or -1.
struct Malformed {
    const char *name;
    std::vector<uint8_t> block;
    size_t len; // 0: block size
    int result;
};

std::vector<uint8_t> blk(std::initializer_list<uint8_t> head, const std::string &rest)
{
    std::vector<uint8_t> v(head);
    append(v, rest);
    return v;
}

// The room korvex_config_text_room gives is exactly where the encoder
// stops fitting: at the room a block is made (of exactly its size when
// nothing else is spare), one character more fails.
TEST_F(CodecTest, TextRoomIsWhereTheEncoderStopsFitting)
{
    struct Case {
        const char *what;
        int ssid;           // SSID length; the key takes the rest of the room
        const char *locate; // the candidate's label, nullptr: not on the node list
        size_t size;
        int room;
    };
    const std::string label30(30, 'l');
    const Case cases[] = {
        {"two-digit SSID and key, off the list", 32, nullptr, 117, 85},
        {"a 22-character SSID, off the list", 22, nullptr, 117, 85},
        {"a one-digit SSID, its header a byte shorter (60-byte buffer)", 8, nullptr, 60, 29},
        {"on the list, label default", 20, "default", 117, 74},
        {"on the list, empty label", 20, "", 117, 81},
        {"a label of 30", 10, label30.c_str(), 117, 50},
        {"a 100-byte buffer", 20, nullptr, 100, 68},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        korvex_mesh_nodes_free();
        std::string label = c.locate ? c.locate : "";
        if (c.locate)
            korvex_mesh_node_add(CAND, nullptr, label.c_str(), MESH_NODE_TEMP);
        const char *locate = c.locate ? label.c_str() : nullptr;
        for (int extra : {0, 1}) {
            int key = c.room - c.ssid + extra;
            ASSERT_GE(key, 10) << "a two-digit key keeps the headers as they are";
            ASSERT_LE(key, 64);
            BackhaulConfig cfg = make_config(std::string(static_cast<size_t>(c.ssid), 's'),
                                             std::string(static_cast<size_t>(key), 'k'));
            EXPECT_EQ(korvex_config_text_room(cfg, locate, c.size), c.room);
            std::vector<uint8_t> out(c.size);
            testing::internal::CaptureStdout();
            int n = korvex_config_encode(CAND, out.data(), out.size(), &cfg);
            testing::internal::GetCapturedStdout();
            if (extra == 0)
                EXPECT_EQ(n, static_cast<int>(c.size)) << "the room is filled exactly";
            else
                EXPECT_EQ(n, -1) << "one more character does not fit";
        }
    }
}

TEST(CodecDecode, MalformedBlocks)
{
    // A good result is the count byte plus the elements, without the trailing byte: "2,4#abcdz"
    // gives 1 + 4 + 4 = 9, and an SSID of 32 gives 1 + 5 + 32 = 38. Pairs such as 32 and 33 or 15
    // and 16 pin the largest length a field takes. In the last row '$' is byte 36, a valid
    // channel, so the row fails for its count alone.
    const std::vector<Malformed> cases = {
        {"count 0", blk({0}, "1,4#abcd"), 0, -1},
        {"no header numbers", blk({1}, "x,4#abcdz"), 0, -1},
        {"one number only", blk({1}, "2#abcdz"), 0, -1},
        {"2,40 without #", blk({1}, "2,40abcdefgh"), 0, -1},
        {"2,-1#", blk({1}, "2,-1#abcdef"), 0, -1},
        {"value reaching the last byte", blk({1}, "2,4#abcd"), 0, -1},
        {"value ending before the last byte", blk({1}, "2,4#abcdz"), 0, 9},
        {"blank before comma", blk({1}, "2 ,4#abcdz"), 0, -1},
        {"ssid of 33", blk({1}, "2,33#" + std::string(33, 's') + "z"), 0, -1},
        {"ssid of 32", blk({1}, "2,32#" + std::string(32, 's') + "z"), 0, 38},
        {"key of 65", blk({1}, "3,65#" + std::string(65, 'k') + "z"), 0, -1},
        {"mgmt of 16", blk({1}, "4,16#" + std::string(16, 'm') + "z"), 0, -1},
        {"mgmt of 15", blk({1}, "4,15#" + std::string(15, 'm') + "z"), 0, 21},
        {"label of 64", blk({1}, "5,64#" + std::string(64, 'l') + "z"), 0, -1},
        {"label of 63", blk({1}, "5,63#" + std::string(63, 'l') + "z"), 0, 69},
        {"channel of 2",
         blk({1}, "6,2#ab"
                  "z"),
         0, -1},
        {"channel of 0",
         blk({1}, "6,0#"
                  "zz"),
         0, 5},
        {"address of 3",
         blk({1}, "1,3#abc"
                  "z"),
         0, -1},
        {"huge length", blk({1}, "2,99999999999#ab"), 0, -1},
        {"header cut by len", blk({1}, "2,4#abcdz"), 3, -1},
        {"count larger than elements", blk({3}, "6,1#$z"), 0, -1},
    };
    for (const auto &c : cases) {
        BackhaulConfig r{};
        size_t len = c.len ? c.len : c.block.size();
        EXPECT_EQ(korvex_config_decode(c.block.data(), len, &r), c.result) << c.name;
    }
}

TEST(CodecDecode, ArgumentChecks)
{
    uint8_t b[8] = {1, '6', ',', '1', '#', 36, 0, 0};
    BackhaulConfig r{};
    EXPECT_EQ(korvex_config_decode(nullptr, 8, &r), -1);
    EXPECT_EQ(korvex_config_decode(b, 0, &r), -1);
    EXPECT_EQ(korvex_config_decode(b, 8, nullptr), -1);
    // Gives 6 and not 8: the return value is the end of the last element, 1 + 4 + 1, whatever
    // follows in the buffer.
    EXPECT_EQ(korvex_config_decode(b, 8, &r), 6);
    EXPECT_EQ(r.channel, 36);
}

// Type 9 is stepped over by its length, yet uses up one of the three announced elements. Were it
// not counted, the decoder would look for another element after "psk2" and fail.
TEST(CodecDecode, UnknownTypeIsSkippedAndCounts)
{
    auto v = blk({3}, "2,3#abc9,4#wxyz4,4#psk2");
    // The spare byte after the last value, without which the final element would be refused.
    v.push_back(0);
    BackhaulConfig r{};
    ASSERT_EQ(korvex_config_decode(v.data(), v.size(), &r), static_cast<int>(v.size() - 1));
    EXPECT_STREQ(r.ssid_bh, "abc");
    EXPECT_STREQ(r.mgmt_bh, "psk2");
    EXPECT_STREQ(r.pswd_bh, "");
}

// Guards against leftovers: copying two bytes without ending the string would leave "XYCDEFGHIJ".
TEST(CodecDecode, LaterElementReplacesEarlierWhole)
{
    auto v = blk({2}, "2,10#ABCDEFGHIJ2,2#XY");
    v.push_back(0);
    BackhaulConfig r{};
    ASSERT_GT(korvex_config_decode(v.data(), v.size(), &r), 0);
    EXPECT_STREQ(r.ssid_bh, "XY");
}

TEST(CodecDecode, EmptyChannelValueKeepsTheField)
{
    auto v = blk({2}, "6,0#6,0#");
    v.push_back(0);
    BackhaulConfig r{};
    // A value no element carries, so it can survive only if the empty elements leave the field
    // alone.
    r.channel = 44;
    ASSERT_EQ(korvex_config_decode(v.data(), v.size(), &r), static_cast<int>(v.size() - 1));
    EXPECT_EQ(r.channel, 44);
}

TEST(CodecDecode, LabelStopsAtZeroByte)
{
    std::vector<uint8_t> v{1};
    append(v, "5,8#");
    v.insert(v.end(), {'r', 'o', 'o', 'm', 0, 'x', 'y', 'z', 0});
    BackhaulConfig r{};
    // The 8 value bytes are consumed in full, 1 + 4 + 8 = 13, although the stored string ends at
    // the zero after "room".
    ASSERT_EQ(korvex_config_decode(v.data(), v.size(), &r), static_cast<int>(v.size() - 1));
    EXPECT_STREQ(r.locate, "room");
}

// Decoding stores as it goes and does not roll back, so after -1 the output may be partly filled
// and must not be used as a configuration.
TEST(CodecDecode, FailureLeavesEarlierFields)
{
    auto v = blk({2}, "2,3#abc3,-1#zz");
    BackhaulConfig r{};
    EXPECT_EQ(korvex_config_decode(v.data(), v.size(), &r), -1);
    EXPECT_STREQ(r.ssid_bh, "abc");
}

TEST(CodecDecode, NeverReadsBeyondLen)
{
    // The block is copied into a heap buffer of exactly len bytes, so a read
    // past it shows under AddressSanitizer.
    const std::string text = "2,5#abcde";
    // Runs from the count byte alone to the full text plus one spare byte, that is len 1 to 11.
    for (size_t len = 1; len <= text.size() + 2; len++) {
        std::vector<uint8_t> v(len);
        v[0] = 1;
        // The vector starts zeroed, and the copy is capped at 9 bytes, so at len 11 the last byte
        // stays zero as the spare one.
        std::memcpy(v.data() + 1, text.data(), std::min(len - 1, text.size()));
        auto heap = std::make_unique<uint8_t[]>(len);
        std::memcpy(heap.get(), v.data(), len);
        BackhaulConfig r{};
        int got = korvex_config_decode(heap.get(), len, &r);
        // Expected are 1 for the bare count byte, 10 for len 11, and -1 between them. At len 10
        // the text is complete, but its value touches the last byte.
        int want = len == 1 ? 1 : len == text.size() + 2 ? static_cast<int>(len - 1) : -1;
        EXPECT_EQ(got, want) << len;
    }
}

} // namespace
