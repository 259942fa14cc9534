// korvex-initsync-client: sends init-sync datagrams as an RE would, or
// malformed ones, and reports the answer. Run inside a router (or a router's
// network namespace).
//   --to IP[:PORT]   the server (port 5999 by default)
//   --type N         the message type byte
//   --mac MAC        the payload: six bytes
//   --len N          write N into the header instead of the true length
//   --le             write the length little-endian
//   --raw HEX        send exactly these bytes instead
//   --wait-answer S  wait up to S seconds for an answer (default: none)
//   --save FILE      write the answer's payload to FILE (never printed: it
//                    is the configuration)
//   --repeat N       send N times, each after the previous answer, and print
//                    each round trip in microseconds and their median and p99
// Prints "sent=N", then "type=T reserved=R len=L recvd=B payload_len=P" for
// an answer, or "no answer"; exit 0 with an answer (or when none was waited
// for), 1 without, 2 for bad arguments.
#include <arpa/inet.h>
#include <netinet/ether.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "mesh/init_sync.h"

namespace
{

int usage()
{
    std::cerr << "usage: korvex-initsync-client --to IP[:PORT] (--type N --mac MAC [--len N|--le]"
                 " | --raw HEX) [--wait-answer S] [--save FILE] [--repeat N]\n";
    return 2;
}

std::optional<std::vector<uint8_t>> parse_hex(const std::string &hex)
{
    std::vector<uint8_t> out;
    if (hex.size() % 2)
        return std::nullopt;
    for (size_t i = 0; i < hex.size(); i += 2) {
        char *end = nullptr;
        std::string byte = hex.substr(i, 2);
        long v = std::strtol(byte.c_str(), &end, 16);
        if (*end)
            return std::nullopt;
        out.push_back(static_cast<uint8_t>(v));
    }
    return out;
}

struct Answer {
    std::vector<uint8_t> bytes;
    long rtt_us;
};

std::optional<Answer> exchange(int fd, const sockaddr_in &dst, const std::vector<uint8_t> &msg,
                               bool wait)
{
    auto t0 = std::chrono::steady_clock::now();
    if (sendto(fd, msg.data(), msg.size(), 0, reinterpret_cast<const sockaddr *>(&dst),
               sizeof(dst)) != static_cast<ssize_t>(msg.size())) {
        std::perror("sendto");
        return std::nullopt;
    }
    if (!wait)
        return Answer{};
    std::vector<uint8_t> buf(65536);
    ssize_t n = recv(fd, buf.data(), buf.size(), 0);
    auto t1 = std::chrono::steady_clock::now();
    if (n < 0)
        return std::nullopt;
    buf.resize(static_cast<size_t>(n));
    return Answer{buf, static_cast<long>(
                           std::chrono::duration_cast<std::chrono::microseconds>(t1 - t0).count())};
}

} // namespace

