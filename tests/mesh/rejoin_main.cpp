// The join tests run in private namespaces set up before any thread exists.
#include <gtest/gtest.h>

#include <cstdio>

#include "rejoin_support.h"

#include "core/ubus_c.h"

int main(int argc, char **argv)
{
    std::string why;
    if (!korvex_test::isolate_process(rejoin_test::JOIN_ISOLATION, &why))
        std::fprintf(stderr, "rejoin tests not isolated (%s): join tests are skipped\n",
                     why.c_str());
    // As the daemon does: system() and pclose() collect their own children.
    uloop_handle_sigchld = false;
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
