/*
 * Keeps a set of MAC addresses in memory and mirrors it to a text file. load() fills the set from
 * the file, skipping lines it cannot use, and contains() looks only at memory. add() and remove()
 * change memory first, then have save() write the whole set out, so a failed save leaves the
 * change in memory only. load() has to come before the first change: a save writes just what
 * memory holds, which also drops comments and skipped lines from the file.
 */
#include "mesh/upgraded_nodes.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <utility>

#include "core/fd.h"
#include "core/log.h"
#include "core/mac.h"
#include "core/text.h"

namespace
{

// Malformed lines said one by one, then in one count.
constexpr int MALFORMED_SAID = 8;

// "AA:BB:CC:DD:EE:FF", either case; nothing else. The all-zero MAC is no node.
bool parse_line(const char *s, size_t n, uint8_t out[6])
{
    // The exact length keeps every index below in bounds: the last pair reads s[15] and s[16].
    if (n != 17)
        return false;
    for (size_t i = 0; i < 6; i++) {
        const int hi = korvex_hex_value(s[3 * i]), lo = korvex_hex_value(s[3 * i + 1]);
        // Pair i sits at 3i and 3i+1 with its colon at 3i+2; the last pair has none, as s[17] lies
        // past the text.
        if (hi < 0 || lo < 0 || (i < 5 && s[3 * i + 2] != ':'))
            return false;
        out[i] = static_cast<uint8_t>(hi << 4 | lo);
    }
    return !korvex_mac_is_zero(out);
}

bool blank(char c)
{
    // '\r' counts as blank so that a file with CRLF line ends still parses.
    return c == ' ' || c == '\t' || c == '\r';
}

} // namespace

KorvexUpgradedNodes::KorvexUpgradedNodes(std::string path) : path_(std::move(path)) {}

int KorvexUpgradedNodes::load()
{
    // Cleared before anything can fail: after -1 the record is empty, not the previous one.
    macs_.clear();
    const char *path = path_.c_str();
    struct stat st;
    if (lstat(path, &st) != 0) {
        if (errno == ENOENT)
            return 0;
        korvex_log(LOG_ERR, "cannot read %s: %s\n", path, korvex_strerror(errno).c_str());
        return -1;
    }
    // Looked at before the open, so that no FIFO or device is opened at all.
    if (!S_ISREG(st.st_mode)) {
        korvex_log(LOG_ERR, "%s is not a regular file, not read\n", path);
        return -1;
    }
    // The path may have changed since lstat(): O_NOFOLLOW refuses a link, O_NONBLOCK keeps a FIFO
    // from blocking the open, and fstat() judges the file actually opened.
    korvex::UniqueFd fd(open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!fd || fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
        korvex_log(LOG_ERR, "%s is not a regular file, not read\n", path);
        return -1;
    }
    // One byte over the limit tells a longer file from one of exactly 16384 bytes.
    std::string buf(KORVEX_UPGRADED_FILE_MAX + 1, '\0');
    size_t got = 0;
    while (got < buf.size()) {
        ssize_t r = read(fd.get(), &buf[got], buf.size() - got);
        if (r < 0 && errno == EINTR)
            continue;
        if (r < 0) {
            korvex_log(LOG_ERR, "cannot read %s: %s\n", path, korvex_strerror(errno).c_str());
            return -1;
        }
        if (r == 0)
            break;
        got += static_cast<size_t>(r);
    }
    bool cut = got > KORVEX_UPGRADED_FILE_MAX;
    if (cut) {
        korvex_log(LOG_ERR, "%s is longer than %zu bytes, the rest is not read\n", path,
                   KORVEX_UPGRADED_FILE_MAX);
        got = KORVEX_UPGRADED_FILE_MAX;
    }
    buf.resize(got);

    int line = 0, malformed = 0;
    bool full_said = false;
    for (size_t pos = 0; pos < buf.size();) {
        size_t end = buf.find('\n', pos);
        // A line cut by the bound is not a line.
        if (end == std::string::npos && cut)
            break;
        if (end == std::string::npos)
            end = buf.size();
        // Counted before blanks and comments are skipped, so that logged numbers match the file's
        // lines.
        line++;
        size_t b = pos, e = end;
        // Moved on before any continue below; after a last line without '\n' it lies past the
        // size, which ends the loop.
        pos = end + 1;
        while (b < e && blank(buf[b]))
            b++;
        while (e > b && blank(buf[e - 1]))
            e--;
        if (b == e || buf[b] == '#')
            continue;
        Mac mac;
        if (!parse_line(&buf[b], e - b, mac.data())) {
            if (++malformed <= MALFORMED_SAID)
                korvex_log(LOG_ERR, "%s line %d is not a MAC, skipped\n", path, line);
            continue;
        }
        // Checked before the bound, so a repeat in a full record does not count as one node too
        // many.
        if (contains(mac.data()))
            continue;
        if (macs_.size() >= KORVEX_UPGRADED_MAX) {
            if (!full_said)
                korvex_log(LOG_ERR, "%s holds more than %zu nodes, from line %d on not read\n",
                           path, KORVEX_UPGRADED_MAX, line);
            full_said = true;
            // Goes on instead of stopping, so that malformed lines further down are still counted.
            continue;
        }
        macs_.push_back(mac);
    }
    if (malformed > MALFORMED_SAID)
        korvex_log(LOG_ERR, "%s: %d more lines that are not a MAC skipped\n", path,
                   malformed - MALFORMED_SAID);
    return static_cast<int>(macs_.size());
}

