// The backhaul band and channel numbers as the platform names them.
#pragma once

#include <cstddef>

// The backhaul band word ("5g", "2g") from the mesh tool into buf, or NULL
// (logged) when the tool fails or the word does not fit.
char *korvex_get_bh_band(char *buf, size_t size);
// The centre frequency in MHz of a 2.4 GHz (1-13) or 5 GHz (36-165) channel, else 0.
int korvex_ch2freq(int channel);
