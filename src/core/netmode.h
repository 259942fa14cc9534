// The process-wide netmode: whether this router is the CAP or an RE.
#pragma once

enum { NETMODE_CAP = 1, NETMODE_RE = 2 };

void korvex_netmode_set(int mode);
int korvex_netmode_get();
