#include "mesh/re_apply.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <string>

#include <mbedtls/base64.h>

#include "core/cmd.h"
#include "core/fd.h"
#include "core/json.h"
#include "core/log.h"

namespace
{

// The order decides which character a check failure names.
constexpr char kForbidden[] = {'@', '`', '$', '#', ',', ';', '\'', '\\', '"',
                               '[', ']', '&', '*', '(', ')', '|',  '<',  '>'};
static_assert(sizeof(kForbidden) == 18);

// A member that is present and not JSON null, as json-c prints it.
bool member(json_object *obj, const char *name, std::string &out)
{
    json_object *v = nullptr;
    if (!json_object_object_get_ex(obj, name, &v) || !v) {
        korvex_log(LOG_ERR, "format error, no %s", name);
        return false;
    }
    const char *s = json_object_get_string(v);
    out = s ? s : "";
    return true;
}

// "none", or a leading part of it (the empty mode too), means an open network.
bool mode_is_none(const std::string &mode)
{
    return mode.size() <= 4 && std::string_view("none").substr(0, mode.size()) == mode;
}

} // namespace

void korvex_run_locale_script(std::string_view locale)
{
    unsigned char encoded[89] = {};
    size_t olen = 0;
    if (mbedtls_base64_encode(encoded, sizeof(encoded), &olen,
                              reinterpret_cast<const unsigned char *>(locale.data()),
                              locale.size()) != 0)
        memset(encoded, 0, sizeof(encoded)); // too long for 88 characters: empty argument
    std::string cmd = "/usr/bin/lua /usr/sbin/pelomar.lua locale " +
                      korvex_shell_quote(reinterpret_cast<const char *>(encoded));
    korvex_exec_cmd(cmd);
}

int korvex_write_new_file(const char *path, std::string_view text)
{
    // O_EXCL with O_NOFOLLOW: a link or file planted at the path (in a
    // world-writable directory) makes the create fail instead of being used.
    korvex::UniqueFd fd(open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd)
        return -1;
    bool ok = korvex::write_all(fd.get(), text.data(), text.size()) &&
              korvex::write_all(fd.get(), "\n", 1);
    int err = errno;
    if (fd.close() != 0 && ok) {
        ok = false;
        err = errno;
    }
    if (ok)
        return 0;
    // A cut parameter line would be read as a whole one: no file instead.
    unlink(path);
    errno = err;
    return -1;
}

int check_injection(const char *text)
{
    if (!text)
        return 0;
    for (char c : kForbidden) {
        if (strchr(text, c)) {
            korvex_log(LOG_ERR, "check injection failed: forbidden character '%c'\n", c);
            return -1;
        }
    }
    return 0;
}

int check_injection_args(const char *fmt, ...)
{
    if (!fmt)
        return 0;
    va_list ap;
    va_start(ap, fmt);
    int ret = 0;
    for (const char *p = strstr(fmt, "%s"); p; p = strstr(p + 2, "%s")) {
        if (check_injection(va_arg(ap, const char *)) != 0) {
            ret = -1;
            break;
        }
    }
    va_end(ap);
    return ret;
}

// Runs on the join worker, whose entry guards it: a failed allocation ends
// that join as a failed one.
int korvex_init_sync_response_handle(const char *json)
{
    korvex::JsonPtr obj(json ? json_tokener_parse(json) : nullptr);
    if (!obj) {
        korvex_log(LOG_ERR, "init sync answer is no valid JSON\n");
        return -1;
    }

    json_object *bsd_v = nullptr;
    if (!json_object_object_get_ex(obj.get(), "bsd", &bsd_v) || !bsd_v) {
        korvex_log(LOG_ERR, "format error, no %s", "bsd");
        return -1;
    }
    int bsd = json_object_get_int(bsd_v);

    std::string ssid_2g, pswd_2g, mgmt_2g, ssid_5g, pswd_5g, mgmt_5g;
    std::string ssid_bh, pswd_bh, mgmt_bh, initbuf;
    json_object *o = obj.get();
    if (!member(o, "ssid_2g", ssid_2g) || !member(o, "pswd_2g", pswd_2g) ||
        !member(o, "mgmt_2g", mgmt_2g))
        return -1;
    if (bsd == 0 && (!member(o, "ssid_5g", ssid_5g) || !member(o, "pswd_5g", pswd_5g) ||
                     !member(o, "mgmt_5g", mgmt_5g)))
        return -1;
    if (!member(o, "ssid_bh", ssid_bh) || !member(o, "pswd_bh", pswd_bh) ||
        !member(o, "mgmt_bh", mgmt_bh) || !member(o, "initbuf", initbuf))
        return -1;

    json_object *locale_v = nullptr;
    if (json_object_object_get_ex(o, "locale", &locale_v) && locale_v) {
        const char *s = json_object_get_string(locale_v);
        korvex_run_locale_script(s ? s : "");
    }

    // The text goes to the file directly. A failed write (a full /tmp) is
    // logged, never with the text, and the apply goes on: the parameters are
    // extras, the join itself does not depend on them.
    unlink(KORVEX_EXTRA_WIFI_PARAM_FILE);
    if (korvex_write_new_file(KORVEX_EXTRA_WIFI_PARAM_FILE, initbuf) != 0)
        korvex_log(LOG_ERR, "write %s failed: %s\n", KORVEX_EXTRA_WIFI_PARAM_FILE,
                   korvex_strerror(errno).c_str());

    if (mode_is_none(mgmt_2g))
        pswd_2g = "null";

    std::string cmd;
    auto q = korvex_shell_quote;
    if (bsd != 0) {
        if (check_injection_args("%s%s%s%s%s%s", ssid_2g.c_str(), pswd_2g.c_str(), mgmt_2g.c_str(),
                                 ssid_bh.c_str(), pswd_bh.c_str(), mgmt_bh.c_str()) != 0) {
            korvex_log(LOG_ERR, "init check params failed: func[%s] line[%d].\n",
                       "korvex_init_sync_response_handle", 563);
            return -1;
        }
        cmd = "/usr/sbin/vorlink.sh re_init_bsd " + q(ssid_2g) + " " + q(pswd_2g) + " " +
              q(mgmt_2g) + " " + q(ssid_bh) + " " + q(pswd_bh) + " " + q(mgmt_bh) + " " +
              std::to_string(0) + " " + q("apsta");
    } else {
        if (mode_is_none(mgmt_5g))
            pswd_5g = "null";
        if (check_injection_args("%s%s%s%s%s%s%s%s%s", ssid_2g.c_str(), pswd_2g.c_str(),
                                 mgmt_2g.c_str(), ssid_5g.c_str(), pswd_5g.c_str(), mgmt_5g.c_str(),
                                 ssid_bh.c_str(), pswd_bh.c_str(), mgmt_bh.c_str()) != 0) {
            korvex_log(LOG_ERR, "init check params failed: func[%s] line[%d].\n",
                       "korvex_init_sync_response_handle", 555);
            return -1;
        }
        cmd = "/usr/sbin/vorlink.sh re_init " + q(ssid_2g) + " " + q(pswd_2g) + " " + q(mgmt_2g) +
              " " + q(ssid_5g) + " " + q(pswd_5g) + " " + q(mgmt_5g) + " " + q(ssid_bh) + " " +
              q(pswd_bh) + " " + q(mgmt_bh) + " " + std::to_string(0) + " " + q("apsta");
    }
    obj.reset();
    return korvex_exec_cmd(cmd);
}
