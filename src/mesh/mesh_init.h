// Mesh start and stop (mesh version 4 and later), run by main outside the
// event loop: the interface wait, the key to the driver, the suite list, the
// mesh timers and the init-sync server.
#pragma once

#include "core/wlanif.h"

extern MeshPubKey korvex_mesh_pubkey;

int korvex_mesh_init(const char *ifname);
// True between a successful mesh init and mesh shutdown: the driver table,
// the key pair and the timers exist only then.
bool korvex_mesh_active();
void korvex_mesh_deinit(const char *ifname);

int korvex_check_interface_ifup(const char *ifname);
int korvex_wait_interface_ifup(const char *ifname);
int korvex_mesh_pubkey_init();
void korvex_suitmacs_clear();
int korvex_suitmacs_load();

// The interface wait: 11 checks 3 s apart (the pauses on the timebase).
inline constexpr int KORVEX_IFUP_CHECKS = 11;
inline constexpr int KORVEX_IFUP_PAUSE_MS = 3000;
