// korvex-relay: a lossy link for init-sync datagrams, between an RE and a
// CAP in simulated routers. It listens where the RE believes the CAP to be
// and forwards each datagram to the CAP from a socket of its own per RE
// source, and the CAP's datagrams back from the listening address, so each
// side sees the other's replies come from where it sent. On the way it
// drops, delays or copies them by rule, loses them at random (seeded), and
// drops those too big for a frame limit, as a link that drops IP fragments.
//   --listen IP:PORT   where the RE sends (the address in the CAP's offer)
//   --to IP:PORT       the CAP's server
//   --record FILE      one line per datagram and per late delivery:
//                        t=MS dir=up|down type=req|resp|fin|other seq=N
//                        n=BYTES action=A
//                      A: sent, dropped, lost, too-big, delayed, copied,
//                      late (a delayed datagram or a copy going out now)
//   --rule DIR:TYPE:SEQ:ACTION  DIR up (RE to CAP) or down; TYPE req, resp,
//                      fin or any; SEQ N, N-M or * (the Nth datagram of that
//                      type in that direction, from 1); ACTION drop,
//                      delay=MS (sent only then) or copy=MS (sent now and
//                      once more then). The first matching rule applies.
//   --loss PCT         each delivery (copies too) lost with this chance
//   --seed N           seed of the losses (default 1): the same seed and the
//                      same datagrams give the same losses
//   --mtu BYTES        a datagram whose IP packet (payload + 28) exceeds
//                      BYTES is dropped, in both directions
//   --ready FILE       created once listening, holding the process ID
// Runs until SIGTERM or SIGINT; exit 0, or 2 for bad arguments or sockets.
// Payloads are never printed.
#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <limits>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

namespace
{

volatile sig_atomic_t stop_flag = 0;

void on_signal(int)
{
    stop_flag = 1;
}

int usage()
{
    std::cerr << "usage: korvex-relay --listen IP:PORT --to IP:PORT --record FILE"
                 " [--rule DIR:TYPE:SEQ:ACTION]... [--loss PCT] [--seed N] [--mtu BYTES]"
                 " [--ready FILE]\n";
    return 2;
}

int64_t now_ms()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

std::optional<sockaddr_in> parse_addr(const std::string &s)
{
    auto colon = s.rfind(':');
    if (colon == std::string::npos)
        return std::nullopt;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    char *end = nullptr;
    long port = std::strtol(s.c_str() + colon + 1, &end, 10);
    if (*end != '\0' || port < 0 || port > 65535 ||
        inet_pton(AF_INET, s.substr(0, colon).c_str(), &a.sin_addr) != 1)
        return std::nullopt;
    a.sin_port = htons(uint16_t(port));
    return a;
}

enum Dir { UP = 0, DOWN = 1 };
enum Type { REQ = 0, RESP = 1, FIN = 2, OTHER = 3, ANY = 4 };
const char *const DIR_NAME[] = {"up", "down"};
const char *const TYPE_NAME[] = {"req", "resp", "fin", "other", "any"};

Type type_of(const uint8_t *d, size_t n)
{
    if (n == 0)
        return OTHER;
    switch (d[0]) {
    case 16:
        return REQ;
    case 17:
        return RESP;
    case 18:
        return FIN;
    default:
        return OTHER;
    }
}

struct Rule {
    Dir dir;
    Type type;
    long from, to; // sequence numbers, inclusive
    enum { DROP, DELAY, COPY } action;
    int ms;
};

std::optional<Rule> parse_rule(const std::string &s)
{
    std::vector<std::string> f;
    size_t p = 0;
    for (;;) {
        size_t c = s.find(':', p);
        f.push_back(s.substr(p, c == std::string::npos ? std::string::npos : c - p));
        if (c == std::string::npos)
            break;
        p = c + 1;
    }
    if (f.size() != 4)
        return std::nullopt;
    Rule r{};
    if (f[0] == "up")
        r.dir = UP;
    else if (f[0] == "down")
        r.dir = DOWN;
    else
        return std::nullopt;
    bool known = false;
    for (int t = REQ; t <= ANY; t++)
        if (f[1] == TYPE_NAME[t]) {
            r.type = Type(t);
            known = true;
        }
    if (!known)
        return std::nullopt;
    if (f[2] == "*") {
        r.from = 1;
        r.to = std::numeric_limits<long>::max();
    } else {
        char *end = nullptr;
        r.from = std::strtol(f[2].c_str(), &end, 10);
        r.to = r.from;
        if (*end == '-')
            r.to = std::strtol(end + 1, &end, 10);
        if (*end != '\0' || r.from < 1 || r.to < r.from)
            return std::nullopt;
    }
    const std::string &a = f[3];
    if (a == "drop") {
        r.action = Rule::DROP;
        return r;
    }
    auto eq = a.find('=');
    if (eq == std::string::npos)
        return std::nullopt;
    std::string name = a.substr(0, eq);
    char *end = nullptr;
    long ms = std::strtol(a.c_str() + eq + 1, &end, 10);
    if (*end != '\0' || ms < 0 || ms > 600000)
        return std::nullopt;
    r.ms = int(ms);
    if (name == "delay")
        r.action = Rule::DELAY;
    else if (name == "copy")
        r.action = Rule::COPY;
    else
        return std::nullopt;
    return r;
}

struct Late {
    int64_t at;
    Dir dir;
    Type type;
    long seq;
    std::string bytes;
    sockaddr_in client;
};

struct AddrLess {
    bool operator()(const sockaddr_in &a, const sockaddr_in &b) const
    {
        return std::make_pair(a.sin_addr.s_addr, a.sin_port) <
               std::make_pair(b.sin_addr.s_addr, b.sin_port);
    }
};

class Relay
{
  public:
    sockaddr_in listen_addr{}, to{};
    std::vector<Rule> rules;
    double loss = 0;
    long mtu = 0;
    FILE *rec = nullptr;
    std::mt19937 rng{1};

