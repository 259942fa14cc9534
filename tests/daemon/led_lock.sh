#!/usr/bin/env bash
# The discovery LED pattern and the mesh lock as other processes see it.
. "$(dirname "$0")/lib.sh"

up cap --mesh-ver 3
ROOT=$(rs root cap)
LOCK=$ROOT/var/run/brisd.lock
now() { cut -d. -f1 /proc/uptime; } # the routers share the kernel's clock

probe() { rs wifi cap probe --mac "$1" --rssi 60 --node-type 1 --ssid s --model m --mesh-ver 4; }

# A new agent with the lock free: discovery pattern on.
probe 02:aa:00:00:00:01
expect_call cap '^\["lumask","mesh_discovery"\]$'
expect_eq "one LED command per new agent" "$(calls_count cap 'mesh_discovery')" 1
probe 02:aa:00:00:00:01
expect_eq "no LED command for a known agent" "$(calls_count cap 'mesh_discovery')" 1

# Shutdown with the lock free: the finished pattern.
expect_eq "stop status" "$(rs stop cap)" 0
expect_call cap '^\["lumask","mesh_finish"\]$'

# Another process holds the lock (a number and a newline, shorter than 32
# bytes). The lock file is a FIFO here, so each time the daemon reads the
# lock a writer of ours is released: that tells when a read happened,
# without sleeping for the detect timer.
rs start cap >/dev/null || fail "restart"
: >"$ROOT/var/log/platform-calls" # from here on, only new calls count
mkfifo "$LOCK"
hold() { timeout "${1:-25}" sh -c 'printf "%s\n" "$1" >"$2"' sh "$(now)" "$LOCK"; }
hold 5 &
writer=$!
probe 02:aa:00:00:00:02 # new agent: one lock read
wait $writer
expect_eq "new agent read the lock" "$?" 0
expect_eq "no LED command while locked" "$(calls_count cap 'mesh_discovery')" 0
call cap status
expect_eq "agent recorded while locked" "$(json 'r["count"]')" 1
# The first detect run, 10 s after the report, reads the lock once.
hold 25
expect_eq "first detect run read the lock" "$?" 0
# Released: the next run (2 s later) finds agents and a free lock.
rm -f "$LOCK"
expect_call cap '^\["lumask","mesh_discovery"\]$' 10
expect_eq "pattern back after the release, once" "$(calls_count cap 'mesh_discovery')" 1

# Shutdown while another process holds the lock: LED and file left alone.
printf '%s' "$(now)" >"$LOCK"
cp "$LOCK" "$ROUTERSIM_DIR/lock.before"
before=$(calls_count cap 'mesh_finish')
expect_eq "stop status (locked)" "$(rs stop cap)" 0
expect_eq "no mesh_finish while locked" "$(calls_count cap 'mesh_finish')" "$before"
if cmp -s "$LOCK" "$ROUTERSIM_DIR/lock.before"; then pass "foreign lock untouched"; else fail "foreign lock changed"; fi

finish
