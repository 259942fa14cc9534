#include "core/cmd.h"

#include "core/log.h"

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <sys/wait.h>
#include <unistd.h>

namespace
{

struct PipeCloser {
    void operator()(FILE *f) const { pclose(f); }
};
using Pipe = std::unique_ptr<FILE, PipeCloser>;

class ShellRunner final : public KorvexCmdRunner
{
  public:
    int system(const char *cmd) override { return ::system(cmd); }

    std::optional<std::string> capture(const char *cmd, size_t max) override
    {
        Pipe p(popen(cmd, "r"));
        if (!p)
            return std::nullopt;
        // Give the command a moment to produce its answer before reading.
        usleep(5000);
        std::string out(max, '\0');
        size_t got = fread(out.data(), 1, max, p.get());
        out.resize(got);
        return out; // pclose (in the deleter) waits for the command
    }

    std::optional<std::string> capture_line(const char *cmd, size_t max) override
    {
        Pipe p(popen(cmd, "r"));
        if (!p)
            return std::nullopt;
        std::string line(max + 1, '\0');
        if (!fgets(line.data(), static_cast<int>(max + 1), p.get()))
            return std::string();
        line.resize(strlen(line.c_str()));
        return line;
    }
};

ShellRunner g_shell;
std::atomic<KorvexCmdRunner *> g_runner{&g_shell};

KorvexCmdRunner *runner()
{
    return g_runner.load(std::memory_order_acquire);
}

} // namespace

std::optional<std::string> KorvexCmdRunner::capture_line(const char *cmd, size_t max)
{
    auto out = capture(cmd, max);
    if (out) {
        size_t nl = out->find('\n');
        if (nl != std::string::npos)
            out->resize(nl + 1);
    }
    return out;
}

KorvexCmdRunner *korvex_set_cmd_runner(KorvexCmdRunner *r)
{
    return g_runner.exchange(r ? r : &g_shell, std::memory_order_acq_rel);
}

int korvex_exec_cmd(const char *cmd)
{
    if (!cmd)
        return -1;
    int st = runner()->system(cmd);
    if (st == -1)
        return -1;
    if (WIFEXITED(st) && WEXITSTATUS(st) != 0)
        return 1;
    // Exit status 0, and also a command ended by a signal.
    return 0;
}

char *get_cmd_result(const char *cmd, char *buf, size_t n)
{
    if (!cmd || !buf || n == 0)
        return nullptr;
    auto out = runner()->capture(cmd, n);
    if (!out) {
        korvex_log(LOG_ERR, "  popen %s fail! \n", cmd);
        return nullptr;
    }
    size_t len = out->size() < n ? out->size() : n;
    memcpy(buf, out->data(), len);
    if (len > 0 && buf[len - 1] == '\n')
        buf[len - 1] = '\0';
    if (len < n)
        buf[len] = '\0';
    // A full buffer loses its last byte to the terminator.
    buf[n - 1] = '\0';
    return buf;
}

int korvex_cmd_read_line(const char *cmd, char *buf, size_t n)
{
    if (!cmd || !buf || n == 0)
        return -1;
    auto line = runner()->capture_line(cmd, n - 1);
    if (!line)
        return -1;
    size_t len = line->size() < n - 1 ? line->size() : n - 1;
    memcpy(buf, line->data(), len);
    buf[len] = '\0';
    if (len == 0)
        return 0;
    buf[strcspn(buf, "\n")] = '\0';
    return 1;
}

std::string korvex_shell_quote(std::string_view text)
{
    std::string q;
    q.reserve(text.size() + 2);
    q += '\'';
    for (char c : text) {
        if (c == '\'')
            q += "'\\''";
        else
            q += c;
    }
    q += '\'';
    return q;
}

const char *ether_sprintf(const uint8_t mac[6])
{
    thread_local char buf[32];
    snprintf(buf, sizeof buf, "%02x:%02x:%02x:%02x:%02x:%02x", mac[0], mac[1], mac[2], mac[3],
             mac[4], mac[5]);
    return buf;
}

int korvex_hex_value(int c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

char *korvex_str_upper(char *s)
{
    if (!s)
        return nullptr;
    for (char *p = s; *p; ++p) {
        if (*p >= 'a' && *p <= 'z')
            *p = static_cast<char>(*p - 'a' + 'A');
    }
    return s;
}

uint8_t *korvex_parse_mac(const char *text, uint8_t out[6])
{
    if (!text || !out)
        return nullptr;
    const char *p = text;
    int k = 0;
    while (*p && k < 6) {
        // Separators are optional and may stand anywhere.
        if (*p == ':' || *p == '-') {
            ++p;
            continue;
        }
        int hi = korvex_hex_value(static_cast<unsigned char>(p[0]));
        int lo = hi < 0 ? -1 : korvex_hex_value(static_cast<unsigned char>(p[1]));
        if (lo < 0)
            return nullptr;
        out[k++] = static_cast<uint8_t>(16 * hi + lo);
        p += 2;
    }
    return out;
}

char *korvex_get_bh_band(char *buf, size_t size)
{
    if (!buf || size == 0)
        return nullptr;
    static constexpr const char *cmd = "ostrel backhaul get band";
    char answer[128] = {};
    if (!get_cmd_result(cmd, answer, sizeof answer) || answer[0] == '\0') {
        korvex_log(LOG_ERR, "korvex_exec_cmd: %s failed!\n", cmd);
        return nullptr;
    }
    size_t len = strlen(answer);
    if (len >= size) {
        korvex_log(LOG_ERR, "bufsize too small, need: %ld, current: %d, content: %s\n",
                   static_cast<long>(len), static_cast<int>(size), answer);
        return nullptr;
    }
    memcpy(buf, answer, len + 1);
    return buf;
}

int korvex_ch2freq(int channel)
{
    if (channel >= 1 && channel <= 13)
        return 2412 + 5 * (channel - 1);
    if (channel >= 36 && channel <= 165)
        return 5000 + 5 * channel;
    return 0;
}

void switch_conning_light(int state)
{
    // The LED tool's words end in one blank; every unknown state means "finished".
    const char *cmd = "lumask mesh_finish ";
    if (state == CONN_LIGHT_MESHING)
        cmd = "lumask meshing ";
    else if (state == CONN_LIGHT_JOIN)
        cmd = "lumask mesh_join ";
    korvex_exec_cmd(cmd);
}

void korvex_stat_log(const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    vprintf(fmt, ap);
    va_end(ap);
    fflush(stdout);
    // local1.info whatever facility syslog was opened with.
    va_start(ap, fmt);
    vsyslog(LOG_LOCAL1 | LOG_INFO, fmt, ap);
    va_end(ap);
}
