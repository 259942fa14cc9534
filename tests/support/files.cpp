/*
 * Reads and writes whole files, checks paths and turns bytes into hex for the tests.
 */
#include "files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>

namespace korvex_test
{

std::string read_file(const char *path, bool *exists)
{
    FILE *f = std::fopen(path, "rb");
    // Set before the early return, so a caller can tell a file that cannot be opened from an empty
    // one.
    if (exists)
        *exists = f != nullptr;
    if (!f)
        return {};
    std::string s;
    char buf[256];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0)
        s.append(buf, n);
    std::fclose(f);
    return s;
}

void write_file(const char *path, const std::string &text)
{
    FILE *f = std::fopen(path, "wb");
    // A fatal assertion returns from this function only; the calling test runs on.
    ASSERT_NE(f, nullptr) << path;
    std::fwrite(text.data(), 1, text.size(), f);
    std::fclose(f);
}

bool file_exists(const char *path)
{
    struct stat st;
    return stat(path, &st) == 0;
}

std::string hex(const uint8_t *p, size_t n)
{
    static constexpr char digits[] = "0123456789abcdef";
    std::string s;
    s.reserve(2 * n);
    for (size_t i = 0; i < n; i++) {
        // High digit first: 0x3f gives "3f".
        s += digits[p[i] >> 4];
        s += digits[p[i] & 15];
    }
    return s;
}

} // namespace korvex_test
