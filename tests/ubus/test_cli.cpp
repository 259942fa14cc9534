// The ubus tool against a private broker and the sample server: exact output
// bytes and exit codes.
#include "harness.h"

#include <gtest/gtest.h>

#include <regex>
#include <thread>

using namespace ubustest;

namespace
{

// The fixtures give a test its own broker on a socket in a temporary directory; call() then runs
// the ubus tool as a child process, and its exit code and output are compared with fixed values.
// CliServed adds the sample server. Member order matters: the directory comes first, then the
// socket path, the broker and the server, and destruction runs backwards. Many expected codes
// follow one pattern: a status s returned by the called method exits as 256 - s with a long
// message, but as s itself with -S or with a terminal on stderr. Status 9 thus gives 247 or 9.
class Cli : public ::testing::Test
{
  protected:
    TempDir dir;
    std::string sock = dir.file("ubus.sock");
    Broker broker{sock};

    Result call(const std::vector<std::string> &args) { return ubus(sock, args); }
};

class CliServed : public Cli
{
  protected:
    Server server{sock};
};

// Usage text is compared only up to this head, so the lines after it can change without breaking
// these tests.
std::string usage_head()
{
    return std::string("Usage: ") + UBUS_BIN + " [<options>] <command>";
}

// A terminal turns each newline into CR LF, so stderr captured through a pty needs this before an
// exact comparison.
std::string strip_cr(std::string s)
{
    s.erase(std::remove(s.begin(), s.end(), '\r'), s.end());
    return s;
}

} // namespace

// The default form indents with tabs, and an empty table still prints a line that holds only the
// indentation, as t does here.
TEST_F(CliServed, PrettyReply)
{
    auto r = call({"call", "sample", "hello", R"({"name":"bus"})"});
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.out,
              "{\n\t\"message\": \"Hello, bus\",\n\t\"n\": 1,\n\t\"l\": [\n\t\tfalse,\n\t\ttrue\n"
              "\t],\n\t\"t\": {\n\t\t\n\t}\n}\n");
    EXPECT_EQ(r.err, "");
}

TEST_F(CliServed, SimpleReplyIsCompact)
{
    auto r = call({"-S", "call", "sample", "hello"});
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.out, "{\"message\":\"Hello, world\",\"n\":1,\"l\":[false,true],\"t\":{}}\n");
}

TEST_F(CliServed, NoReplyPrintsNothing)
{
    auto r = call({"call", "sample", "noreply"});
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
}

// A reply without fields still prints its braces, unlike the noreply method, which leaves stdout
// empty.
TEST_F(CliServed, EmptyTable)
{
    auto r = call({"call", "sample", "empty"});
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.out, "{\n\t\n}\n");
    r = call({"-S", "call", "sample", "empty"});
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.out, "{}\n");
}

TEST_F(CliServed, SeveralReplies)
{
    auto r = call({"-S", "call", "sample", "multi"});
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.out, "{\"part\":1}\n{\"part\":2}\n");
}

TEST_F(CliServed, DeferredReply)
{
    auto r = call({"call", "sample", "deferred"});
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.out, "{\n\t\"deferred\": true\n}\n");
}

// A type with a nameless method is refused by the broker, so an object whose
// only method is a catch-all is not on the bus; a catch-all behind published
// methods still takes every other name.
TEST_F(CliServed, CatchAllMethod)
{
    // A second server on the same bus. Its lines are awaited in the order it prints them, because
    // wait_line reads forward and asking for ready first could run past the refusal.
    Proc other({SAMPLE_SERVER_BIN, "-s", sock, "-n", "other"});
    EXPECT_TRUE(other.wait_line("any refused: Invalid argument"));
    EXPECT_TRUE(other.wait_line("ready"));
    struct Case {
        std::vector<std::string> args;
        int code;
        std::string out, err;
    } cases[] = {
        {{"call", "other.any", "whatever", "{}"}, 4, "", "Command failed: Not found\n"},
        {{"list", "other.any"}, 4, "", "Command failed: Not found\n"},
        {{"list", "other*"}, 0, "other\nother.mixed\n", ""},
        {{"-S", "call", "other.mixed", "whatever", "{}"}, 0, "{\"method\":\"whatever\"}\n", ""},
        {{"-S", "call", "other.mixed", "known"}, 0, "{\"method\":\"known\"}\n", ""},
    };
    for (auto &c : cases) {
        auto r = call(c.args);
        EXPECT_EQ(r.code, c.code) << c.args[1];
        EXPECT_EQ(r.out, c.out) << c.args[1];
        EXPECT_EQ(r.err, c.err) << c.args[1];
    }
}

