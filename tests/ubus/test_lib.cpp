// libubus against a private broker: registration rules, calls, deferred and
// queued requests, and losing the broker.
#include "harness.h"

// Standard headers first: libubox defines __constructor, a parameter name in <cxxabi.h>.
#include <gtest/gtest.h>

#include <cstdlib>
#include <future>
#include <string>
#include <vector>

#include "core/ubus_c.h"

using namespace ubustest;

namespace
{

// Drives libubus from inside the test process, against a private broker. The fixture adds a sample
// server and a connected context; calls go out synchronously, and a shared callback turns the
// replies into JSON strings for comparison. Objects that tests register share a handler that
// counts calls and ends the event loop, so uloop_run returns after the call. A test that needs the
// loop first adds the context to it. Where a second thread makes a blocking call, the main thread
// leaves the context alone until it has read the future. The auto-connect test has no fixture and
// ends its loop with timers.
struct Replies {
    std::vector<std::string> json;
    bool done = false;
};

// The request's priv must point to a Replies, as the cast is unchecked. A message that cannot be
// formatted is stored as an empty string, so the number of replies stays right.
void collect(struct ubus_request *req, int type, struct blob_attr *msg)
{
    EXPECT_EQ(type, UBUS_MSG_DATA);
    EXPECT_FALSE(blob_is_extended(msg));
    EXPECT_EQ(blob_id(msg), UBUS_ATTR_DATA);
    auto *r = static_cast<Replies *>(req->priv);
    char *s = blobmsg_format_json(msg, true);
    r->json.push_back(s ? s : "");
    // blobmsg_format_json returns heap memory that belongs to the caller.
    free(s);
}

class Lib : public ::testing::Test
{
  protected:
    // Connecting happens here and not in a constructor because ASSERT macros need a function
    // returning void.
    void SetUp() override
    {
        ctx = ubus_connect(sock.c_str());
        ASSERT_NE(ctx, nullptr);
    }
    void TearDown() override
    {
        // The context goes first, while the loop it may be registered with still exists.
        ubus_free(ctx);
        uloop_done();
    }

    // A failed lookup is recorded but does not stop the test; the caller then gets 0.
    uint32_t id_of(const char *path)
    {
        uint32_t id = 0;
        EXPECT_EQ(ubus_lookup_id(ctx, path, &id), 0) << path;
        return id;
    }

    // Sends the JSON text as the message, or an empty message when json is null, and returns the
    // call's status unchanged. The timeout is in milliseconds.
    int invoke(const char *path, const char *method, const char *json, Replies *r,
               int timeout = 5000)
    {
        // The buffer is shared by the calls of a test; without this reset, fields of the previous
        // message would be sent again.
        blob_buf_init(&b, 0);
        if (json) {
            EXPECT_TRUE(blobmsg_add_json_from_string(&b, json));
        }
        return ubus_invoke(ctx, id_of(path), method, b.head, collect, r, timeout);
    }

    TempDir dir;
    std::string sock = dir.file("ubus.sock");
    Broker broker{sock};
    Server server{sock};
    struct ubus_context *ctx = nullptr;
    struct blob_buf b = {};

  public:
    // The buffer keeps its memory between calls and has no destructor of its own, so it is freed
    // here.
    ~Lib() override { blob_buf_free(&b); }
};

int self_calls;

int self_handler(struct ubus_context *, struct ubus_object *, struct ubus_request_data *,
                 const char *, struct blob_attr *)
{
    self_calls++;
    // Marks the loop to stop; the current dispatch still finishes, so the caller gets its status
    // from the return value.
    uloop_end();
    return 0;
}

const struct ubus_method self_methods[] = {UBUS_METHOD_NOARG("ping", self_handler)};
// Cannot be const: the library stores the type id given by the broker in it.
struct ubus_object_type self_type = UBUS_OBJECT_TYPE("self", self_methods);

} // namespace

