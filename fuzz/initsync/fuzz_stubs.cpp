// The fuzz binaries' own syslog entry points (see fuzz_support.h); the bus
// and the private mounts come from tests/support.
#include <cstdarg>
#include <cstdlib>
#include <unistd.h>

#include "fake_bus.h"
#include "namespaces.h"

extern "C" {
void vsyslog(int, const char *, va_list) {}
void syslog(int, const char *, ...) {}
void __vsyslog_chk(int, int, const char *, va_list) {}
void __syslog_chk(int, int, const char *, ...) {}
}

// Before main, while the process has one thread: the host's lock file is
// never touched. /tmp stays as it is, since the corpus and the build tree may
// live there; the parameter file the answer handler writes is removed at exit.
__attribute__((constructor)) static void isolate_before_main()
{
    korvex_test::FakeBus::keep_replies = false; // a fuzz run would pile them up
    atexit([] { unlink("/tmp/extra_wifi_param"); });
    korvex_test::isolate_process({}, nullptr);
}
