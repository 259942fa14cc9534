// What every mesh area may ask, below mesh init and the areas it starts:
// whether the mesh is up, and whether its interface is.
#pragma once

// True between a successful mesh init and mesh shutdown: the driver table,
// the key pair and the timers exist only then.
bool korvex_mesh_active();
// Set by mesh init and shutdown only.
void korvex_mesh_set_active(bool active);

// 1: the interface is up or running; 0: it is down; -1: no such interface.
int korvex_check_interface_ifup(const char *ifname);
// The interface wait: 0 once it is up, -1 (logged) after every check failed.
int korvex_wait_interface_ifup(const char *ifname);

// The interface wait: 11 checks 3 s apart (the pauses on the timebase).
inline constexpr int KORVEX_IFUP_CHECKS = 11;
inline constexpr int KORVEX_IFUP_PAUSE_MS = 3000;