    bool open()
    {
        lfd_ = bound(listen_addr);
        return lfd_ >= 0;
    }

    void run()
    {
        while (!stop_flag) {
            std::vector<pollfd> p{{lfd_, POLLIN, 0}};
            std::vector<sockaddr_in> who{sockaddr_in{}};
            for (auto &[client, fd] : up_) {
                p.push_back({fd, POLLIN, 0});
                who.push_back(client);
            }
            int wait = 1000;
            if (!late_.empty()) {
                int64_t left = late_.front().at - now_ms();
                wait = int(left < 0 ? 0 : left < 1000 ? left : 1000);
            }
            int r = poll(p.data(), p.size(), wait);
            if (r < 0 && errno != EINTR)
                return;
            for (size_t i = 0; r > 0 && i < p.size(); i++)
                if (p[i].revents & POLLIN)
                    take(p[i].fd, i == 0 ? UP : DOWN, who[i]);
            send_due();
        }
    }

  private:
    int lfd_ = -1;
    std::map<sockaddr_in, int, AddrLess> up_; // RE source -> socket towards the CAP
    std::vector<Late> late_;                  // by time
    long seq_[2][4] = {};
    int64_t t0_ = now_ms();

    int bound(const sockaddr_in &a)
    {
        int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (fd < 0 || bind(fd, reinterpret_cast<const sockaddr *>(&a), sizeof(a)) != 0) {
            std::cerr << "korvex-relay: socket: " << std::strerror(errno) << "\n";
            if (fd >= 0)
                close(fd);
            return -1;
        }
        return fd;
    }

    void record(Dir d, Type t, long seq, size_t n, const char *action)
    {
        std::fprintf(rec, "t=%lld dir=%s type=%s seq=%ld n=%zu action=%s\n",
                     static_cast<long long>(now_ms() - t0_), DIR_NAME[d], TYPE_NAME[t], seq, n,
                     action);
        std::fflush(rec);
    }

