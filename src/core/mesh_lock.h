// The mesh lock: "/var/run/brisd.lock", shared with the router's other pairing
// processes, holding the holder's uptime stamp.
#pragma once

#include <atomic>
#include <climits>
#include <cstddef>

inline constexpr const char *KORVEX_MESH_LOCK_FILE = "/var/run/brisd.lock";
inline constexpr long KORVEX_MESH_LOCK_HOLD = 240; // seconds, inclusive
// The status of a lock path that holds neither a regular file nor a link (a
// FIFO, a directory, a device): held by someone else, never by us (no
// uptime stamp reaches it), and never opened, so no read can block.
inline constexpr long KORVEX_MESH_LOCK_NOT_A_FILE = LONG_MAX;

// Ours alone (0600): "<stamp> <pid>\n" of the lock this daemon holds. Written
// before the lock file when the lock is taken and removed after it when the
// lock is released, so every lock file of ours is covered by a record. Other
// processes never read it; the lock file keeps its shared format.
inline constexpr const char *KORVEX_MESH_LOCK_RECORD = "/var/run/korvex-discovery.lock-stamp";

// Written on the event-loop thread, read by the RE join worker's unlock.
extern std::atomic<long> korvex_mesh_lock_stamp;

// Reads a regular file only, without waiting: anything else at path (a
// FIFO, a directory, a link) reads as no file, 0.
int f_string_read(const char *path, char *buf, size_t len);
// Replaces path as a whole (see mesh_lock.cpp): 1 on success, 0 otherwise,
// and then nothing is left at path that was not there before.
int f_string_write(const char *path, const char *buf, size_t len);

int korvexAddMeshLock(long stamp);
void korvexRemoveMeshLock();
long korvexMeshLockStatus();

int korvex_mesh_lock_check();
int korvex_mesh_do_lock();
int korvex_mesh_unlock();

// Once at start, before anything can take the lock: a lock that an earlier
// run of this daemon took and never released (killed or crashed mid-join) is
// removed, so that the restarted daemon can pair at once instead of waiting
// out the 240 s. Only a lock whose stamp is the recorded one, from a process
// that no longer runs this program, is removed; the record goes either way
// unless that process still runs.
void korvex_mesh_lock_recover();
