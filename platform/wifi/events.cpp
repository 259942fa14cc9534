// Driver events: the event socket of the router, read on the subscriber's
// uloop so that callbacks run on its event-loop thread and nowhere else.
#include "korvex_wifi_sim.h"
#include "wifi_lib.h"

extern "C" {
#include <libubox/uloop.h>
}

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace korvex_wifi
{

namespace
{

// Any non-zero value: the daemon only checks for 0.
constexpr int kFamilyId = 27;

struct Subscriber {
    struct uloop_fd ufd = {};
    wlanif_event_cb cb = nullptr;
    std::string path;
    dev_t dev = 0;
    ino_t ino = 0;

    Subscriber() { ufd.fd = -1; }
    ~Subscriber() { close_socket(false); }

    // Removes the socket file only while it is still ours, so a newer
    // subscriber's socket at the same path survives.
    void close_socket(bool unregister)
    {
        if (ufd.fd < 0)
            return;
        if (unregister)
            uloop_fd_delete(&ufd);
        struct stat st;
        if (stat(path.c_str(), &st) == 0 && st.st_dev == dev && st.st_ino == ino)
            unlink(path.c_str());
        close(ufd.fd);
        ufd.fd = -1;
    }
};

Subscriber sub;

bool make_sockaddr(const std::string &path, sockaddr_un &addr)
{
    memset(&addr, 0, sizeof(addr));
    addr.sun_family = AF_UNIX;
    if (path.size() >= sizeof(addr.sun_path))
        return false;
    memcpy(addr.sun_path, path.data(), path.size());
    return true;
}

void reply(int fd, uint8_t byte, const sockaddr_un &from, socklen_t fromlen)
{
    // Unbound senders (another router's driver) want no answer.
    if (fd < 0 || fromlen <= offsetof(sockaddr_un, sun_path))
        return;
    sendto(fd, &byte, 1, MSG_DONTWAIT | MSG_NOSIGNAL, reinterpret_cast<const sockaddr *>(&from),
           fromlen);
}

void deliver(const Event &ev)
{
    // Room for at least one byte, so that empty data still has a non-NULL
    // pointer: only the --null form hands the callback NULL.
    std::vector<uint8_t> copy(ev.data.size() + 1);
    if (!ev.data.empty())
        memcpy(copy.data(), ev.data.data(), ev.data.size());
    sub.cb(0, ev.name.c_str(), ev.has_data ? copy.data() : nullptr,
           static_cast<int>(ev.data.size()));
}

void on_readable(struct uloop_fd *u, unsigned int)
{
    try {
        std::vector<uint8_t> buf(kMaxDatagram + 1);
        sockaddr_un from = {};
        socklen_t fromlen = sizeof(from);
        ssize_t n = recvfrom(u->fd, buf.data(), buf.size(), MSG_TRUNC,
                             reinterpret_cast<sockaddr *>(&from), &fromlen);
        if (n < 0)
            return;
        std::optional<Event> ev;
        if (static_cast<size_t>(n) <= kMaxDatagram)
            ev = decode_event(std::span<const uint8_t>(buf.data(), static_cast<size_t>(n)));
        if (!ev) {
            reply(u->fd, kNack, from, fromlen);
            return;
        }
        if (sub.cb)
            deliver(*ev);
        // The callback may have subscribed again; answer on whatever socket
        // is current.
        reply(sub.ufd.fd, kAck, from, fromlen);
    } catch (...) {
        // Nothing may cross back into the event loop.
    }
}

} // namespace

bool send_event_nowait(const std::string &sock_path, const Event &ev)
{
    sockaddr_un addr;
    if (!make_sockaddr(sock_path, addr))
        return false;
    int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    std::vector<uint8_t> dgram = encode_event(ev);
    ssize_t n = sendto(fd, dgram.data(), dgram.size(), MSG_DONTWAIT | MSG_NOSIGNAL,
                       reinterpret_cast<const sockaddr *>(&addr), sizeof(addr));
    close(fd);
    return n == static_cast<ssize_t>(dgram.size());
}

} // namespace korvex_wifi

using namespace korvex_wifi;

extern "C" KORVEX_WIFI_EXPORT int wlanifIfnameToFamilyName(const char *ifname)
{
    if (!ifname)
        return 0;
    log_op("{\"op\":\"subscribe\",\"ifname\":" + json_string(ifname) + "}");
    return op_fails("subscribe") ? 0 : kFamilyId;
}

extern "C" KORVEX_WIFI_EXPORT int wlanifNetlinkEvCbSet(wlanif_event_cb cb)
{
    try {
        if (!cb)
            return -1;
        auto own = read_own_mac();
        if (!own)
            return -1;
        std::string path = event_sock_path(own->data());
        sockaddr_un addr;
        if (!make_sockaddr(path, addr) || !mkdir_p(air_dir(own->data())))
            return -1;

        // A second subscription replaces the first.
        sub.close_socket(true);
        sub.cb = nullptr;

        int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (fd < 0)
            return -1;
        // A socket file left by a subscriber that died.
        unlink(path.c_str());
        struct stat st;
        if (bind(fd, reinterpret_cast<const sockaddr *>(&addr), sizeof(addr)) != 0 ||
            stat(path.c_str(), &st) != 0) {
            close(fd);
            return -1;
        }
        sub.path = path;
        sub.dev = st.st_dev;
        sub.ino = st.st_ino;
        sub.ufd.fd = fd;
        sub.ufd.cb = on_readable;
        // Fails before uloop_init: there is no loop to deliver on.
        if (uloop_fd_add(&sub.ufd, ULOOP_READ) < 0) {
            sub.close_socket(false);
            return -1;
        }
        sub.cb = cb;
        // Tells the simulation who listens now (routersim up waits for it);
        // a lost marker only makes `up` wait longer.
        std::string pid = std::to_string(getpid()) + "\n";
        write_file_atomic(sim_path("/var/run/sim/wifi-subscriber"),
                          std::span(reinterpret_cast<const uint8_t *>(pid.data()), pid.size()));
        return 0;
    } catch (...) {
        return -1;
    }
}
