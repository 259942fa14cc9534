// The RE join worker starts with the C library's default thread stack. On a
// router that is musl's 128 KiB, unless the program's PT_GNU_STACK header
// asks for more (some linkers write megabytes there); the musl build keeps
// it, so a worker that outgrows it crashes in the tests as it would on the
// router.
#include <gtest/gtest.h>
#include <pthread.h>

#include <csignal>
#include <cstddef>

namespace
{

constexpr size_t kRouterStack = 128 * 1024;

void *own_stack_size(void *out)
{
    pthread_attr_t a;
    size_t size = 0;
    if (pthread_getattr_np(pthread_self(), &a) == 0) {
        pthread_attr_getstacksize(&a, &size);
        pthread_attr_destroy(&a);
    }
    *static_cast<size_t *>(out) = size;
    return nullptr;
}

// Uses `bytes` of stack from the top down, as a deep call chain would.
volatile char sink;
template <size_t bytes> void *use_stack(void *)
{
    volatile char buf[bytes];
    for (size_t i = bytes; i >= 512; i -= 512)
        buf[i - 1] = 1;
    sink = buf[0];
    return nullptr;
}

// Runs fn on a thread with the default attributes, as the daemon starts it.
bool on_default_thread(void *(*fn)(void *), void *arg)
{
    pthread_t t;
    return pthread_create(&t, nullptr, fn, arg) == 0 && pthread_join(t, nullptr) == 0;
}

#ifdef __GLIBC__
constexpr const char *kNotMusl =
    "glibc sizes thread stacks by ulimit -s; the musl build checks this";
#endif

} // namespace

TEST(ThreadStack, DefaultIsMuslsRouterDefault)
{
#ifdef __GLIBC__
    GTEST_SKIP() << kNotMusl;
#endif
    size_t size = 0;
    ASSERT_TRUE(on_default_thread(own_stack_size, &size));
    // 128 KiB, plus what page rounding of the thread's TLS area leaves over.
    EXPECT_GE(size, kRouterStack);
    EXPECT_LT(size, kRouterStack + 4096 * 2) << "the thread default stack was raised";
}

TEST(ThreadStack, WorkerFitsWellWithin)
{
    // What the default gives is usable: half of it is no crash.
    EXPECT_TRUE(on_default_thread(use_stack<kRouterStack / 2>, nullptr));
}

TEST(ThreadStackDeathTest, OutgrowingItCrashes)
{
#ifdef __GLIBC__
    GTEST_SKIP() << kNotMusl;
#endif
    EXPECT_EXIT(on_default_thread(use_stack<2 * kRouterStack>, nullptr),
                testing::KilledBySignal(SIGSEGV), "");
}