// The handler cannot tell a call without a message from one with {}: both arrive with length 0,
// and parsing gives -22, which is -EINVAL. For {"name":"x"} the length is 16: a 4-byte attribute
// header, 8 bytes for the name with its length field and padding, and 2 for the terminated string
// make 14, padded to a multiple of 4.
TEST_F(CliServed, HandlerGetsRawDataContainer)
{
    auto r = call({"-S", "call", "sample", "inspect"});
    EXPECT_EQ(r.out, "{\"parse\":-22,\"id\":7,\"extended\":false,\"len\":0}\n");
    r = call({"-S", "call", "sample", "inspect", "{}"});
    EXPECT_EQ(r.out, "{\"parse\":-22,\"id\":7,\"extended\":false,\"len\":0}\n");
    r = call({"-S", "call", "sample", "inspect", R"({"name":"x"})"});
    EXPECT_EQ(r.out, "{\"parse\":0,\"id\":7,\"extended\":false,\"len\":16}\n");
}

// 5000000000 does not fit in 32 bits, so it shows that wide integers survive the round trip.
// Doubles are printed with six decimals, which turns 1.5 into 1.500000.
TEST_F(CliServed, EchoKeepsTypes)
{
    auto r = call(
        {"-S", "call", "sample", "echo",
         R"({"s":"x","i":5,"big":5000000000,"d":1.5,"b":true,"n":null,"a":[1,"y"],"t":{"k":-1}})"});
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.out, "{\"s\":\"x\",\"i\":5,\"big\":5000000000,\"d\":1.500000,\"b\":true,\"n\":null,"
                     "\"a\":[1,\"y\"],\"t\":{\"k\":-1}}\n");
}

// Status 2 exits as 256 - 2 = 254 and is the one that adds the usage text after the error line.
TEST_F(CliServed, StatusInvalidArgumentShowsUsage)
{
    auto r = call({"call", "sample", "err", R"({"code":2})"});
    EXPECT_EQ(r.code, 254);
    EXPECT_EQ(r.out, "");
    std::string first = "Command failed: ubus call sample err {\"code\":2} (Invalid argument)\n";
    // Stops the test when stderr is too short, since substr throws if its start lies past the end.
    ASSERT_GE(r.err.size(), first.size());
    EXPECT_EQ(r.err.substr(0, first.size()), first);
    EXPECT_EQ(r.err.substr(first.size(), usage_head().size()), usage_head());
}

// The codes are 256 minus the status, so 100 gives 156. Status 9 has a text of its own that reads
// Unknown error, while 100 has none and gets its number appended.
TEST_F(CliServed, StatusCodesBecomeNegatedExitCodes)
{
    struct {
        const char *msg;
        int code;
        const char *text;
    } cases[] = {
        {R"({"code":9})", 247, "Unknown error"},
        {R"({"code":100})", 156, "Unknown error: 100"},
        {R"({"code":4})", 252, "Not found"},
        {R"({"code":7})", 249, "Request timed out"},
    };
    for (auto &c : cases) {
        auto r = call({"call", "sample", "err", c.msg});
        EXPECT_EQ(r.code, c.code) << c.msg;
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, std::string("Command failed: ubus call sample err ") + c.msg + " (" +
                             c.text + ")\n");
    }
}

// Negating -1 gives 1, which is itself a positive status, so a second message with the text of
// status 1 follows the usual one.
TEST_F(CliServed, MinusOneStatus)
{
    auto r = call({"call", "sample", "err", R"({"code":-1})"});
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err, "Command failed: ubus call sample err {\"code\":-1} (Unknown error: -1)\n"
                     "Command failed: Invalid command\n");
}