TEST_F(Lib, LocalIdAndObjectIds)
{
    EXPECT_GE(ctx->local_id, 1024u);
    EXPECT_GE(id_of("sample"), 1024u);
    EXPECT_NE(id_of("sample"), id_of("sample.mixed"));
}

TEST_F(Lib, LookupMissingLeavesIdAlone)
{
    // An arbitrary start value that shows whether a failed lookup writes to its output.
    uint32_t id = 77;
    EXPECT_EQ(ubus_lookup_id(ctx, "no.such.object", &id), UBUS_STATUS_NOT_FOUND);
    EXPECT_EQ(id, 77u);
}

TEST_F(Lib, LookupCallbackSeesEveryObjectInOrder)
{
    std::vector<std::string> paths;
    // The library takes a plain function pointer, so the lambda cannot capture and the vector
    // travels through priv. The null path below asks for all objects.
    auto cb = [](struct ubus_context *, struct ubus_object_data *o, void *priv) {
        static_cast<std::vector<std::string> *>(priv)->push_back(o->path);
        EXPECT_NE(o->signature, nullptr);
        EXPECT_GE(o->id, 1024u);
    };
    EXPECT_EQ(ubus_lookup(ctx, nullptr, cb, &paths), 0);
    EXPECT_EQ(paths, (std::vector<std::string>{"sample", "sample.mixed"}));
}

TEST_F(Lib, NameTakenAndRemoveTwice)
{
    struct ubus_object dup = {};
    dup.name = "sample";
    dup.type = &self_type;
    dup.methods = self_methods;
    dup.n_methods = 1;
    EXPECT_EQ(ubus_add_object(ctx, &dup), UBUS_STATUS_INVALID_ARGUMENT);
    // An id of 0 marks an object that is not registered, so a refused add must leave it at 0.
    EXPECT_EQ(dup.id, 0u);

    struct ubus_object mine = {};
    mine.name = "lib.mine";
    mine.type = &self_type;
    mine.methods = self_methods;
    mine.n_methods = 1;
    ASSERT_EQ(ubus_add_object(ctx, &mine), 0);
    EXPECT_GE(mine.id, 1024u);
    EXPECT_NE(self_type.id, 0u);
    EXPECT_EQ(id_of("lib.mine"), mine.id);
    EXPECT_EQ(ubus_remove_object(ctx, &mine), 0);
    EXPECT_EQ(mine.id, 0u);
    // The first removal has cleared the id, so there is nothing left to remove.
    EXPECT_EQ(ubus_remove_object(ctx, &mine), UBUS_STATUS_NOT_FOUND);
    uint32_t id = 0;
    EXPECT_EQ(ubus_lookup_id(ctx, "lib.mine", &id), UBUS_STATUS_NOT_FOUND);
}

// The blocking call returns the handler's status as it is, negative values included, and the data
// has been collected by the time it returns.
TEST_F(Lib, DataArrivesBeforeNonZeroStatus)
{
    Replies r;
    EXPECT_EQ(invoke("sample", "err", R"({"code":9,"data":true})", &r), 9);
    EXPECT_EQ(r.json, (std::vector<std::string>{"{\"code\":9}"}));
    EXPECT_EQ(invoke("sample", "err", R"({"code":-7})", &r), -7);
}

TEST_F(Lib, MissingMethodAndObject)
{
    Replies r;
    EXPECT_EQ(invoke("sample", "nope", nullptr, &r), UBUS_STATUS_METHOD_NOT_FOUND);
    // A made-up id skips the name lookup, so this error comes from the call itself.
    EXPECT_EQ(ubus_invoke(ctx, 12345, "x", nullptr, nullptr, nullptr, 1000), UBUS_STATUS_NOT_FOUND);
    EXPECT_TRUE(r.json.empty());
}

