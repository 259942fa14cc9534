#!/usr/bin/env bash
# The discovery LED pattern and the mesh lock as other processes see it.
. "$(dirname "$0")/../sim/lib.sh"
require_routersim

up cap --mesh-ver 3
ROOT=$("$RS" root cap)
LOCK=$ROOT/var/run/brisd.lock
now() { cut -d. -f1 /proc/uptime; } # the routers share the kernel's clock

probe() { "$RS" wifi cap probe --mac "$1" --rssi 60 --node-type 1 --ssid s --model m --mesh-ver 4; }

# A new agent with the lock free: discovery pattern on.
probe 02:aa:00:00:00:01
check_platform_call cap '^\["lumask","mesh_discovery"\]$'
check_eq "one LED command per new agent" 1 "$(count_platform_calls cap 'mesh_discovery')"
probe 02:aa:00:00:00:01
check_eq "no LED command for a known agent" 1 "$(count_platform_calls cap 'mesh_discovery')"

# Shutdown with the lock free: the finished pattern.
check_eq "stop status" 0 "$("$RS" stop cap)"
check_platform_call cap '^\["lumask","mesh_finish"\]$'

# Another process holds the lock (a number and a newline, shorter than 32
# bytes). Each time the daemon reads the lock it opens the file, which an
# inotify watch of ours sees: that tells when a read happened, without
# sleeping for the detect timer.
"$RS" start cap >/dev/null || bad "restart"
: >"$ROOT/var/log/platform-calls" # from here on, only new calls count
printf '%s\n' "$(now)" >"$LOCK"
# opened S [CMD...]: runs CMD, then waits up to S seconds for the daemon to
# open the lock file; 0 once it did (the watch is set before CMD runs).
opened() {
	python3 - "$LOCK" "$@" <<'PY'
import ctypes, os, select, subprocess, sys, time
IN_OPEN = 0x20
libc = ctypes.CDLL(None, use_errno=True)
fd = libc.inotify_init1(os.O_CLOEXEC)
if fd < 0 or libc.inotify_add_watch(fd, sys.argv[1].encode(), IN_OPEN) < 0:
    sys.exit("inotify: " + os.strerror(ctypes.get_errno()))
if len(sys.argv) > 3:
    subprocess.run(sys.argv[3:], check=True, stdout=subprocess.DEVNULL)
end = time.monotonic() + float(sys.argv[2])
while (left := end - time.monotonic()) > 0:
    if select.select([fd], [], [], left)[0]:
        sys.exit(0)  # one open event: a read of the lock
sys.exit(124)
PY
}
opened 5 "$RS" wifi cap probe --mac 02:aa:00:00:00:02 --rssi 60 --node-type 1 --ssid s --model m \
	--mesh-ver 4 # new agent: one lock read
check_eq "new agent read the lock" 0 "$?"
check_eq "no LED command while locked" 0 "$(count_platform_calls cap 'mesh_discovery')"
bus_call cap status
check_eq "agent recorded while locked" 1 "$(reply_json 'r["count"]')"
# The first detect run, 10 s after the report, reads the lock once.
opened 25
check_eq "first detect run read the lock" 0 "$?"
# Released: the next run (2 s later) finds agents and a free lock.
rm -f "$LOCK"
check_platform_call cap '^\["lumask","mesh_discovery"\]$' 10
check_eq "pattern back after the release, once" 1 "$(count_platform_calls cap 'mesh_discovery')"

# Shutdown while another process holds the lock: LED and file left alone.
printf '%s' "$(now)" >"$LOCK"
cp "$LOCK" "$ROUTERSIM_DIR/lock.before"
before=$(count_platform_calls cap 'mesh_finish')
check_eq "stop status (locked)" 0 "$("$RS" stop cap)"
check_eq "no mesh_finish while locked" "$before" "$(count_platform_calls cap 'mesh_finish')"
if cmp -s "$LOCK" "$ROUTERSIM_DIR/lock.before"; then ok "foreign lock untouched"; else bad "foreign lock changed"; fi

finish_with_logs
