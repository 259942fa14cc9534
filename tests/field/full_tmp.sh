#!/usr/bin/env bash
# An RE whose /tmp is full pairs all the same: the parameter file cannot be
# written, which the RE logs as a failure naming the file and the error
# (never the parameters), and the CAP still reports success.
. "$(dirname "$0")/../sim/lib.sh"
. "$(dirname "$0")/pair_lib.sh"
require_routersim

pair_routers

# A tiny tmpfs over the RE's /tmp, filled up.
"$RS" exec re -- mount -t tmpfs -o size=16k,mode=1777 tmpfs /tmp || bad "tiny tmpfs on re's /tmp"
"$RS" exec re -- sh -c 'cat /dev/zero >/tmp/filler' 2>/dev/null
check_not "re's /tmp is full" "$RS" exec re -- sh -c 'echo x >/tmp/room' 2>/dev/null
"$RS" exec re -- rm -f /tmp/room

probe_re
join_waits
press_button
pairing_completes
check_log re "daemon\.err korvex-discovery\[[0-9]+\]: write /tmp/extra_wifi_param failed: No space left on device"
check_not "re wrote no empty or cut parameter file" \
	"$RS" exec re -- test -e /tmp/extra_wifi_param
check_not "the parameters never reach the log" grep -q "sim-initbuf" "$RE/var/log/messages"
check_not "no password reaches the log" grep -q "not-a-secret" "$RE/var/log/messages"
finish_with_logs