TEST_F(Lib, SeveralRepliesAndNullMessage)
{
    Replies r;
    // Passes a null message straight to the library, where the helper would pass an empty buffer.
    // The echo below shows that the handler sees it as an empty table.
    EXPECT_EQ(ubus_invoke(ctx, id_of("sample"), "multi", nullptr, collect, &r, 5000), 0);
    EXPECT_EQ(r.json, (std::vector<std::string>{"{\"part\":1}", "{\"part\":2}"}));
    r.json.clear();
    EXPECT_EQ(ubus_invoke(ctx, id_of("sample"), "echo", nullptr, collect, &r, 5000), 0);
    EXPECT_EQ(r.json, (std::vector<std::string>{"{}"}));
}

TEST_F(Lib, TimeoutThenLateReplyIgnored)
{
    Replies r;
    // The call gives up after 100 ms, but the line awaited next proves that the request was
    // delivered.
    EXPECT_EQ(invoke("sample", "never", nullptr, &r, 100), UBUS_STATUS_TIMEOUT);
    EXPECT_TRUE(server.proc().wait_line("never called"));
    // The same connection must still be usable, and r must hold the reply to this call alone.
    EXPECT_EQ(invoke("sample", "deferred", nullptr, &r, 5000), 0);
    EXPECT_EQ(r.json, (std::vector<std::string>{"{\"deferred\":true}"}));
}

TEST_F(Lib, BigMessages)
{
    std::string big(900 * 1024, 'x');
    blob_buf_init(&b, 0);
    blobmsg_add_string(&b, "s", big.c_str());
    Replies r;
    EXPECT_EQ(ubus_invoke(ctx, id_of("sample"), "echo", b.head, collect, &r, 5000), 0);
    ASSERT_EQ(r.json.size(), 1u);
    // The JSON wrapping {"s":""} adds 8 characters to the 921600 of the string.
    EXPECT_EQ(r.json[0].size(), big.size() + 8);

    // 1100 * 1024 is 1126400 bytes, above 1 MiB, while the 900 KiB string before it still passes.
    std::string huge(1100 * 1024, 'y');
    blob_buf_init(&b, 0);
    blobmsg_add_string(&b, "s", huge.c_str());
    EXPECT_EQ(ubus_invoke(ctx, id_of("sample"), "echo", b.head, nullptr, nullptr, 5000),
              UBUS_STATUS_INVALID_ARGUMENT);
    // The connection is still fine.
    EXPECT_EQ(ubus_invoke(ctx, id_of("sample"), "noreply", nullptr, nullptr, nullptr, 5000), 0);
}

TEST_F(Lib, CallingOwnObjectTimesOutAndRunsLater)
{
    struct ubus_object self = {};
    self.name = "lib.self";
    self.type = &self_type;
    self.methods = self_methods;
    self.n_methods = 1;
    ubus_add_uloop(ctx);
    ASSERT_EQ(ubus_add_object(ctx, &self), 0);
    self_calls = 0;
    // While the blocking call waits, a request for an own object is queued and not run. The call
    // therefore cannot be answered, and the 200 ms limit is what ends it.
    EXPECT_EQ(ubus_invoke(ctx, self.id, "ping", nullptr, nullptr, nullptr, 200),
              UBUS_STATUS_TIMEOUT);
    EXPECT_EQ(self_calls, 0);
    uloop_run(); // the queued call runs from the loop; its handler ends the loop
    EXPECT_EQ(self_calls, 1);
}

TEST_F(Lib, AsyncInvoke)
{
    struct State {
        Replies r;
        // A start value that differs from the expected 0, so a completion callback that does not
        // run is noticed.
        int status = -100;
    } st;
    // Lives on the stack, so the loop must have finished with it before the test returns.
    struct ubus_request req;
    ubus_add_uloop(ctx);
    ASSERT_EQ(ubus_invoke_async(ctx, id_of("sample"), "deferred", nullptr, &req), 0);
    // The callbacks are set after ubus_invoke_async because that call initialises the request. No
    // reply is lost, as none is handled before the loop runs.
    req.data_cb = [](struct ubus_request *rq, int type, struct blob_attr *msg) {
        auto *s = static_cast<State *>(rq->priv);
        // collect expects a Replies in priv, while the completion callback needs the whole State;
        // hence the swap and the restore.
        rq->priv = &s->r;
        collect(rq, type, msg);
        rq->priv = s;
    };
    req.complete_cb = [](struct ubus_request *rq, int ret) {
        static_cast<State *>(rq->priv)->status = ret;
        uloop_end();
    };
    req.priv = &st;
    ubus_complete_request_async(ctx, &req);
    uloop_run();
    EXPECT_EQ(st.status, 0);
    EXPECT_EQ(st.r.json, (std::vector<std::string>{"{\"deferred\":true}"}));
}

