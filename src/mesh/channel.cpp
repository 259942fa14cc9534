#include "mesh/channel.h"

#include <cstdlib>
#include <cstring>
#include <string>

#include "core/cmd.h"
#include "core/text.h"
#include "core/log.h"

uint8_t korvex_cac_disabled = 0;

// Only the two literal words get past the comparisons, so nothing else is ever appended to the
// shell command.
void korvex_cac_ctrl(const char *action)
{
    if (action == nullptr || action[0] == '\0')
        return;
    if (std::strcmp(action, "enable") == 0) {
        if (korvex_cac_disabled != 1)
            return;
        korvex_cac_disabled = 0;
    } else if (std::strcmp(action, "disable") == 0) {
        if (korvex_cac_disabled != 0)
            return;
        korvex_cac_disabled = 1;
    } else {
        return;
    }
    std::string cmd = std::string("/usr/sbin/vorlink.sh cac_ctrl ") + action;
    korvex_log(LOG_INFO, "%s", cmd.c_str());
    korvex_exec_cmd(cmd);
}

int korvex_get_channel()
{
    char buf[64] = {};
    if (!get_cmd_result("/sbin/chanvoy.sh get_chan_5g", buf, sizeof(buf)) || buf[0] == '\0') {
        korvex_log(LOG_ERR, "/sbin/chanvoy.sh get_chan_5g failed!\n");
        return -1;
    }
    int ch = korvex_atoi(buf);
    if (ch < 36 || ch > 165) {
        korvex_log(LOG_ERR, "invalid channel number %d\n", ch);
        return -1;
    }
    return ch;
}

int korvex_dfs_channel()
{
    int ch = korvex_get_channel();
    if (ch < 0)
        return -1;
    // Channel 48 gives 0, 100 gives 1 and 149 gives 0.
    return ch >= 49 && ch <= 148 ? 1 : 0;
}

int korvex_channel_modify()
{
    return korvex_exec_cmd("/usr/sbin/vorlink.sh channel_modify");
}
