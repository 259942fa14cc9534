// Small file and byte helpers of the tests.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace korvex_test
{

// The whole file; "" (and *exists false) when it cannot be opened.
std::string read_file(const char *path, bool *exists = nullptr);
// Replaces the file's content; a failure fails the test.
void write_file(const char *path, const std::string &text);
bool file_exists(const char *path);
// Lower-case hex of n bytes.
std::string hex(const uint8_t *p, size_t n);

} // namespace korvex_test
