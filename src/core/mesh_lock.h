// The mesh lock: "/var/run/brisd.lock", shared with the router's other pairing
// processes, holding the holder's uptime stamp.
#pragma once

#include <atomic>
#include <cstddef>

inline constexpr const char *KORVEX_MESH_LOCK_FILE = "/var/run/brisd.lock";
inline constexpr long KORVEX_MESH_LOCK_HOLD = 240; // seconds, inclusive

// Written on the event-loop thread, read by the RE join worker's unlock.
extern std::atomic<long> korvex_mesh_lock_stamp;

int f_string_read(const char *path, char *buf, size_t len);
int f_string_write(const char *path, const char *buf, size_t len);

int korvexAddMeshLock(long stamp);
void korvexRemoveMeshLock();
long korvexMeshLockStatus();

int korvex_mesh_lock_check();
int korvex_mesh_do_lock();
int korvex_mesh_unlock();