TEST_F(Lib, BrokerGoneDuringInvoke)
{
    // Looked up before the thread starts, as the context must not be used from two threads at
    // once.
    uint32_t id = id_of("sample");
    auto pending = std::async(std::launch::async, [&] {
        return ubus_invoke(ctx, id, "never", nullptr, nullptr, nullptr, 0);
    });
    // Stopping the broker any earlier could hit the call before it was sent, which would be
    // another case.
    ASSERT_TRUE(server.proc().wait_line("never called"));
    broker.stop();
    EXPECT_EQ(pending.get(), UBUS_STATUS_CONNECTION_FAILED);
    // With timeout 0 there is no limit, so this call returns only because the dead connection is
    // noticed.
    EXPECT_EQ(ubus_invoke(ctx, id, "hello", nullptr, nullptr, nullptr, 0),
              UBUS_STATUS_CONNECTION_FAILED);

    broker.start();
    struct ubus_context *again = ubus_connect(sock.c_str());
    ASSERT_NE(again, nullptr);
    uint32_t none = 5;
    // The restarted broker knows nothing of the earlier objects; a new server has to register
    // them.
    EXPECT_EQ(ubus_lookup_id(again, "sample", &none), UBUS_STATUS_NOT_FOUND);
    Server fresh{sock};
    EXPECT_EQ(ubus_lookup_id(again, "sample", &none), 0);
    EXPECT_EQ(ubus_invoke(again, none, "noreply", nullptr, nullptr, nullptr, 5000), 0);
    ubus_free(again);
}

TEST_F(Lib, ConnectionLostCallback)
{
    // A lambda without captures can still reach a static. It is reset below because it keeps its
    // value if the test runs again in the same process.
    static bool lost;
    lost = false;
    ctx->connection_lost = [](struct ubus_context *) {
        lost = true;
        uloop_end();
    };
    ubus_add_uloop(ctx);
    broker.stop();
    uloop_run();
    EXPECT_TRUE(lost);
}

// After a broker restart the same objects are registered again under new ids
// and calls reach their handlers; while no broker listens the attempt fails
// and the objects wait for the next one.
// With the default handler a lost broker does not end the loop: the hang-up
// takes the socket out of the loop first, and the handler ends the loop only
// for a registered socket. The daemon stays, idle, with its timers running.
TEST_F(Lib, DefaultConnectionLostKeepsLoopRunning)
{
    static struct ubus_context *c;
    static bool seen_by_timer;
    c = ctx;
    seen_by_timer = false;
    // Polls every 10 ms from inside the loop. Timers fire once, so the callback arms itself again
    // until the hang-up has been seen and the socket has left the loop.
    struct uloop_timeout poll_lost = {};
    poll_lost.cb = [](struct uloop_timeout *t) {
        if (c->sock.eof && !c->sock.registered) {
            seen_by_timer = true;
            uloop_end();
            return;
        }
        uloop_timeout_set(t, 10);
    };
    ubus_add_uloop(ctx);
    uloop_timeout_set(&poll_lost, 10);
    broker.stop();
    uloop_run();
    // The timer is on the stack and must not stay armed when the test returns.
    uloop_timeout_cancel(&poll_lost);
    EXPECT_TRUE(seen_by_timer);
}

