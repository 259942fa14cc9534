#!/usr/bin/env bash
# The LED tool holds (a hung lumask) while new MACs flood a CAP: the loop
# does not wait for it. All the new agents are taken and status answers
# while the tool holds; the flood leaves one LED command pending, not one per
# agent; once the tool answers again that one runs and nothing else, and the
# shutdown's LED command comes last, in order.
. "$(dirname "$0")/../sim/lib.sh"
require_routersim

N=300
up cap --mesh-ver 3
ROOT=$("$RS" root cap)
HOLD=/etc/sim/lumask/mesh_discovery.hold
LED='^\["lumask","mesh_discovery"\]$'
leds() { count_platform_calls cap "$LED"; }
# release: lets one held call of the tool go on (bounded, should none come).
release() { "$RS" exec cap -- timeout 10 sh -c ": >$HOLD"; }

"$RS" exec cap -- sh -c "mkdir -p ${HOLD%/*} && mkfifo $HOLD" || bad "hold planted"
# A loop that waited on the tool would take one probe and then stall.
timeout 60 "$RS" wifi cap probe-flood --count $N --mac-prefix 02:1e:d0 --rssi 50 --node-type 0 \
	--ssid flood --model fl --mesh-ver 4 >/dev/null
check_eq "the flood of $N new MACs is taken while the tool holds" 0 "$?"
check_platform_call cap "$LED"
bus_call cap status
check_eq "status answers while the tool holds" 0 "$RC"
check_eq "every new agent listed" $N "$(reply_json 'r["count"]')"
check_eq "one LED command started so far, the held one" 1 "$(leds)"

# From here the log holds only what comes after the held call.
: >"$ROOT/var/log/platform-calls"
release
check_eq "the held call ends" 0 "$?"
# The one pending command (the flood's repeats folded into it) starts next.
check_platform_call cap "$LED"
release
check_eq "the pending call ends" 0 "$?"
"$RS" exec cap -- rm -f $HOLD

# The stop runs what is queued, then the finished pattern, last.
check_eq "stop status" 0 "$("$RS" stop cap)"
check_eq "the flood left exactly one pending LED command" 1 "$(leds)"
check_eq "the finished pattern comes last" '["lumask","mesh_finish"]' \
	"$(grep '"lumask"' "$ROOT/var/log/platform-calls" | tail -n 1)"
finish_with_logs
