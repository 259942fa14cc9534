// The entry points libFuzzer's driver calls, declared once so that every
// target's definitions are checked against the driver's signatures.
#pragma once

#include <cstddef>
#include <cstdint>

extern "C" {
int LLVMFuzzerInitialize(int *argc, char ***argv);
int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);
}
