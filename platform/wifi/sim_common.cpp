/*
 * Gives the simulated library and the injector one shared idea of where files lie, how MACs and
 * hex are written and what an event datagram looks like. Paths start from sim_path, and a router's
 * own MAC, read from its file, selects its directory in the air, where its event socket lives.
 * Files are replaced whole through a rename and read back only at their exact size. encode_event
 * and decode_event are two halves of one format and must change together.
 */
#include "sim_common.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace korvex_wifi
{

// Plain concatenation with no separator added, so path must start with a slash. With the variable
// unset the path is returned as it is.
std::string sim_path(std::string_view path)
{
    const char *root = getenv("KORVEX_WIFI_SIM_ROOT");
    std::string out = root ? root : "";
    out += path;
    return out;
}

static int hex_value(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

std::optional<Mac> parse_mac(std::string_view text)
{
    Mac mac{};
    // 17 characters are six pairs and five colons, 12 are six bare pairs. Fixing the length first
    // keeps every index below in range.
    const bool colons = text.size() == 17;
    if (!colons && text.size() != 12)
        return std::nullopt;
    size_t pos = 0;
    for (size_t i = 0; i < 6; i++) {
        if (colons && i > 0 && text[pos++] != ':')
            return std::nullopt;
        int hi = hex_value(text[pos]);
        int lo = hex_value(text[pos + 1]);
        if (hi < 0 || lo < 0)
            return std::nullopt;
        mac[i] = static_cast<uint8_t>(hi << 4 | lo);
        pos += 2;
    }
    return mac;
}

// Always lower case with colons, whichever form was parsed. Directory and offer names are built
// from it, so a change here would stop routers from finding each other's files.
std::string format_mac(const uint8_t *mac)
{
    char buf[18];
    snprintf(buf, sizeof(buf), "%02x:%02x:%02x:%02x:%02x:%02x", mac[0], mac[1], mac[2], mac[3],
             mac[4], mac[5]);
    return buf;
}

std::optional<Mac> read_own_mac()
{
    char buf[64] = {};
    FILE *f = fopen(sim_path("/etc/sim/wifi/mac").c_str(), "re");
    if (!f)
        return std::nullopt;
    size_t n = fread(buf, 1, sizeof(buf) - 1, f);
    fclose(f);
    std::string_view text(buf, n);
    // parse_mac checks the exact length, so the newline that ends a text file has to go first.
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' '))
        text.remove_suffix(1);
    return parse_mac(text);
}

std::string air_dir(const uint8_t *mac)
{
    return sim_path("/sim/air/") + format_mac(mac);
}

std::string event_sock_path(const uint8_t *mac)
{
    return air_dir(mac) + "/event.sock";
}

std::string hex_encode(std::span<const uint8_t> bytes)
{
    static const char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (uint8_t b : bytes) {
        out += digits[b >> 4];
        out += digits[b & 15];
    }
    return out;
}

// nullopt means malformed text, either an odd digit count or a character that is not hex; empty
// text is valid and yields an empty vector.
std::optional<std::vector<uint8_t>> hex_decode(std::string_view text)
{
    if (text.size() % 2)
        return std::nullopt;
    std::vector<uint8_t> out;
    out.reserve(text.size() / 2);
    for (size_t i = 0; i < text.size(); i += 2) {
        int hi = hex_value(text[i]);
        int lo = hex_value(text[i + 1]);
        if (hi < 0 || lo < 0)
            return std::nullopt;
        out.push_back(static_cast<uint8_t>(hi << 4 | lo));
    }
    return out;
}

std::string json_string(std::string_view text)
{
    std::string out = "\"";
    for (unsigned char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20) {
            char buf[8];
            snprintf(buf, sizeof(buf), "\\u%04x", c);
            out += buf;
        } else {
            out += static_cast<char>(c);
        }
    }
    out += '"';
    return out;
}

bool mkdir_p(const std::string &dir)
{
    if (dir.empty())
        return true;
    // Starts at 1 to skip a leading slash, which would otherwise give an empty first part. "/a/b"
    // makes "/a", then "/a/b" once no further slash is found.
    for (size_t pos = 1;; pos++) {
        pos = dir.find('/', pos);
        std::string part = dir.substr(0, pos);
        if (mkdir(part.c_str(), 0755) != 0 && errno != EEXIST)
            return false;
        if (pos == std::string::npos)
            return true;
    }
}

bool write_file_atomic(const std::string &path, std::span<const uint8_t> bytes)
{
    size_t slash = path.rfind('/');
    if (slash != std::string::npos && !mkdir_p(path.substr(0, slash)))
        return false;
    // The temporary file sits beside its target because rename is atomic only within one
    // filesystem; the pid keeps processes writing the same file apart.
    std::string tmp = path + ".tmp." + std::to_string(getpid());
    int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0)
        return false;
    bool ok = write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
    // close comes first in the condition so that it runs even after a failed write, and its own
    // error counts too, since some filesystems report a write failure only there.
    ok = close(fd) == 0 && ok;
    if (ok && rename(tmp.c_str(), path.c_str()) == 0)
        return true;
    unlink(tmp.c_str());
    return false;
}

bool read_file_exact(const std::string &path, std::span<uint8_t> out)
{
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    // One byte more than wanted, so a file that is too long shows itself. Reading into a separate
    // buffer leaves out untouched on failure.
    std::vector<uint8_t> buf(out.size() + 1);
    size_t got = 0;
    while (got < buf.size()) {
        ssize_t n = read(fd, buf.data() + got, buf.size() - got);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        got += static_cast<size_t>(n);
    }
    close(fd);
    // A longer or shorter file is not a record of this kind.
    if (got != out.size())
        return false;
    memcpy(out.data(), buf.data(), out.size());
    return true;
}

std::vector<uint8_t> encode_event(const Event &ev)
{
    std::vector<uint8_t> out(ev.name.begin(), ev.name.end());
    // The layout is name, NUL, flag, data: "x" with the byte 0a becomes 78 00 01 0a. The flag
    // keeps absent data distinct from empty data.
    out.push_back(0);
    out.push_back(ev.has_data ? 1 : 0);
    if (ev.has_data)
        out.insert(out.end(), ev.data.begin(), ev.data.end());
    return out;
}

std::optional<Event> decode_event(std::span<const uint8_t> dgram)
{
    const void *nul = memchr(dgram.data(), 0, dgram.size());
    if (!nul)
        return std::nullopt;
    size_t name_len = static_cast<size_t>(static_cast<const uint8_t *>(nul) - dgram.data());
    // The flag byte must exist after the NUL, hence the 2. A 12-letter name has its NUL at 12, its
    // flag at 13 and its data from 14.
    if (name_len == 0 || name_len > kMaxEventName || name_len + 2 > dgram.size())
        return std::nullopt;
    Event ev;
    ev.name.assign(reinterpret_cast<const char *>(dgram.data()), name_len);
    uint8_t flag = dgram[name_len + 1];
    if (flag > 1)
        return std::nullopt;
    ev.has_data = flag == 1;
    auto rest = dgram.subspan(name_len + 2);
    // Data behind a flag of 0 contradicts itself, and encode_event never produces it, so the
    // datagram is refused rather than the data ignored.
    if (!ev.has_data && !rest.empty())
        return std::nullopt;
    if (rest.size() > kMaxEventData)
        return std::nullopt;
    ev.data.assign(rest.begin(), rest.end());
    return ev;
}

} // namespace korvex_wifi
