// The init-sync fuzz binaries' bus settings; the bus comes from tests/support,
// syslog and the private mounts from fuzz/common.
#include "fake_bus.h"

__attribute__((constructor)) static void quiet_bus()
{
    korvex_test::FakeBus::keep_replies = false; // a fuzz run would pile them up
}
