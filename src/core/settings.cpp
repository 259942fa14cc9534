#include "core/settings.h"

#include "core/cmd.h"
#include "core/log.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

namespace
{

// A decimal number, optionally negative, and nothing else.
bool parse_int(const char *text, long *out)
{
    const char *p = text[0] == '-' ? text + 1 : text;
    // Checked before strtol, which alone would accept leading blanks, a plus sign or trailing
    // text: "-5" passes, "+5", "5s" and "-" do not.
    if (*p == '\0' || strspn(p, "0123456789") != strlen(p))
        return false;
    errno = 0;
    long v = strtol(text, nullptr, 10);
    if (errno == ERANGE)
        return false;
    *out = v;
    return true;
}

int clear_sync = 1;

} // namespace

int korvex_setting_int(const char *option, int def, int min, int max)
{
    std::string cmd = std::string("uci -q get korvex-discovery.main.") + option;
    // Room for any sane value; a value that fills the buffer is refused
    // rather than read cut.
    char buf[64] = {};
    if (!get_cmd_result(cmd, buf, sizeof buf) || buf[0] == '\0')
        return def;
    long v = 0;
    // The order matters: v is compared with the bounds only once parse_int has set it. For the
    // command time limit, "600" is taken, while "0" and "601" give 120.
    if (strlen(buf) >= sizeof buf - 1 || !parse_int(buf, &v) || v < min || v > max) {
        korvex_log(LOG_ERR,
                   "korvex-discovery.main.%s: '%s' is not a number from %d to %d, using %d\n",
                   option, buf, min, max, def);
        return def;
    }
    return static_cast<int>(v);
}

void korvex_settings_load()
{
    korvex_cmd_set_timeout(korvex_setting_int(KORVEX_SETTING_CMD_TIMEOUT,
                                              KORVEX_CMD_TIMEOUT_DEFAULT, KORVEX_CMD_TIMEOUT_MIN,
                                              KORVEX_CMD_TIMEOUT_MAX));
    clear_sync = korvex_setting_int(KORVEX_SETTING_CLEAR_SYNC, 1, 0, 1);
}

int korvex_clear_sync()
{
    return clear_sync;
}

void korvex_set_clear_sync(int on)
{
    clear_sync = on ? 1 : 0;
}
