// This test binary's ubus_send_reply: bus handlers' replies are kept here
// instead of going to a broker, and a test may make the send fail.
#pragma once

#include <cstdint>
#include <vector>

namespace korvex_test
{

struct ReplyCapture {
    static inline int send_result = 0;                       // what ubus_send_reply returns
    static inline std::vector<std::vector<uint8_t>> replies; // raw blob of each reply sent
    static void reset()
    {
        send_result = 0;
        replies.clear();
    }
};

} // namespace korvex_test