TEST_F(Lib, ReconnectRegistersObjectsAgain)
{
    struct ubus_object mine = {};
    mine.name = "lib.again";
    mine.type = &self_type;
    mine.methods = self_methods;
    mine.n_methods = 1;
    ubus_add_uloop(ctx);
    ASSERT_EQ(ubus_add_object(ctx, &mine), 0);
    uint32_t old_local = ctx->local_id;

    broker.stop();
    // With no listener the attempt must fail and leave the socket out of the loop; the same
    // context is then used for the next attempt.
    EXPECT_EQ(ubus_reconnect(ctx, sock.c_str()), UBUS_STATUS_CONNECTION_FAILED);
    EXPECT_FALSE(ctx->sock.registered);
    broker.start();
    ASSERT_EQ(ubus_reconnect(ctx, sock.c_str()), 0);
    EXPECT_FALSE(ctx->sock.registered); // the caller puts it back into the loop
    EXPECT_NE(ctx->local_id, old_local);
    EXPECT_GE(mine.id, 1024u);
    EXPECT_NE(self_type.id, 0u);
    EXPECT_EQ(id_of("lib.again"), mine.id);

    ubus_add_uloop(ctx);
    // Reset before the caller starts, as other tests raise the same counter.
    self_calls = 0;
    // The call comes from another process, because a blocking call from this one would hold up the
    // loop that has to serve it.
    Proc caller({UBUS_BIN, "-s", sock, "call", "lib.again", "ping"});
    uloop_run(); // the handler ends the loop
    EXPECT_EQ(self_calls, 1);
    EXPECT_EQ(caller.finish().code, 0);

    // Registered once: removing it works once, and a second reconnect keeps nothing stale.
    EXPECT_EQ(ubus_remove_object(ctx, &mine), 0);
    broker.stop();
    broker.start();
    ASSERT_EQ(ubus_reconnect(ctx, sock.c_str()), 0);
    // An object removed before the reconnect must not be registered again, so its id stays 0.
    EXPECT_EQ(mine.id, 0u);
    uint32_t id = 0;
    EXPECT_EQ(ubus_lookup_id(ctx, "lib.again", &id), UBUS_STATUS_NOT_FOUND);
}

