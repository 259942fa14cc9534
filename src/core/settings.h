// The daemon's own tunables: UCI options of the section korvex-discovery.main,
// read once at start through the command runner. Every option has a built-in
// default, so a router without the package works as before; the daemon never
// writes the package.
#pragma once

// Option names under korvex-discovery.main (the service's own package,
// next to its start settings), all in one place.
#define KORVEX_SETTING_CMD_TIMEOUT "cmd_timeout" // seconds a platform command may run
#define KORVEX_SETTING_MAX_AGENTS "max_agents"   // bound of the agent list
#define KORVEX_SETTING_CLEAR_SYNC "clear_sync"   // 0: no configuration goes in clear

// The integer option korvex-discovery.main.<option> (`uci -q get`): def when it is
// not set or the command gives no answer; def and one line at priority 3 when
// it is not a decimal number from min to max.
int korvex_setting_int(const char *option, int def, int min, int max);

// Reads the settings and applies them (the command time limit, clear_sync).
// Called once at start, before anything else runs a command that could hang.
void korvex_settings_load();

// clear_sync as read at start: 1 (the default) lets the CAP answer in clear
// a request that does not announce the sealed exchange, for a node that
// never paired sealed; 0 sends no configuration in clear. Set by the
// settings' load (and by tests).
int korvex_clear_sync();
void korvex_set_clear_sync(int on);
