#include "mesh_support.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <syslog.h>

#include "mesh/node_list.h"

namespace
{
std::vector<mesh_test::LogLine> g_lines;
} // namespace

extern "C" void vsyslog(int prio, const char *fmt, va_list ap)
{
    char buf[1024];
    std::vsnprintf(buf, sizeof(buf), fmt, ap);
    g_lines.push_back({prio, buf});
}

namespace mesh_test
{

SyslogRecorder::SyslogRecorder()
{
    g_lines.clear();
}
SyslogRecorder::~SyslogRecorder()
{
    g_lines.clear();
}
const std::vector<LogLine> &SyslogRecorder::lines() const
{
    return g_lines;
}
void SyslogRecorder::clear()
{
    g_lines.clear();
}

bool SyslogRecorder::has(int prio, const std::string &text) const
{
    for (const auto &l : g_lines)
        if (l.prio == prio && l.text == text)
            return true;
    return false;
}

bool SyslogRecorder::contains(const std::string &part) const
{
    for (const auto &l : g_lines)
        if (l.text.find(part) != std::string::npos)
            return true;
    return false;
}

size_t SyslogRecorder::count(const std::string &text) const
{
    size_t n = 0;
    for (const auto &l : g_lines)
        n += l.text == text;
    return n;
}

std::string SyslogRecorder::dump() const
{
    std::string s;
    for (const auto &l : g_lines)
        s += "<" + std::to_string(l.prio) + "> " + l.text + (l.text.ends_with('\n') ? "" : "\n");
    return s;
}

RecordingOps::RecordingOps() : prev_(korvex_mesh_ops)
{
    suitmacs.clear();
    ifnames.clear();
    suitmacs_result = 0;
    ops_.set_suitmacs = [](const char *ifname, SuitMacsRecord *rec) {
        ifnames.emplace_back(ifname);
        suitmacs.push_back(*rec);
        return suitmacs_result;
    };
    korvex_mesh_ops = &ops_;
}

RecordingOps::~RecordingOps()
{
    korvex_mesh_ops = prev_;
}

CleanNodes::CleanNodes()
{
    korvex_mesh_nodes_free();
    korvex_cac_disabled = 0;
    korvex_suit_node_count = 0;
}

CleanNodes::~CleanNodes()
{
    korvex_mesh_nodes_free();
    korvex_cac_disabled = 0;
}

std::string hex(const uint8_t *p, size_t n)
{
    std::string s;
    char b[4];
    for (size_t i = 0; i < n; i++) {
        std::snprintf(b, sizeof(b), "%02x", p[i]);
        s += b;
    }
    return s;
}

} // namespace mesh_test

#include <cerrno>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

namespace mesh_test
{

bool private_var_run(std::string *why)
{
    static int state = -1;
    static std::string reason;
    if (state < 0) {
        state = 0;
        if (geteuid() != 0)
            reason = "needs root for a private mount namespace";
        else if (unshare(CLONE_NEWNS) != 0)
            reason = std::string("unshare(CLONE_NEWNS): ") + std::strerror(errno);
        else if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
                 mount("tmpfs", "/var/run", "tmpfs", 0, "size=64k,mode=755") != 0)
            reason = std::string("tmpfs on /var/run: ") + std::strerror(errno);
        else
            state = 1;
    }
    if (why)
        *why = reason;
    return state == 1;
}

std::string read_file(const char *path, bool *exists)
{
    FILE *f = std::fopen(path, "rb");
    if (exists)
        *exists = f != nullptr;
    if (!f)
        return {};
    std::string s;
    char buf[256];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0)
        s.append(buf, n);
    std::fclose(f);
    return s;
}

void write_file(const char *path, const std::string &text)
{
    FILE *f = std::fopen(path, "wb");
    ASSERT_NE(f, nullptr) << path;
    std::fwrite(text.data(), 1, text.size(), f);
    std::fclose(f);
}

} // namespace mesh_test