// The broker refuses a type with a nameless method, as the real one does.
TEST_F(Lib, CatchAllOnlyObjectRefused)
{
    static const struct ubus_method any_methods[] = {{nullptr, self_handler, 0, 0, nullptr, 0}};
    static struct ubus_object_type any_type = UBUS_OBJECT_TYPE("lib.any", any_methods);
    struct ubus_object any = {};
    any.name = "lib.any";
    any.type = &any_type;
    any.methods = any_methods;
    any.n_methods = 1;
    // The broker's refusal must reach the caller as a status and leave the id at 0, with nothing
    // on the bus under that name.
    EXPECT_EQ(ubus_add_object(ctx, &any), UBUS_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(any.id, 0u);
    uint32_t id = 0;
    EXPECT_EQ(ubus_lookup_id(ctx, "lib.any", &id), UBUS_STATUS_NOT_FOUND);
    // The connection stays usable.
    EXPECT_EQ(ubus_invoke(ctx, id_of("sample"), "noreply", nullptr, nullptr, nullptr, 5000), 0);
}

// No answer for a call whose owner died: the caller's own timeout ends it.
TEST_F(Lib, OwnerKilledMidCallTimesOut)
{
    uint32_t id = id_of("sample");
    auto pending = std::async(std::launch::async, [&] {
        // The limit of 1000 ms is what ends this call, so the kill has to come well within it.
        return ubus_invoke(ctx, id, "never", nullptr, nullptr, nullptr, 1000);
    });
    ASSERT_TRUE(server.proc().wait_line("never called"));
    server.proc().kill_now(9);
    EXPECT_EQ(server.proc().wait(), 128 + 9);
    EXPECT_EQ(pending.get(), UBUS_STATUS_TIMEOUT);
    uint32_t none = 0;
    // The context is free for this thread again after get(). The lookup shows that the connection
    // outlived the timeout and that the dead server's object is gone.
    EXPECT_EQ(ubus_lookup_id(ctx, "sample", &none), UBUS_STATUS_NOT_FOUND);
}

namespace
{

struct AutoState {
    struct ubus_auto_conn conn = {};
    struct ubus_object obj = {};
    struct uloop_timeout check = {};
    struct uloop_timeout give_up = {};
    Broker *broker = nullptr;
    int connected = 0;
    // The local id of the connection to be replaced; 0 accepts the first connection.
    uint32_t waiting_for_other_than = 0;
    bool timed_out = false;
};
// The callbacks receive just a timer or a context, so they reach the state through this pointer.
// It must be set before the loop runs.
AutoState *auto_state;

// Ends the loop once the context holds a connection other than the one given.
void auto_check(struct uloop_timeout *t)
{
    AutoState *s = auto_state;
    struct ubus_context *c = &s->conn.ctx;
    // After a broker restart the context may still look connected until the loop notices the
    // hang-up, so the old local id is ruled out. The object's id is checked too, because it must
    // be registered on the new connection before the loop may end.
    if (s->connected && c->sock.registered && !c->sock.eof && c->local_id != 0 &&
        c->local_id != s->waiting_for_other_than && s->obj.id != 0) {
        uloop_end();
        return;
    }
    uloop_timeout_set(t, 10);
}

// Ends a loop that would otherwise run forever if no connection came about; the test then fails on
// the flag.
void auto_give_up(struct uloop_timeout *)
{
    auto_state->timed_out = true;
    uloop_end();
}

void run_until_connected(AutoState &s)
{
    s.check.cb = auto_check;
    s.give_up.cb = auto_give_up;
    uloop_timeout_set(&s.check, 10);
    uloop_timeout_set(&s.give_up, 15000);
    uloop_run();
    // One of the two timers has ended the loop and the other may still be armed. Both are
    // cancelled so that neither fires in the next run.
    uloop_timeout_cancel(&s.check);
    uloop_timeout_cancel(&s.give_up);
}

} // namespace

// Auto-connect retries while no broker listens, calls back once connected,
// and after a broker restart reconnects and registers the object again
// without calling back a second time.
TEST(AutoConnect, RetriesThenReconnects)
{
    TempDir dir;
    std::string sock = dir.file("ubus.sock");
    AutoState s;
    auto_state = &s;
    s.conn.path = sock.c_str();
    s.conn.cb = [](struct ubus_context *c) {
        AutoState *st = auto_state;
        st->connected++;
        st->obj.name = "auto.obj";
        st->obj.type = &self_type;
        st->obj.methods = self_methods;
        st->obj.n_methods = 1;
        EXPECT_EQ(ubus_add_object(c, &st->obj), 0);
    };
    ubus_auto_connect(&s.conn); // nobody listens yet
    EXPECT_EQ(s.connected, 0);
    // The failed first attempt must leave a retry timer armed, which brings up the connection once
    // the broker exists.
    EXPECT_TRUE(s.conn.timer.pending);

    Broker broker{sock};
    run_until_connected(s);
    ASSERT_FALSE(s.timed_out);
    EXPECT_EQ(s.connected, 1);

    // The loop does not run between stop and start, so the context still holds this id when the
    // next wait begins.
    s.waiting_for_other_than = s.conn.ctx.local_id;
    broker.stop();
    broker.start();
    run_until_connected(s);
    ASSERT_FALSE(s.timed_out);
    EXPECT_EQ(s.connected, 1);
    struct ubus_context *other = ubus_connect(sock.c_str());
    ASSERT_NE(other, nullptr);
    uint32_t id = 0;
    // Asks over a separate connection, so the answer comes from the broker and not from the state
    // of the reconnected context.
    EXPECT_EQ(ubus_lookup_id(other, "auto.obj", &id), 0);
    EXPECT_EQ(id, s.obj.id);
    ubus_free(other);

    // Shuts the connection down while its state and the loop still exist; s is on the stack.
    ubus_auto_shutdown(&s.conn);
    uloop_done();
}
