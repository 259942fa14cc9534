// Mesh start and stop (mesh version 4 and later), run by main outside the
// event loop: the interface wait, the key to the driver, the suite list, the
// mesh timers and the init-sync server.
#pragma once

#include "core/wlanif.h"
#include "mesh/mesh_state.h"

extern MeshPubKey korvex_mesh_pubkey;

int korvex_mesh_init(const char *ifname);
void korvex_mesh_deinit(const char *ifname);

int korvex_mesh_pubkey_init();
void korvex_suitmacs_clear();
int korvex_suitmacs_load();