// Data that arrives before a failing status is still printed, so a caller can see output together
// with a non-zero exit code.
TEST_F(CliServed, DataThenErrorStatus)
{
    auto r = call({"call", "sample", "err", R"({"code":9,"data":true})"});
    EXPECT_EQ(r.code, 247);
    EXPECT_EQ(r.out, "{\n\t\"code\": 9\n}\n");
    EXPECT_EQ(r.err,
              "Command failed: ubus call sample err {\"code\":9,\"data\":true} (Unknown error)\n");
}

TEST_F(CliServed, MethodNotFound)
{
    auto r = call({"call", "sample", "nope"});
    EXPECT_EQ(r.code, 253);
    EXPECT_EQ(r.err, "Command failed: ubus call sample nope (Method not found)\n");
}

// A failed lookup exits with a plain 4 and the short message. The same status returned by a method
// exits with 252 and the long one.
TEST_F(CliServed, ObjectNotFound)
{
    auto r = call({"call", "missing", "hello"});
    EXPECT_EQ(r.code, 4);
    EXPECT_EQ(r.err, "Command failed: Not found\n");
    r = call({"-S", "call", "missing", "hello"});
    EXPECT_EQ(r.code, 4);
    EXPECT_EQ(r.err, "");
}

// The object does not exist, so a lookup would end with 4. Getting 244, which is 256 - 12, shows
// that the message is parsed first. [1], 5 and "x" are valid JSON but not tables, and are refused
// as well.
TEST_F(CliServed, ParseErrorBeforeLookup)
{
    for (const char *bad : {"[1]", "{", "5", "\"x\"", ""}) {
        auto r = call({"call", "missing", "hello", bad});
        EXPECT_EQ(r.code, 244) << bad;
        EXPECT_EQ(r.err, std::string("Command failed: ubus call missing hello ") + bad +
                             " (Parsing message data failed)\n");
    }
    auto r = call({"-S", "call", "sample", "hello", "[1]"});
    EXPECT_EQ(r.code, 12);
    EXPECT_EQ(r.err, "");
}

// The last check shows that the request did reach the handler, so the timeout comes from the
// missing reply and not from a lost call.
TEST_F(CliServed, Timeout)
{
    auto r = call({"-t", "1", "call", "sample", "never"});
    EXPECT_EQ(r.code, 249);
    EXPECT_EQ(r.err, "Command failed: ubus call sample never (Request timed out)\n");
    EXPECT_TRUE(server.proc().wait_line("never called"));
}

// With -S the status is the exit code without negation, and -1 becomes 255 because exit codes keep
// only eight bits.
TEST_F(CliServed, SimpleModeIsSilent)
{
    auto r = call({"-S", "call", "sample", "err", R"({"code":2})"});
    EXPECT_EQ(r.code, 2);
    EXPECT_EQ(r.err, "");
    r = call({"-S", "call", "sample", "err", R"({"code":-1})"});
    EXPECT_EQ(r.code, 255);
    EXPECT_EQ(r.err, "");
}

// The last argument puts stderr on a pty. The codes are then those of -S, but a short message is
// printed, except for status -1, which stays silent.
TEST_F(CliServed, TerminalGetsShortForm)
{
    auto r = ubus(sock, {"call", "sample", "err", R"({"code":2})"}, true);
    EXPECT_EQ(r.code, 2);
    EXPECT_EQ(strip_cr(r.err), "Command failed: Invalid argument\n");
    r = ubus(sock, {"call", "sample", "err", R"({"code":9})"}, true);
    EXPECT_EQ(r.code, 9);
    EXPECT_EQ(strip_cr(r.err), "Command failed: Unknown error\n");
    r = ubus(sock, {"call", "sample", "err", R"({"code":-1})"}, true);
    EXPECT_EQ(r.code, 255);
    EXPECT_EQ(strip_cr(r.err), "");
    r = ubus(sock, {"call", "sample", "hello", "[1]"}, true);
    EXPECT_EQ(r.code, 12);
    EXPECT_EQ(strip_cr(r.err), "Command failed: Parsing message data failed\n");
}

