// One daemon per router. A second instance (started by hand while the
// service runs) must stop before it touches the driver or any shared file:
// its mesh init would replace the running daemon's public key and empty the
// driver's join list.
//
// The guard is an exclusive flock on a pid file, held for the process's
// life. The kernel releases it when the holder ends however it ends (a
// crash, SIGKILL, procd's stop), so a file left behind never blocks a
// restart; the file is therefore never removed (removing it would let a
// third instance lock a new file while the second still holds the old one).
// The descriptor is close-on-exec: no shell command the daemon runs keeps
// the lock alive after it.
#pragma once

inline constexpr const char *KORVEX_INSTANCE_LOCK_FILE = "/var/run/korvex-discovery.pid";

enum {
    KORVEX_INSTANCE_OWN = 0,        // this process holds the lock now
    KORVEX_INSTANCE_ELSEWHERE = 1,  // another process holds it: do not start
    KORVEX_INSTANCE_UNGUARDED = -1, // could not be tried (logged): start without it
};

// Takes the lock, writes this process's pid into the file and keeps the
// descriptor. ELSEWHERE is logged at priority 3 with the holder's pid as the
// file tells it; a file that is not a regular file (a FIFO, a directory) or
// cannot be opened or locked gives UNGUARDED, logged at priority 3. Never
// waits: the open is non-blocking, the lock is tried once.
int korvex_instance_lock();

// Lets go of the lock (at the end of main; the kernel would do it anyway).
void korvex_instance_unlock();
