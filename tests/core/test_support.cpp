/*
 * Implements a private /var/run for tests and the capture of log lines through standard error. The
 * mount state lasts for the whole process, while each LogCapture holds one capture that ends at
 * the first text() call or at destruction.
 */
#include "test_support.h"

#include <cerrno>
#include <cstring>
#include <sched.h>
#include <sys/mount.h>
#include <syslog.h>
#include <unistd.h>

namespace korvex_test
{

bool fresh_private_var_run(std::string *why)
{
    static int state = -1; // once per process
    if (state < 0) {
        // Recorded before the attempts, so after a failed setup later calls return false without
        // trying again.
        state = 0;
        if (geteuid() != 0) {
            *why = "needs root for a private mount namespace over /var/run";
            return false;
        }
        if (unshare(CLONE_NEWNS) != 0) {
            *why = std::string("unshare(CLONE_NEWNS): ") + strerror(errno);
            return false;
        }
        // A new namespace can still share mount propagation with the host; without this the tmpfs
        // could appear there too.
        if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
            *why = std::string("making mounts private: ") + strerror(errno);
            return false;
        }
        state = 1;
    } else if (state == 0) {
        *why = "no private mount namespace";
        return false;
    } else {
        umount2("/var/run", MNT_DETACH); // the previous test's tmpfs
    }
    if (mount("tmpfs", "/var/run", "tmpfs", 0, "size=64k,mode=755") != 0) {
        *why = std::string("tmpfs on /var/run: ") + strerror(errno);
        return false;
    }
    return true;
}

void open_test_log()
{
    openlog("korvex-test", LOG_PERROR, LOG_DAEMON);
}

LogCapture::LogCapture()
{
    open_test_log();
    testing::internal::CaptureStderr();
}

LogCapture::~LogCapture()
{
    // Ends a capture nobody read, so the next one can start.
    text();
}

const std::string &LogCapture::text()
{
    if (!done_) {
        text_ = testing::internal::GetCapturedStderr();
        done_ = true;
    }
    return text_;
}

} // namespace korvex_test
