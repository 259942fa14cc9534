// The RE's side of init sync: turning the CAP's JSON answer into the
// platform's re-initialisation command. Runs on the RE join worker thread.
#pragma once

#include <string_view>

inline constexpr const char *KORVEX_EXTRA_WIFI_PARAM_FILE = "/tmp/extra_wifi_param";

// 0: the configuration was applied; -1: refused, or no shell; 1: the script
// exited non-zero.
int korvex_init_sync_response_handle(const char *json);

// Runs the platform's locale script with the label, base64-encoded and
// quoted (a label too long for 88 characters gives an empty argument).
void korvex_run_locale_script(std::string_view locale);

// 0 when the text holds none of the characters the shell gives a meaning,
// -1 (logged, naming the character) otherwise.
int check_injection(const char *text);
// fmt holds n conversions "%s", followed by n texts, checked in order.
int check_injection_args(const char *fmt, ...);

// Creates path anew holding text and a newline; never follows a link and
// never reuses a file that appears at path. 0, or -1 with errno set and no
// file left at path by this call (a partial file is removed).
int korvex_write_new_file(const char *path, std::string_view text);
