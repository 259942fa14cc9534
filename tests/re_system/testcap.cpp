// korvex-testcap: a CAP's init-sync server that misbehaves on request, for
// the RE-side system tests. Run inside a router (routersim exec); it answers
// REQs on ADDR:PORT with the text of a JSON file and records every datagram.
//   --addr IP          listen address (the router's LAN address)
//   --port P           listen port (5999)
//   --json FILE        the answer text (fake values only)
//   --record FILE      one line per datagram received:
//                        n=BYTES type=T len=L mac=MAC from=IP:PORT action=A
//                      and RECORD.fins holding the number of FINs so far
//   --ignore N         the first N REQs get no answer
//   --bad N            the next N answered REQs get a bad answer (default 1
//                      once --mode is given), the later ones a good one
//   --mode M           the bad answer: port (from ADDR:6000), addr:IP (from
//                      IP:PORT, a second address of this router), type (type
//                      byte 19), len (len one more than the datagram),
//                      json:FILE (this text instead)
//   --then-good 1      with port or addr: the genuine answer follows each bad
//                      one at once, from ADDR:PORT, to the same REQ
//   --hold FILE        before the first answer, wait until FILE exists (at
//                      most 20 s), so a join stays in its exchange meanwhile
//   --ready FILE       created once listening, holding the process ID (as
//                      the router sees it)
// Runs until SIGTERM or SIGINT; exit 0, or 2 for bad arguments or a socket
// that cannot be opened. The answer text is never printed.
#include <arpa/inet.h>
#include <netinet/ether.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <optional>
#include <string>

#include "mesh/init_sync.h"

namespace
{

volatile sig_atomic_t stop_flag = 0;

void on_signal(int)
{
    stop_flag = 1;
}

int usage()
{
    std::cerr << "usage: korvex-testcap --addr IP --json FILE --record FILE [--port P]"
                 " [--ignore N] [--bad N] [--mode port|addr:IP|type|len|json:FILE]"
                 " [--then-good 1] [--hold FILE] [--ready FILE]\n";
    return 2;
}

std::optional<std::string> read_text(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return std::nullopt;
    return std::string(std::istreambuf_iterator<char>(in), {});
}

bool file_exists(const std::string &path)
{
    return access(path.c_str(), F_OK) == 0;
}

std::string addr_text(const sockaddr_in &a)
{
    char ip[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &a.sin_addr, ip, sizeof(ip));
    return std::string(ip) + ":" + std::to_string(ntohs(a.sin_port));
}

struct Options {
    std::string addr, json, record, hold, ready, mode;
    uint16_t port = KORVEX_INIT_SYNC_PORT;
    long ignore = 0;
    long bad = -1;
    long then_good = 0;
};

bool parse_number(const char *s, long &out)
{
    char *end = nullptr;
    errno = 0;
    long v = std::strtol(s, &end, 10);
    if (errno != 0 || end == s || *end != '\0' || v < 0)
        return false;
    out = v;
    return true;
}

bool parse(int argc, char **argv, Options &o)
{
    for (int i = 1; i < argc; i += 2) {
        if (i + 1 >= argc)
            return false;
        std::string opt = argv[i];
        const char *val = argv[i + 1];
        long n = 0;
        if (opt == "--addr")
            o.addr = val;
        else if (opt == "--json")
            o.json = val;
        else if (opt == "--record")
            o.record = val;
        else if (opt == "--hold")
            o.hold = val;
        else if (opt == "--ready")
            o.ready = val;
        else if (opt == "--mode")
            o.mode = val;
        else if (opt == "--port" && parse_number(val, n) && n > 0 && n < 65536)
            o.port = static_cast<uint16_t>(n);
        else if (opt == "--ignore" && parse_number(val, n))
            o.ignore = n;
        else if (opt == "--bad" && parse_number(val, n))
            o.bad = n;
        else if (opt == "--then-good" && parse_number(val, n))
            o.then_good = n;
        else
            return false;
    }
    if (o.addr.empty() || o.json.empty() || o.record.empty())
        return false;
    if (o.bad < 0)
        o.bad = o.mode.empty() ? 0 : 1;
    if (o.bad > 0 && o.mode.empty())
        return false;
    return o.mode.empty() || o.mode == "port" || o.mode == "type" || o.mode == "len" ||
           o.mode.rfind("addr:", 0) == 0 || o.mode.rfind("json:", 0) == 0;
}

class Server
{
  public:
    explicit Server(Options o) : opt(std::move(o)) {}
    ~Server()
    {
        if (fd >= 0)
            close(fd);
        if (alt_fd >= 0)
            close(alt_fd);
    }
    Server(const Server &) = delete;
    Server &operator=(const Server &) = delete;

