#include "mesh/backhaul_config.h"

#include <climits>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "mesh/channel.h"
#include "mesh/node_list.h"

namespace
{

// Appends one element; false when header (with the formatter's terminator)
// or value does not fit the bytes left.
bool put_element(uint8_t *out, size_t &pos, size_t &left, int type, const void *value, size_t n)
{
    int h = std::snprintf(reinterpret_cast<char *>(out + pos), left, "%d,%ld#", type,
                          static_cast<long>(n));
    if (h < 0 || static_cast<size_t>(h) >= left)
        return false;
    pos += static_cast<size_t>(h);
    left -= static_cast<size_t>(h);
    if (n > left)
        return false;
    if (n != 0)
        std::memcpy(out + pos, value, n);
    pos += n;
    left -= n;
    out[0]++;
    return true;
}

// A text field's length, or -1 when it has lost its terminator.
template <size_t N> long text_len(const char (&field)[N])
{
    size_t n = strnlen(field, N);
    return n == N ? -1 : static_cast<long>(n);
}

template <size_t N>
bool put_text(uint8_t *out, size_t &pos, size_t &left, int type, const char (&field)[N])
{
    long n = text_len(field);
    return n >= 0 && put_element(out, pos, left, type, field, static_cast<size_t>(n));
}

// One "%d" of scanf within the bytes of s: blanks, an optional sign, digits.
// Values beyond int saturate, which every later check rejects.
bool scan_int(std::string_view s, size_t &i, int &v)
{
    while (i < s.size() && (s[i] == ' ' || (s[i] >= '\t' && s[i] <= '\r')))
        i++;
    bool neg = false;
    if (i < s.size() && (s[i] == '+' || s[i] == '-'))
        neg = s[i++] == '-';
    size_t start = i;
    long long acc = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
        if (acc <= INT_MAX)
            acc = acc * 10 + (s[i] - '0');
        i++;
    }
    if (i == start)
        return false;
    if (neg)
        acc = -acc;
    v = acc > INT_MAX ? INT_MAX : acc < INT_MIN ? INT_MIN : static_cast<int>(acc);
    return true;
}

// The header's two numbers as "%d,%d#" reads them; the '#' itself is
// looked for separately, as the first one from the reading place on.
bool scan_header(std::string_view s, int &type, int &n)
{
    size_t i = 0;
    if (!scan_int(s, i, type))
        return false;
    if (i >= s.size() || s[i] != ',')
        return false;
    i++;
    return scan_int(s, i, n);
}

// Stores a text value; a repeated element replaces the earlier text whole.
template <size_t N> bool store_text(char (&field)[N], const uint8_t *v, size_t n)
{
    if (n > N - 1)
        return false;
    std::memset(field, 0, N);
    std::memcpy(field, v, n);
    return true;
}

} // namespace

int korvex_config_encode(const uint8_t *mac, uint8_t *out, size_t size, BackhaulConfig *record)
{
    if (mac == nullptr || out == nullptr || record == nullptr || size == 0)
        return -1;
    std::memset(out, 0, size);
    size_t pos = 1;
    size_t left = size - 1;

    if (!put_element(out, pos, left, KORVEX_ELEM_IPADDR, record->ipaddr, sizeof(record->ipaddr)))
        return -1;
    if (!put_text(out, pos, left, KORVEX_ELEM_SSID, record->ssid_bh) ||
        !put_text(out, pos, left, KORVEX_ELEM_PSWD, record->pswd_bh) ||
        !put_text(out, pos, left, KORVEX_ELEM_MGMT, record->mgmt_bh))
        return -1;
    if (MeshNode *node = korvex_mesh_node_find(mac)) {
        if (!put_text(out, pos, left, KORVEX_ELEM_LOCATE, node->locate))
            return -1;
    }
    // A failed query (-1) travels as 255.
    record->channel = static_cast<uint8_t>(korvex_get_channel());
    if (!put_element(out, pos, left, KORVEX_ELEM_CHANNEL, &record->channel, 1))
        return -1;

    std::printf("korvex_config_encode: block of %zu bytes, %d elements\n", size - left, out[0]);
    (void)std::fflush(stdout); // best effort: stdout may be closed
    return static_cast<int>(size - left);
}

int korvex_config_text_room(const BackhaulConfig &record, const char *locate, size_t size)
{
    auto header = [](int type, size_t n) {
        return static_cast<long>(std::snprintf(nullptr, 0, "%d,%ld#", type, static_cast<long>(n)));
    };
    auto len = [](const char *text, size_t field) { return strnlen(text, field); };
    long used = 1;
    used += header(KORVEX_ELEM_IPADDR, sizeof(record.ipaddr)) + long{sizeof(record.ipaddr)};
    used += header(KORVEX_ELEM_SSID, len(record.ssid_bh, sizeof(record.ssid_bh)));
    used += header(KORVEX_ELEM_PSWD, len(record.pswd_bh, sizeof(record.pswd_bh)));
    size_t mgmt = len(record.mgmt_bh, sizeof(record.mgmt_bh));
    used += header(KORVEX_ELEM_MGMT, mgmt) + static_cast<long>(mgmt);
    if (locate) {
        size_t n = strnlen(locate, sizeof(MeshNode::locate));
        used += header(KORVEX_ELEM_LOCATE, n) + static_cast<long>(n);
    }
    used += header(KORVEX_ELEM_CHANNEL, 1) + 1;
    return static_cast<int>(static_cast<long>(size) - used);
}

int korvex_config_decode(const uint8_t *in, size_t len, BackhaulConfig *record)
{
    if (in == nullptr || record == nullptr || len == 0 || in[0] == 0)
        return -1;
    size_t pos = 1;
    size_t left = len - 1;
    unsigned k = in[0];

    while (k != 0 && left != 0) {
        std::string_view rest(reinterpret_cast<const char *>(in + pos), left);
        int type = 0;
        int n = 0;
        if (!scan_header(rest, type, n))
            return -1;
        size_t hash = rest.find('#');
        if (hash == std::string_view::npos)
            return -1;
        size_t h = hash + 1;
        pos += h;
        left -= h;
        // A value must end before the buffer's last byte.
        if (n < 0 || static_cast<size_t>(n) >= left)
            return -1;
        const uint8_t *v = in + pos;
        size_t vn = static_cast<size_t>(n);
        switch (type) {
        case KORVEX_ELEM_IPADDR:
            if (vn < sizeof(record->ipaddr))
                return -1;
            std::memcpy(record->ipaddr, v, sizeof(record->ipaddr));
            break;
        case KORVEX_ELEM_SSID:
            if (!store_text(record->ssid_bh, v, vn))
                return -1;
            break;
        case KORVEX_ELEM_PSWD:
            if (!store_text(record->pswd_bh, v, vn))
                return -1;
            break;
        case KORVEX_ELEM_MGMT:
            if (!store_text(record->mgmt_bh, v, vn))
                return -1;
            break;
        case KORVEX_ELEM_LOCATE: {
            const void *nul = std::memchr(v, 0, vn);
            size_t tn = nul ? static_cast<size_t>(static_cast<const uint8_t *>(nul) - v) : vn;
            if (!store_text(record->locate, v, tn))
                return -1;
            break;
        }
        case KORVEX_ELEM_CHANNEL:
            // An empty value stores nothing; only a longer one is refused.
            if (vn > 1)
                return -1;
            if (vn == 1)
                record->channel = v[0];
            break;
        default:
            break; // unknown types are passed over but still count
        }
        pos += vn;
        left -= vn;
        k--;
    }
    return static_cast<int>(len - left);
}
