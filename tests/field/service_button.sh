#!/usr/bin/env bash
# ctest: slow
# The pairing button's hotplug hook with a hung daemon: procd runs hotplug
# handlers one at a time, so the hook's bus call is bounded (ubus -t 5) and
# the hook ends with the bus's timeout status in its log line instead of
# holding every later hotplug event of the router. Waits the real 5 s of
# that bound once.
. "$(dirname "$0")/../sim/lib.sh"
require_routersim

up cap --init-script
ROOT=$("$RS" root cap)
pid=$(cat "$ROOT/var/run/sim/daemon.pid")
HOOK=/etc/hotplug.d/button/50-korvex-discovery
check_match "the hook bounds its bus call, options before the command" \
	'^ubus -t [1-9] call korvex-discovery start_mesh' "$(grep -E '^[[:space:]]*ubus ' "$ROOT$HOOK")"

# A daemon that answers: the press reaches it, no failure is logged.
"$RS" exec cap -- env ACTION=pressed BUTTON=wps SEEN=1 SUBSYSTEM=button hotplug-call button
check_eq "a press with the daemon answering" 0 "$?"
check_eq "no failure line" 0 "$(grep -c 'pairing button: start_mesh failed' "$ROOT/var/log/messages")"

# The daemon stopped (SIGSTOP): on the bus, but it never answers.
"$RS" exec cap -- kill -STOP "$pid"
# Capped at 20 s: four times the hook's bound, and below the 30 s an
# unbounded call waits (ubus's default), which is what this catches.
timeout 20 "$RS" exec cap -- env ACTION=pressed BUTTON=wps SEEN=0 SUBSYSTEM=button hotplug-call button
st=$?
"$RS" exec cap -- kill -CONT "$pid"
check_eq "the hook ends within its bound, by itself" 0 "$st"
# ubus exits 256 - UBUS_STATUS_TIMEOUT (7) when the call timed out.
check_log cap "daemon\.err korvex-discovery: pairing button: start_mesh failed \(ubus status 249\)"
check_eq "the daemon answers again once continued" 0 \
	"$("$RS" exec cap -- ubus call korvex-discovery status >/dev/null 2>&1; echo $?)"
finish_with_logs
