// The pairing tests (mesh init, CAP candidates, the button) run in private
// namespaces set up before any thread exists, on a private event loop whose
// timers they inspect but never run.
#include <gtest/gtest.h>

#include <cstdio>

#include "pairing_support.h"

#include "core/ubus_c.h"

int main(int argc, char **argv)
{
    testing::InitGoogleTest(&argc, argv);
    std::string why;
    pairing_test::isolated = korvex_test::isolate_process({.network = true}, &why);
    if (!pairing_test::isolated) {
        pairing_test::isolation_problem = why;
        std::fprintf(stderr, "pairing tests not isolated (%s): they are skipped\n", why.c_str());
    }
    // As the daemon does: system() and pclose() collect their own children.
    uloop_handle_sigchld = false;
    uloop_init();
    return RUN_ALL_TESTS();
}
