#include "core/radio.h"

#include "core/cmd.h"
#include "core/log.h"

#include <cstring>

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
