// Small text helpers for what tools and peers print.
#pragma once

// The value of one hex digit, or -1.
int korvex_hex_value(int c);
// atoi's value without its undefined overflow: leading blanks and a sign, then
// digits up to the first other character; no digits give 0, a value beyond
// int is clamped.
int korvex_atoi(const char *text);
// ASCII letters upper-cased in place; NULL stays NULL.
char *korvex_str_upper(char *s);