// No server is needed, because these calls are expected to fail on their arguments alone. A wrong
// operand count or an unknown command exits with 254, no command at all with 1.
TEST_F(Cli, UsageErrors)
{
    auto r = call({"call", "sample"});
    EXPECT_EQ(r.code, 254);
    EXPECT_EQ(r.err.substr(0, usage_head().size()), usage_head());
    r = call({"call", "a", "b", "{}", "extra"});
    EXPECT_EQ(r.code, 254);
    r = call({"frobnicate"});
    EXPECT_EQ(r.code, 254);
    EXPECT_EQ(r.err.substr(0, usage_head().size()), usage_head());
    r = call({});
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err.substr(0, usage_head().size()), usage_head());
    r = call({"list", "a", "b"});
    EXPECT_EQ(r.code, 254);
}

// The directory exists but nothing listens at the path in it. -S suppresses the connection message
// too and leaves only the code 255.
TEST(CliNoBroker, FailedToConnect)
{
    TempDir dir;
    auto r = ubus(dir.file("none.sock"), {"call", "a", "b"});
    EXPECT_EQ(r.code, 255);
    EXPECT_EQ(r.err, "Failed to connect to ubus\n");
    r = ubus(dir.file("none.sock"), {"-S", "list"});
    EXPECT_EQ(r.code, 255);
    EXPECT_EQ(r.err, "");
}

// Listing without a pattern succeeds even when nothing is there; it is a pattern without a match
// that exits with 4.
TEST_F(Cli, ListEmptyBus)
{
    auto r = call({"list"});
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.out, "");
    r = call({"-v", "list"});
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.out, "");
}

// Options end at the first operand, as with musl's getopt on a router: an
// option after the command is one of its arguments.
TEST_F(CliServed, OptionAfterTheCommandIsAnOperand)
{
    // Here -v is taken as a name pattern that matches nothing. In the two calls below the extra
    // word makes one operand too many, which is a usage error.
    auto r = call({"list", "-v"});
    EXPECT_EQ(r.code, 4);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "Command failed: Not found\n");
    r = call({"list", "sample", "-v"});
    EXPECT_EQ(r.code, 254);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err.substr(0, usage_head().size()), usage_head());
    r = call({"call", "sample", "hello", "{}", "-S"});
    EXPECT_EQ(r.code, 254);
    EXPECT_EQ(r.out, "");
}

// The servers start in an order that differs from the expected output, so the sorting is really
// tested. Byte order puts A (0x41) before a (0x61), and the pattern alpha* does not match Alpha.
TEST_F(Cli, ListSortedByBytes)
{
    Server z{sock, "zeta"};
    Server a{sock, "alpha"};
    Server A{sock, "Alpha"};
    auto r = call({"list"});
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.out, "Alpha\nAlpha.mixed\nalpha\nalpha.mixed\nzeta\nzeta.mixed\n");
    r = call({"list", "alpha*"});
    EXPECT_EQ(r.out, "alpha\nalpha.mixed\n");
    r = call({"list", "zeta"});
    EXPECT_EQ(r.out, "zeta\n");
    r = call({"list", "nothing"});
    EXPECT_EQ(r.code, 4);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "Command failed: Not found\n");
}

TEST_F(CliServed, ListVerbose)
{
    auto r = call({"-v", "list", "sample"});
    EXPECT_EQ(r.code, 0);
    std::smatch m;
    // The object id is assigned by the broker and cannot be compared literally, so it is captured
    // here and the rest of the output is compared after the match. ASSERT is needed because m is
    // read next.
    ASSERT_TRUE(std::regex_search(r.out, m, std::regex("^'sample' @([0-9a-f]{8})\n")));
    // Ids below 1024 are reserved for the bus's own objects, so a registered object must lie at or
    // above that.
    EXPECT_GE(std::stoul(m[1].str(), nullptr, 16), 1024ul);
    EXPECT_EQ(r.out.substr(m[0].length()),
              "\t\"hello\":{\"name\":\"String\"}\n"
              "\t\"err\":{\"code\":\"Integer\",\"data\":\"Boolean\"}\n"
              "\t\"noreply\":{}\n"
              "\t\"empty\":{}\n"
              "\t\"multi\":{}\n"
              "\t\"echo\":{}\n"
              "\t\"big\":{}\n"
              "\t\"deferred\":{}\n"
              "\t\"never\":{}\n"
              "\t\"types\":{\"i8\":\"Boolean\",\"i16\":\"(unknown)\",\"i32\":\"Integer\","
              "\"i64\":\"(unknown)\",\"s\":\"String\",\"d\":\"(unknown)\",\"a\":\"Array\","
              "\"t\":\"Table\",\"u\":\"(unknown)\",\"c\":\"(unknown)\"}\n"
              "\t\"inspect\":{}\n"
              "\t\"masked\":{\"data\":\"Boolean\"}\n"
              "\t\"huge\":{}\n");
    r = call({"-v", "list", "sample.mixed"});
    EXPECT_TRUE(
        std::regex_match(r.out, std::regex("'sample.mixed' @[0-9a-f]{8}\n\t\"known\":\\{\\}\n")))
        << r.out;
}

