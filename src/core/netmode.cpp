#include "core/netmode.h"

// Written on the event-loop thread only (command line, local configuration).
static int g_netmode = NETMODE_CAP;

void korvex_netmode_set(int mode)
{
    g_netmode = mode;
}

int korvex_netmode_get()
{
    return g_netmode;
}