int main(int argc, char **argv)
{
    std::string to, mac_text, raw, save;
    std::optional<long> type, len;
    bool le = false;
    double wait_s = 0;
    long repeat = 0;
    for (int i = 1; i < argc; i++) {
        std::string opt = argv[i];
        auto value = [&]() -> const char * { return i + 1 < argc ? argv[++i] : nullptr; };
        const char *v = opt == "--le" ? "" : value();
        if (!v)
            return usage();
        if (opt == "--to")
            to = v;
        else if (opt == "--type")
            type = std::strtol(v, nullptr, 0);
        else if (opt == "--mac")
            mac_text = v;
        else if (opt == "--len")
            len = std::strtol(v, nullptr, 0);
        else if (opt == "--le")
            le = true;
        else if (opt == "--raw")
            raw = v;
        else if (opt == "--wait-answer")
            wait_s = std::strtod(v, nullptr);
        else if (opt == "--save")
            save = v;
        else if (opt == "--repeat")
            repeat = std::strtol(v, nullptr, 0);
        else
            return usage();
    }
    if (to.empty() || (raw.empty() && (!type || mac_text.empty())))
        return usage();

    std::string host = to;
    uint16_t port = KORVEX_INIT_SYNC_PORT;
    if (auto colon = to.find(':'); colon != std::string::npos) {
        host = to.substr(0, colon);
        port = static_cast<uint16_t>(std::strtol(to.c_str() + colon + 1, nullptr, 10));
    }

    std::vector<uint8_t> msg;
    if (!raw.empty()) {
        auto bytes = parse_hex(raw);
        if (!bytes)
            return usage();
        msg = *bytes;
    } else {
        const ether_addr *mac = ether_aton(mac_text.c_str());
        if (!mac)
            return usage();
        msg.assign(INIT_SYNC_HDR_LEN + INIT_SYNC_MAC_LEN, 0);
        uint32_t l = len ? static_cast<uint32_t>(*len) : static_cast<uint32_t>(msg.size());
        korvex_init_sync_msg_encode({static_cast<uint8_t>(*type), l}, msg.data());
        if (le)
            std::reverse(msg.begin() + 4, msg.begin() + 8);
        std::memcpy(msg.data() + INIT_SYNC_HDR_LEN, mac->ether_addr_octet, INIT_SYNC_MAC_LEN);
    }

    sockaddr_in dst = {};
    int fd = korvex_socket_init(KORVEX_SOCK_CLIENT, host.c_str(), port, &dst);
    if (fd < 0) {
        std::cerr << "bad address " << to << "\n";
        return 2;
    }
    bool wait = wait_s > 0 || repeat > 0;
    if (wait) {
        double s = wait_s > 0 ? wait_s : 5;
        timeval tv = {.tv_sec = static_cast<time_t>(s),
                      .tv_usec = static_cast<suseconds_t>((s - static_cast<long>(s)) * 1e6)};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    }

    if (repeat > 0) {
        std::vector<long> rtts;
        for (long r = 0; r < repeat; r++) {
            auto a = exchange(fd, dst, msg, true);
            if (!a) {
                std::cout << "round " << r << ": no answer\n";
                close(fd);
                return 1;
            }
            rtts.push_back(a->rtt_us);
            std::cout << "rtt_us=" << a->rtt_us << "\n";
        }
        std::sort(rtts.begin(), rtts.end());
        size_t p99 = std::min(rtts.size() - 1, (rtts.size() * 99 + 99) / 100 - 1);
        std::cout << "rounds=" << rtts.size() << " median_us=" << rtts[rtts.size() / 2]
                  << " p99_us=" << rtts[p99] << " max_us=" << rtts.back() << "\n";
        close(fd);
        return 0;
    }

    auto a = exchange(fd, dst, msg, wait);
    close(fd);
    if (!a) {
        std::cout << "sent=" << msg.size() << "\nno answer\n";
        return 1;
    }
    std::cout << "sent=" << msg.size() << "\n";
    if (!wait)
        return 0;
    const auto &b = a->bytes;
    if (b.size() < INIT_SYNC_HDR_LEN) {
        std::cout << "short answer recvd=" << b.size() << "\n";
        return 1;
    }
    InitSyncMsg hdr = korvex_init_sync_msg_decode(b.data());
    std::cout << "type=" << static_cast<int>(hdr.type)
              << " reserved=" << (b[1] | b[2] | b[3] ? "nonzero" : "0") << " len=" << hdr.len
              << " recvd=" << b.size() << " payload_len=" << b.size() - INIT_SYNC_HDR_LEN << "\n";
    if (!save.empty()) {
        std::ofstream out(save, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char *>(b.data() + INIT_SYNC_HDR_LEN),
                  static_cast<std::streamsize>(b.size() - INIT_SYNC_HDR_LEN));
        if (!out) {
            std::cerr << "cannot write " << save << "\n";
            return 1;
        }
    }
    return 0;
}
