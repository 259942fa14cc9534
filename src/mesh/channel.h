// The 5 GHz channel as the platform's scripts report it, and the DFS
// channel availability check that pairing switches off while a node joins.
#pragma once

#include <cstdint>

// 1 while this daemon has the availability check switched off.
extern uint8_t korvex_cac_disabled;

// "enable" or "disable"; runs the platform's command only on a change.
void korvex_cac_ctrl(const char *action);
// The current 5 GHz channel (36..165), or -1 with a line at priority 3.
int korvex_get_channel();
// 1 on a DFS channel (49..148), 0 off one, -1 when the channel is unknown.
int korvex_dfs_channel();
// Asks the platform to leave a DFS channel; the command's status.
int korvex_channel_modify();