bool KorvexUpgradedNodes::contains(const uint8_t mac[6]) const
{
    // The null check also serves remove(), which tests its argument only through this call.
    return mac != nullptr && std::any_of(macs_.begin(), macs_.end(), [mac](const Mac &m) {
               return std::memcmp(m.data(), mac, 6) == 0;
           });
}

int KorvexUpgradedNodes::add(const uint8_t mac[6])
{
    // A zero MAC would be skipped as malformed at the next load().
    if (mac == nullptr || korvex_mac_is_zero(mac))
        return -1;
    if (contains(mac))
        return 0;
    if (macs_.size() >= KORVEX_UPGRADED_MAX) {
        korvex_log(LOG_ERR, "%s is full (%zu nodes): " KORVEX_MAC_FMT " not recorded\n",
                   path_.c_str(), KORVEX_UPGRADED_MAX, KORVEX_MAC_ARGS(mac));
        return -1;
    }
    Mac m;
    std::memcpy(m.data(), mac, 6);
    macs_.push_back(m);
    if (!save()) {
        const int err = errno;
        korvex_log(LOG_ERR, "cannot write %s: %s; " KORVEX_MAC_FMT " recorded until restart only\n",
                   path_.c_str(), korvex_strerror(err).c_str(), KORVEX_MAC_ARGS(mac));
        return -1;
    }
    return 0;
}

KorvexUpgradedNodes::Removed KorvexUpgradedNodes::remove(const uint8_t mac[6])
{
    if (!contains(mac))
        return Removed::NotThere;
    macs_.erase(std::remove_if(macs_.begin(), macs_.end(),
                               [mac](const Mac &m) { return std::memcmp(m.data(), mac, 6) == 0; }),
                macs_.end());
    if (!save()) {
        const int err = errno;
        korvex_log(LOG_ERR, "cannot write %s: %s; " KORVEX_MAC_FMT " removed until restart only\n",
                   path_.c_str(), korvex_strerror(err).c_str(), KORVEX_MAC_ARGS(mac));
        return Removed::ThisRunOnly;
    }
    return Removed::Saved;
}

// A new file beside the path, made with O_CREAT | O_EXCL by mkostemp (which
// never follows or reuses anything standing at its name), synced, then
// renamed over the path: a reader sees the old file or the whole new one,
// and a link at the path is replaced as a name.
bool KorvexUpgradedNodes::save()
{
    std::string text;
    text.reserve(macs_.size() * 18);
    for (const Mac &m : macs_) {
        text += korvex_mac_text(m.data(), MacStyle::Upper).c_str();
        text += '\n';
    }
    char tmp[PATH_MAX];
    // A result of sizeof tmp or more means the name was cut short; snprintf sets no errno for
    // that, and the callers log errno.
    if (snprintf(tmp, sizeof tmp, "%s.XXXXXX", path_.c_str()) >= static_cast<int>(sizeof tmp)) {
        errno = ENAMETOOLONG;
        return false;
    }
    korvex::UniqueFd fd(mkostemp(tmp, O_CLOEXEC));
    if (!fd)
        return false;
    // Synced before the rename, so that after a power cut the path does not name a file whose data
    // never reached the disk.
    bool ok = fchmod(fd.get(), 0600) == 0 &&
              korvex::write_all(fd.get(), text.data(), text.size()) && fsync(fd.get()) == 0;
    // Kept before close() can overwrite it; a close error counts only when nothing failed earlier.
    int err = errno;
    if (fd.close() != 0 && ok) {
        ok = false;
        err = errno;
    }
    if (ok && rename(tmp, path_.c_str()) != 0) {
        ok = false;
        err = errno;
    }
    if (!ok) {
        unlink(tmp);
        // unlink() may have changed errno, which the callers read for their log line.
        errno = err;
        return false;
    }
    // The rename itself survives a power cut once the directory is synced.
    const size_t slash = path_.rfind('/');
    // "/etc/x" gives "/etc" and "x" gives "."; "/x" needs its own case, as substr(0, 0) would be
    // empty.
    const std::string dir = slash == std::string::npos ? "."
                            : slash == 0               ? "/"
                                                       : path_.substr(0, slash);
    korvex::UniqueFd d(open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    // The result is ignored because the new file already stands at the path.
    if (d)
        (void)fsync(d.get());
    return true;
}
