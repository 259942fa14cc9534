#include "pairing_support.h"

#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace
{
int driver_op(int op, const char *ifname, void *data, int len)
{
    using pairing_test::FakeDriver;
    const auto *p = static_cast<const uint8_t *>(data);
    // The bytes are copied before a key is filled in, so the record shows the request as it was
    // passed. A len of zero or less records no bytes.
    FakeDriver::calls.push_back({op, ifname ? ifname : "(null)",
                                 std::vector<uint8_t>(p, p + (len > 0 ? len : 0)),
                                 FakeDriver::commands ? FakeDriver::commands->size() : 0,
                                 pairing_test::file_exists("/var/run/brisd.lock")});
    auto it = FakeDriver::results.find(op);
    int r = it == FakeDriver::results.end() ? 0 : it->second;
    // The key is filled in only on a result of zero or more and a buffer of exactly one
    // PeerKeyRecord; a scripted failure leaves the caller's buffer untouched.
    if (op == WLANIF_OP_GET_PUBKEY && r >= 0 && len == sizeof(PeerKeyRecord))
        std::memcpy(static_cast<uint8_t *>(data) + 6, &FakeDriver::peer_key, sizeof(MeshPubKey));
    return r;
}

// Table functions get no operation number, so each instantiation carries its own: entry<7> calls
// driver_op(7, ...). In g_table, position and N must therefore agree.
template <int N> int entry(const char *ifname, void *data, int len)
{
    return driver_op(N, ifname, data, len);
}

wlanif_nl_op g_table[22] = {
    entry<0>,  entry<1>,  entry<2>,  entry<3>,  entry<4>,  entry<5>,  entry<6>,  entry<7>,
    entry<8>,  entry<9>,  entry<10>, entry<11>, entry<12>, entry<13>, entry<14>, entry<15>,
    entry<16>, entry<17>, entry<18>, entry<19>, entry<20>, entry<21>,
};
} // namespace

extern "C" wlanif_nl_op *wlanif_nl_ops(void)
{
    return pairing_test::FakeDriver::no_table ? nullptr : g_table;
}

// ioctl as <sys/ioctl.h> declares it: the request is unsigned long in glibc,
// int in musl, and only glibc's declaration is noexcept.
template <typename> struct IoctlSignature;
template <typename R, typename Req, bool NoExcept>
struct IoctlSignature<R(int, Req, ...) noexcept(NoExcept)> {
    using Request = Req;
    static constexpr bool no_except = NoExcept;
};
using IoctlRequest = IoctlSignature<decltype(::ioctl)>::Request;

// The interface check's flags request; every other request goes to the kernel.
extern "C" int ioctl(int fd, IoctlRequest req,
                     ...) noexcept(IoctlSignature<decltype(::ioctl)>::no_except)
{
    va_list ap;
    va_start(ap, req);
    void *arg = va_arg(ap, void *);
    va_end(ap);
    using pairing_test::FakeIfup;
    if (req == SIOCGIFFLAGS && arg) {
        auto *ifr = static_cast<struct ifreq *>(arg);
        auto it = FakeIfup::script.find(ifr->ifr_name);
        if (it != FakeIfup::script.end() && !it->second.empty()) {
            FakeIfup::checks[ifr->ifr_name]++;
            int answer = it->second.front();
            if (it->second.size() > 1)
                it->second.pop_front();
            if (answer < 0) {
                errno = ENODEV;
                return -1;
            }
            ifr->ifr_flags = answer ? static_cast<short>(IFF_UP | IFF_RUNNING) : 0;
            return 0;
        }
    }
    return static_cast<int>(syscall(SYS_ioctl, fd, req, arg));
}

namespace pairing_test
{

bool isolated = false;
std::string isolation_problem = "not isolated";

void FakeDriver::reset()
{
    calls.clear();
    results.clear();
    no_table = false;
    peer_key = {};
    // This also drops the link to the runner's list, so a test must set commands after the reset,
    // not before.
    commands = nullptr;
}

std::vector<DriverCall> FakeDriver::of(int op)
{
    std::vector<DriverCall> out;
    for (const auto &c : calls)
        if (c.op == op)
            out.push_back(c);
    return out;
}

void FakeIfup::reset()
{
    script.clear();
    checks.clear();
}

} // namespace pairing_test