    void take(int fd, Dir d, const sockaddr_in &client_of_fd)
    {
        uint8_t buf[65536];
        sockaddr_in from{};
        socklen_t fl = sizeof(from);
        ssize_t n =
            recvfrom(fd, buf, sizeof(buf), MSG_DONTWAIT, reinterpret_cast<sockaddr *>(&from), &fl);
        if (n < 0)
            return;
        sockaddr_in client = d == UP ? from : client_of_fd;
        if (d == DOWN &&
            (from.sin_addr.s_addr != to.sin_addr.s_addr || from.sin_port != to.sin_port))
            return; // only the CAP speaks to our upstream sockets
        Type t = type_of(buf, size_t(n));
        long seq = ++seq_[d][t];
        std::string bytes(reinterpret_cast<char *>(buf), size_t(n));
        if (mtu > 0 && n + 28 > mtu) {
            record(d, t, seq, bytes.size(), "too-big");
            return;
        }
        for (const Rule &r : rules) {
            if (r.dir != d || (r.type != ANY && r.type != t) || seq < r.from || seq > r.to)
                continue;
            if (r.action == Rule::DROP) {
                record(d, t, seq, bytes.size(), "dropped");
                return;
            }
            schedule({now_ms() + r.ms, d, t, seq, bytes, client});
            if (r.action == Rule::DELAY) {
                record(d, t, seq, bytes.size(), "delayed");
                return;
            }
            record(d, t, seq, bytes.size(), "copied");
            break;
        }
        deliver(d, t, seq, bytes, client, "sent");
    }

    void schedule(Late l)
    {
        auto it = late_.begin();
        while (it != late_.end() && it->at <= l.at)
            ++it;
        late_.insert(it, std::move(l));
    }

    void send_due()
    {
        while (!late_.empty() && late_.front().at <= now_ms()) {
            Late l = std::move(late_.front());
            late_.erase(late_.begin());
            deliver(l.dir, l.type, l.seq, l.bytes, l.client, "late");
        }
    }

    void deliver(Dir d, Type t, long seq, const std::string &bytes, const sockaddr_in &client,
                 const char *action)
    {
        if (loss > 0 && std::uniform_real_distribution<double>(0, 100)(rng) < loss) {
            record(d, t, seq, bytes.size(), "lost");
            return;
        }
        int fd = lfd_;
        const sockaddr_in *dst = &client;
        if (d == UP) {
            auto it = up_.find(client);
            if (it == up_.end()) {
                sockaddr_in any = listen_addr;
                any.sin_port = 0;
                int nfd = bound(any);
                if (nfd < 0)
                    return;
                it = up_.emplace(client, nfd).first;
            }
            fd = it->second;
            dst = &to;
        }
        if (sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr *>(dst),
                   sizeof(*dst)) < 0) {
            record(d, t, seq, bytes.size(), "send-failed");
            return;
        }
        record(d, t, seq, bytes.size(), action);
    }
};

} // namespace

int main(int argc, char **argv)
{
    Relay relay;
    std::string record_path, ready_path;
    bool have_listen = false, have_to = false;
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        if (i + 1 >= argc)
            return usage();
        std::string v = argv[++i];
        if (a == "--listen" || a == "--to") {
            auto addr = parse_addr(v);
            if (!addr)
                return usage();
            (a == "--listen" ? relay.listen_addr : relay.to) = *addr;
            (a == "--listen" ? have_listen : have_to) = true;
        } else if (a == "--record") {
            record_path = v;
        } else if (a == "--ready") {
            ready_path = v;
        } else if (a == "--rule") {
            auto r = parse_rule(v);
            if (!r) {
                std::cerr << "korvex-relay: bad rule " << v << "\n";
                return usage();
            }
            relay.rules.push_back(*r);
        } else if (a == "--loss") {
            relay.loss = std::strtod(v.c_str(), nullptr);
        } else if (a == "--seed") {
            relay.rng.seed(uint32_t(std::strtoul(v.c_str(), nullptr, 10)));
        } else if (a == "--mtu") {
            relay.mtu = std::strtol(v.c_str(), nullptr, 10);
        } else {
            return usage();
        }
    }
    if (!have_listen || !have_to || record_path.empty())
        return usage();
    relay.rec = std::fopen(record_path.c_str(), "a");
    if (!relay.rec || !relay.open())
        return 2;
    struct sigaction sa {
    };
    sa.sa_handler = on_signal;
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGINT, &sa, nullptr);
    if (!ready_path.empty())
        std::ofstream(ready_path) << getpid() << "\n";
    relay.run();
    return 0;
}
