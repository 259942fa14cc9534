#!/usr/bin/env bash
# A hundred presses of the pairing button at once (start_mesh from a
# hundred `ubus call` processes) on a CAP with ten new REs: a status call
# made once the first press was answered comes back while most presses are
# still waiting for their turn, and every press does its whole work, in
# turn: the ten REs are added strongest first, each later press renews the
# strongest, each press lights the pairing LED and is counted, and each call
# is answered with status 0. Then the bus goes away while presses wait.
# Each press pauses 100 ms, one after another: over 10 s.
# ctest: slow
. "$(dirname "$0")/../sim/lib.sh"
require_routersim

PRESSES=100
RES=10 # as button_res reports them
D='korvex-discovery\[[0-9]+\]: '

up cap --mac 02:00:00:00:0c:01
ROOT=$("$RS" root cap)

. "$(dirname "$0")/button_lib.sh"
check "ten REs reported" button_res cap
: >"$ROOT/var/log/platform-calls"
: >"$ROOT/var/log/wifi-ops"

button_burst cap $PRESSES &
presses=$!
if "$RS" wait cap /tmp/answers '^press' --timeout 60 >/dev/null; then
	ok "the first press is answered"
else
	bad "no press answered"
fi
"$RS" exec cap -- sh -c 'ubus -t 120 call korvex-discovery status >/dev/null 2>&1; echo "status $?" >>/tmp/answers'
wait $presses

ANSWERS=$ROOT/tmp/answers
check_eq "every press answered with status 0" "$PRESSES" "$(grep -cx 'press 0' "$ANSWERS")"
check_eq "status answered with status 0" 1 "$(grep -cx 'status 0' "$ANSWERS")"
after=$(sed -n '/^status/,$p' "$ANSWERS" | grep -c '^press')
echo "   presses answered after the status call: $after of $PRESSES"
# Each press takes its 100 ms pause in turn: the status call, made once
# the first press was answered, is answered before most of the others.
check "status answered before half the presses" [ "$after" -ge $((PRESSES / 2)) ]

# The effects, in turn: ten new REs strongest first, then the strongest
# renewed by each later press.
expected=$(for i in $(seq $RES -1 1) $(yes $RES | head -n $((PRESSES - RES))); do
	printf '{"op":"set_suitmacs","ifname":"wl0","action":2,"macs":["02:0b:00:00:00:%02x"]}\n' "$i"
done)
check_eq "the join list: each press added its RE, in turn" "$expected" \
	"$(grep '"op":"set_suitmacs"' "$ROOT/var/log/wifi-ops")"
check_eq "the pairing LED at each press" "$PRESSES" \
	"$(count_platform_calls cap '^\["lumask","meshing"\]$')"
check_eq "each press counted" "$PRESSES" \
	"$(grep -cE "local1\.info ${D}mesh\.re\.conn\.type=button:1$" "$ROOT/var/log/messages")"
check_not "no press refused" grep -qE "${D}start_mesh: .*refused" "$ROOT/var/log/messages"

# --- the bus goes away while presses wait: the waiting ones are dropped
# unanswered (their callers lost the bus too) with one line, none is
# answered on the new connection, and a press on it is handled.
PID=$(cat "$ROOT/var/run/sim/daemon.pid")
: >"$ROOT/tmp/answers"
: >"$ROOT/var/log/messages"
# Forty presses: seconds of them still waiting when the broker goes.
button_burst cap 40 &
presses=$!
"$RS" wait cap /tmp/answers '^press' --timeout 60 >/dev/null || bad "no press answered before the loss"
# Bounded (20 s): a broker that ignores the signal fails the test here.
check "ubusd killed" "$RS" exec cap -- sh -c 'kill -KILL $(pidof ubusd) && i=0 && while pidof ubusd >/dev/null; do i=$((i + 1)); [ $i -le 2000 ] || exit 1; sleep 0.01; done'
wait $presses
check "ubusd started again" "$RS" exec cap -- sh -c '/usr/sbin/ubusd </dev/null >>/var/log/ubusd.out 2>&1 &'
check_log cap "daemon\.info ${D}ubus connection restored$" 20
check_log cap "daemon\.err ${D}start_mesh: [0-9]+ waiting presses dropped: the bus connection they came on is gone$" 20
bus_call cap start_mesh
check_eq "a press on the new connection is answered 0" 0 "$RC"
check_eq "the same daemon throughout" "$PID" "$(cat "$ROOT/var/run/sim/daemon.pid")"

# --- the daemon stops while presses wait: each not done is answered 9
# (256 - 9 = 247 from ubus) while its connection stands, none is left to
# its caller's time limit.
: >"$ROOT/tmp/answers"
button_burst cap 40 &
presses=$!
"$RS" wait cap /tmp/answers '^press' --timeout 60 >/dev/null || bad "no press answered before the stop"
check_eq "daemon ends with status 0" 0 "$("$RS" stop cap)"
wait $presses
check_eq "every press answered" 40 "$(grep -cxE 'press (0|247)' "$ROOT/tmp/answers")"
check "presses not done answered 9" grep -qx 'press 247' "$ROOT/tmp/answers"
check_log cap "daemon\.err ${D}start_mesh: stopping, [0-9]+ presses not done$" 20
for f in daemon.out ubusd.out; do
	check_not "no sanitizer report in $f" grep -qE 'Sanitizer|runtime error:' "$ROOT/var/log/$f"
done
finish_with_logs
