// A thread whose chosen system calls fail: how the command tests see a
// kernel without pidfd_open, or a system that cannot make processes.
#pragma once

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>

namespace korvex_test
{

// Runs body on a thread of its own whose system calls `nr` fail with err (a
// seccomp filter, which stays with that thread and its children). false when
// this machine cannot filter, or the filter does not take.
inline bool on_thread_where_failing(long nr1, long nr2, int err, const std::function<void()> &body)
{
    bool filtered = false;
    std::thread t([&] {
        struct sock_filter prog[] = {
            BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
            BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<uint32_t>(nr1), 1, 0),
            BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<uint32_t>(nr2), 0, 1),
            BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | static_cast<uint32_t>(err)),
            BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        };
        struct sock_fprog fprog = {static_cast<unsigned short>(sizeof prog / sizeof prog[0]), prog};
        if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
            prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &fprog) != 0)
            return;
        filtered = syscall(nr1, 0, 0) == -1 && errno == err;
        if (filtered)
            body();
    });
    t.join();
    return filtered;
}

} // namespace korvex_test
