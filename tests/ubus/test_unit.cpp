// Library behaviour that needs no broker.
// gtest first: libubox defines __constructor, a parameter name in <cxxabi.h>.
#include <gtest/gtest.h>

#include "core/ubus_c.h"

#include <cstring>
#include <string>

TEST(UbusStrerror, KnownCodes)
{
    // The position in the array is the status code. The static_assert stops the build when a code
    // is added without its text here.
    const char *expect[] = {"Success",
                            "Invalid command",
                            "Invalid argument",
                            "Method not found",
                            "Not found",
                            "No response",
                            "Permission denied",
                            "Request timed out",
                            "Operation not supported",
                            "Unknown error",
                            "Connection failed",
                            "Out of memory",
                            "Parsing message data failed",
                            "System error"};
    static_assert(sizeof(expect) / sizeof(expect[0]) == __UBUS_STATUS_LAST);
    for (int i = 0; i < __UBUS_STATUS_LAST; i++)
        EXPECT_STREQ(ubus_strerror(i), expect[i]) << i;
}

TEST(UbusStrerror, UnknownCodesShareOneBuffer)
{
    EXPECT_STREQ(ubus_strerror(100), "Unknown error: 100");
    EXPECT_STREQ(ubus_strerror(-1), "Unknown error: -1");
    // 14 is the first number past the table, whose last code is 13.
    EXPECT_STREQ(ubus_strerror(14), "Unknown error: 14");
    // INT_MIN is written as a subtraction because 2147483648 does not fit an int. It gives the
    // longest text: 15 characters of prefix and 11 of number, 26 in all.
    const char *a = ubus_strerror(-2147483647 - 1);
    EXPECT_STREQ(a, "Unknown error: -2147483648");
    EXPECT_LT(strlen(a), 32u);
    const char *b = ubus_strerror(200);
    EXPECT_EQ(a, b); // the same static buffer
    // The second call has overwritten the text behind the first pointer, so a caller must use or
    // copy a message before asking for another unknown code.
    EXPECT_STREQ(a, "Unknown error: 200");
}

TEST(UbusConnect, MissingSocketFailsAtOnce)
{
    EXPECT_EQ(ubus_connect("/nonexistent/dir/ubus.sock"), nullptr);
    struct ubus_context ctx;
    EXPECT_EQ(ubus_connect_ctx(&ctx, "/nonexistent/dir/ubus.sock"), -1);
    // 200 characters do not fit in sun_path, which holds 108 bytes on Linux.
    std::string longpath(200, 'x');
    EXPECT_EQ(ubus_connect(longpath.c_str()), nullptr);
}

// Never called; the tables below only need an address of the right type.
static int noop_handler(struct ubus_context *, struct ubus_object *, struct ubus_request_data *,
                        const char *, struct blob_attr *)
{
    return 0;
}

static const struct blobmsg_policy two_policy[] = {
    {.name = "a", .type = BLOBMSG_TYPE_STRING},
    {.name = "b", .type = BLOBMSG_TYPE_INT32},
};

// One entry for each macro form. The test below refers to them by index, so new ones belong at the
// end.
static const struct ubus_method macro_methods[] = {
    UBUS_METHOD("m", noop_handler, two_policy),
    UBUS_METHOD_NOARG("n", noop_handler),
    UBUS_METHOD_MASK("k", noop_handler, two_policy, 2),
    UBUS_METHOD_TAG("t", noop_handler, two_policy, UBUS_TAG_ADMIN),
    UBUS_METHOD_TAG_NOARG("u", noop_handler, UBUS_TAG_STATUS | UBUS_TAG_PRIVATE),
};

static struct ubus_object_type macro_type = UBUS_OBJECT_TYPE("macro", macro_methods);

TEST(UbusMacros, FillEveryField)
{
    EXPECT_STREQ(macro_methods[0].name, "m");
    // The macro takes the count from the array itself, so it has to be given an array and not a
    // pointer.
    EXPECT_EQ(macro_methods[0].n_policy, 2);
    EXPECT_EQ(macro_methods[0].policy, two_policy);
    EXPECT_EQ(macro_methods[0].mask, 0ul);
    EXPECT_EQ(macro_methods[1].policy, nullptr);
    EXPECT_EQ(macro_methods[1].n_policy, 0);
    // Mask 2 is bit 1 alone, which selects "b", the entry at index 1 of two_policy.
    EXPECT_EQ(macro_methods[2].mask, 2ul);
    EXPECT_EQ(macro_methods[3].tags, UBUS_TAG_ADMIN);
    // Tags are bits joined by OR: bits 0 and 2 give 5.
    EXPECT_EQ(macro_methods[4].tags, 5ul);
    EXPECT_STREQ(macro_type.name, "macro");
    // The id stays 0 until the type is registered with a broker.
    EXPECT_EQ(macro_type.id, 0u);
    EXPECT_EQ(macro_type.n_methods, 5);
    EXPECT_EQ(UBUS_SIGNATURE_METHOD, 9);
    EXPECT_EQ(UBUS_SIGNATURE_END, 10);
    EXPECT_EQ(UBUS_MAX_NOTIFY_PEERS, 16);
    // This struct is the wire header, so padding or a new field would break the protocol.
    EXPECT_EQ(sizeof(struct ubus_msghdr), 8u);
}

TEST(UbusRequest, DeferCopiesAndMarks)
{
    struct ubus_request_data req = {};
    req.object = 1234;
    req.peer = 5678;
    req.seq = 9;
    req.fd = -1;
    req.req_fd = 7;
    struct ubus_request_data saved;
    // No context is needed, since deferring only copies the request and marks the original.
    ubus_defer_request(nullptr, &req, &saved);
    EXPECT_TRUE(req.deferred);
    EXPECT_FALSE(saved.deferred);
    EXPECT_EQ(saved.peer, 5678u);
    EXPECT_EQ(saved.seq, 9);
    // Taking the descriptor hands it over and leaves -1 behind, so the second call finds nothing.
    // The 7 is a plain number here, not an open file.
    EXPECT_EQ(ubus_request_get_caller_fd(&saved), 7);
    EXPECT_EQ(ubus_request_get_caller_fd(&saved), -1);
}
