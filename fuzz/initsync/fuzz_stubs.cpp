// The fuzz binaries' own syslog entry points (see fuzz_support.h); the bus
// and the private mounts come from tests/support.
#include <cstdarg>

#include "fake_bus.h"
#include "namespaces.h"

extern "C" {
void vsyslog(int, const char *, va_list) {}
void syslog(int, const char *, ...) {}
void __vsyslog_chk(int, int, const char *, va_list) {}
void __syslog_chk(int, int, const char *, ...) {}
}

// Before main, while the process has one thread: the host's lock file and
// parameter file are never touched. Without root the targets use the real
// paths.
__attribute__((constructor)) static void isolate_before_main()
{
    korvex_test::FakeBus::keep_replies = false; // a fuzz run would pile them up
    korvex_test::isolate_process({.tmp = true}, nullptr);
}
