// Texts whose wording belongs to the C library (glibc and musl spell them
// differently): tests take them from the library at run time.
#pragma once

#include <netinet/ether.h>

#include <cstdint>
#include <cstring>
#include <string>

namespace korvex_test
{

// The C library's ether_ntoa_r spelling of mac.
inline std::string libc_ether_ntoa(const uint8_t mac[6])
{
    ether_addr a{};
    std::memcpy(a.ether_addr_octet, mac, 6);
    char buf[32] = {};
    return ether_ntoa_r(&a, buf);
}

} // namespace korvex_test
