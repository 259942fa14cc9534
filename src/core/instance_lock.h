// One daemon per router. A second instance (started by hand while the
// service runs) must stop before it touches the driver or any shared file:
// its mesh init would replace the running daemon's public key and empty the
// driver's join list.
//
// The guard is a unix socket bound to the abstract name "@korvex-discovery"
// for the process's life. Nothing on disk can take it away or stand in its
// way (a symlink, FIFO, directory or hard link planted at a path), and the
// kernel frees the name however the holder ends (a crash, SIGKILL, procd's
// stop), so nothing left behind blocks a restart. Abstract names belong to a
// network namespace: one router is one namespace, as on the device and in
// the simulation, where each simulated router has its own. The socket is
// close-on-exec: no shell command the daemon runs keeps it after it.
//
// The pid file is a record for people and for the refusal line. It is
// written only into a regular file with one link that this user owns;
// anything else found there is logged and left as it was.
#pragma once

inline constexpr const char *KORVEX_INSTANCE_LOCK_FILE = "/var/run/korvex-discovery.pid";
// As ss(8) shows it: '@' stands for the leading NUL of the abstract name.
inline constexpr const char *KORVEX_INSTANCE_GUARD_NAME = "@korvex-discovery";

enum {
    KORVEX_INSTANCE_OWN = 0,        // this process holds the guard now
    KORVEX_INSTANCE_ELSEWHERE = 1,  // another process holds it: do not start
    KORVEX_INSTANCE_UNGUARDED = -1, // could not be tried (logged): start without it
};

// Binds the guard, then writes this process's pid into the pid file.
// ELSEWHERE is logged at priority 3 (and on standard error) with the
// holder's pid as its pid file tells it; a socket that cannot be made or
// bound for another reason gives UNGUARDED, logged at priority 3. A pid file
// that cannot or must not be written is logged at priority 3 and changes
// nothing else. Never waits: no open blocks, nothing is retried.
int korvex_instance_lock();

// Lets go of the guard (at the end of main; the kernel would do it anyway).
void korvex_instance_unlock();