    int run()
    {
        fd = korvex_socket_init(KORVEX_SOCK_SERVER, opt.addr.c_str(), opt.port, nullptr);
        if (fd < 0) {
            std::cerr << "korvex-testcap: cannot listen on " << opt.addr << ":" << opt.port << "\n";
            return 2;
        }
        // A bad answer from elsewhere needs its own bound socket.
        if (opt.bad > 0 && (opt.mode == "port" || opt.mode.rfind("addr:", 0) == 0)) {
            std::string host = opt.mode == "port" ? opt.addr : opt.mode.substr(5);
            uint16_t port = opt.mode == "port" ? uint16_t(6000) : opt.port;
            alt_fd = korvex_socket_init(KORVEX_SOCK_SERVER, host.c_str(), port, nullptr);
            if (alt_fd < 0) {
                std::cerr << "korvex-testcap: cannot bind " << host << ":" << port << "\n";
                return 2;
            }
        }
        if (!opt.ready.empty())
            std::ofstream(opt.ready) << getpid() << "\n";
        write_fins();
        while (!stop_flag) {
            pollfd p{fd, POLLIN, 0};
            if (poll(&p, 1, 200) <= 0)
                continue;
            uint8_t buf[2048];
            sockaddr_in src{};
            socklen_t slen = sizeof(src);
            ssize_t n = recvfrom(fd, buf, sizeof(buf), MSG_DONTWAIT,
                                 reinterpret_cast<sockaddr *>(&src), &slen);
            if (n < 0)
                continue;
            handle(buf, static_cast<size_t>(n), src);
        }
        return 0;
    }

  private:
    Options opt;
    int fd = -1;
    int alt_fd = -1;
    long reqs = 0;
    long answered = 0;
    long fins = 0;
    bool held = false;

    void write_fins() { std::ofstream(opt.record + ".fins", std::ios::trunc) << fins << "\n"; }

    void record(const uint8_t *buf, size_t n, const sockaddr_in &src, const std::string &action)
    {
        uint8_t hdr[INIT_SYNC_HDR_LEN] = {};
        std::memcpy(hdr, buf, n < sizeof(hdr) ? n : sizeof(hdr));
        InitSyncMsg m = korvex_init_sync_msg_decode(hdr);
        uint8_t mac[6] = {};
        if (n > INIT_SYNC_HDR_LEN)
            std::memcpy(mac, buf + INIT_SYNC_HDR_LEN,
                        n - INIT_SYNC_HDR_LEN < sizeof(mac) ? n - INIT_SYNC_HDR_LEN : sizeof(mac));
        char mac_text[18];
        std::snprintf(mac_text, sizeof(mac_text), "%02x:%02x:%02x:%02x:%02x:%02x", mac[0], mac[1],
                      mac[2], mac[3], mac[4], mac[5]);
        std::ofstream(opt.record, std::ios::app)
            << "n=" << n << " type=" << int(m.type) << " len=" << m.len << " mac=" << mac_text
            << " from=" << addr_text(src) << " action=" << action << "\n";
    }

    void handle(const uint8_t *buf, size_t n, const sockaddr_in &src)
    {
        uint8_t type = n > 0 ? buf[0] : 0;
        if (type == INIT_SYNC_MSG_FIN) {
            fins++;
            record(buf, n, src, "fin");
            write_fins();
            return;
        }
        if (type != INIT_SYNC_MSG_REQ) {
            record(buf, n, src, "other");
            return;
        }
        if (++reqs <= opt.ignore) {
            record(buf, n, src, "ignored");
            return;
        }
        if (!opt.hold.empty() && !held) {
            for (int i = 0; i < 2000 && !file_exists(opt.hold) && !stop_flag; i++)
                usleep(10000);
            held = true;
        }
        bool bad = answered++ < opt.bad;
        record(buf, n, src, bad ? "bad-" + opt.mode.substr(0, opt.mode.find(':')) : "answered");
        answer(src, bad);
    }

    void answer(const sockaddr_in &to, bool bad)
    {
        std::string path = opt.json;
        if (bad && opt.mode.rfind("json:", 0) == 0)
            path = opt.mode.substr(5);
        std::optional<std::string> text = read_text(path);
        if (!text) {
            std::cerr << "korvex-testcap: cannot read the answer file\n";
            return;
        }
        if (text->size() > INIT_SYNC_RESP_TEXT_CAP - 1)
            text->resize(INIT_SYNC_RESP_TEXT_CAP - 1);
        uint8_t out[INIT_SYNC_RESP_BUF] = {};
        std::memcpy(out + INIT_SYNC_HDR_LEN, text->data(), text->size());
        size_t len = INIT_SYNC_HDR_LEN + text->size();
        InitSyncMsg m{INIT_SYNC_MSG_RESP, static_cast<uint32_t>(len)};
        int via = fd;
        if (bad && opt.mode == "type")
            m.type = 19;
        if (bad && opt.mode == "len")
            m.len = static_cast<uint32_t>(len + 1);
        if (bad && alt_fd >= 0)
            via = alt_fd;
        korvex_init_sync_msg_encode(m, out);
        if (sendto(via, out, len, 0, reinterpret_cast<const sockaddr *>(&to), sizeof(to)) < 0)
            std::cerr << "korvex-testcap: send to " << addr_text(to)
                      << " failed: " << std::strerror(errno) << "\n";
        if (bad && via != fd && opt.then_good)
            answer(to, false);
    }
};

} // namespace

int main(int argc, char **argv)
{
    Options o;
    if (!parse(argc, argv, o))
        return usage();
    struct sigaction sa {
    };
    sa.sa_handler = on_signal;
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGINT, &sa, nullptr);
    Server s(std::move(o));
    return s.run();
}