TEST_F(CliServed, SeveralClientsAtOnce)
{
    std::vector<std::thread> threads;
    // Sized before the threads start and never resized, so each thread can write its own slot
    // without a lock.
    std::vector<Result> results(12);
    for (size_t i = 0; i < results.size(); i++)
        threads.emplace_back([&, i] {
            // Each client sends a different name, c0 to c11, so a reply delivered to the wrong
            // caller would show up in the comparison.
            results[i] = ubus(sock, {"-S", "call", "sample", "hello",
                                     "{\"name\":\"c" + std::to_string(i) + "\"}"});
        });
    for (auto &t : threads)
        t.join();
    for (size_t i = 0; i < results.size(); i++) {
        EXPECT_EQ(results[i].code, 0);
        EXPECT_EQ(results[i].out, "{\"message\":\"Hello, c" + std::to_string(i) +
                                      "\",\"n\":1,\"l\":[false,true],\"t\":{}}\n");
    }
}

// The server's line is awaited before the kill, so the request is known to be pending in the
// handler when its caller disappears. The last call shows that broker and server still work.
TEST_F(CliServed, CallerKilledMidCall)
{
    Proc caller({UBUS_BIN, "-s", sock, "-t", "0", "call", "sample", "never"});
    ASSERT_TRUE(server.proc().wait_line("never called"));
    caller.kill_now(9);
    EXPECT_EQ(caller.wait(), 128 + 9);
    auto r = call({"-S", "call", "sample", "hello"});
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.out, "{\"message\":\"Hello, world\",\"n\":1,\"l\":[false,true],\"t\":{}}\n");
}

// The broker does not answer for an owner that died: the caller sees its own timeout.
TEST_F(CliServed, OwnerKilledMidCallTimesOut)
{
    Proc caller({UBUS_BIN, "-s", sock, "-t", "1", "call", "sample", "never"});
    ASSERT_TRUE(server.proc().wait_line("never called"));
    server.proc().kill_now(9);
    EXPECT_EQ(server.proc().wait(), 128 + 9);
    auto r = caller.finish();
    EXPECT_EQ(r.code, 249);
    EXPECT_EQ(r.err, "Command failed: ubus call sample never (Request timed out)\n");
    // The empty list shows that the broker dropped the dead server's objects.
    r = call({"list"});
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.out, "");
}

// A reply over the message limit gets its sender disconnected, so the caller
// is never answered and the sender's objects leave the bus.
TEST_F(CliServed, OversizedReplyDisconnectsTheSender)
{
    auto r = call({"-t", "1", "call", "sample", "huge"});
    EXPECT_EQ(r.code, 249);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "Command failed: ubus call sample huge (Request timed out)\n");
    // The server notices the disconnection and ends by itself with 0. Waiting for that before the
    // list makes sure it is no longer running.
    EXPECT_TRUE(server.proc().wait_line("connection lost"));
    EXPECT_EQ(server.proc().wait(), 0);
    r = call({"list"});
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.out, "");
}

TEST_F(CliServed, NameAlreadyTaken)
{
    // Uses the name the fixture's server already holds. finish() waits for the process to end, so
    // its exit code and stderr are complete when compared.
    Proc second({SAMPLE_SERVER_BIN, "-s", sock, "-n", "sample"});
    auto r = second.finish();
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err, "Failed to add object: Invalid argument\n");
    // The first owner keeps serving.
    EXPECT_EQ(call({"call", "sample", "noreply"}).code, 0);
}
