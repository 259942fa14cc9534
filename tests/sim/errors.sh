#!/usr/bin/env bash
# Every failing routersim call says why in one line on standard error and
# exits non-zero; `up` makes the answer-file directories; a test's cleanup
# in a simulation directory it did not make leaves the routers that were up
# before and every file.
. "$(dirname "$0")/lib.sh"
require_sim

up r --no-daemon
R=$("$RS" root r)
up gone --no-daemon
"$RS" down gone

# expect STATUS LINE ARGS...: routersim ARGS exits STATUS, prints nothing on
# standard output and exactly LINE on standard error.
expect() {
	local want_st=$1 want=$2 out err st
	shift 2
	err=$("$RS" "$@" 2>&1 >/dev/null)
	st=$?
	out=$("$RS" "$@" 2>/dev/null)
	if [ "$st" = "$want_st" ] && [ "$err" = "$want" ] && [ -z "$out" ]; then
		ok "routersim $*: exit $st, '$err'"
	else
		bad "routersim $*"
		printf '   expected: exit %s, stderr %q\n   actual:   exit %s, stderr %q, stdout %q\n' \
			"$want_st" "$want" "$st" "$err" "$out"
	fi
}

NOSUCH="routersim: no router nosuch in $ROUTERSIM_DIR (routersim up nosuch first)"
while IFS='|' read -r st line args; do
	[ -n "$st" ] || continue
	read -ra argv <<<"$args"
	expect "$st" "${line//@NOSUCH@/$NOSUCH}" "${argv[@]}"
done <<'EOF'
2|routersim: unknown command 'bogus' (routersim help lists them)|bogus
2|@NOSUCH@|root nosuch
2|@NOSUCH@|exec nosuch -- true
2|@NOSUCH@|netns nosuch -- true
2|@NOSUCH@|wifi nosuch probe
2|@NOSUCH@|wait nosuch /var/log/messages x
2|@NOSUCH@|stop nosuch
2|@NOSUCH@|start nosuch
2|@NOSUCH@|link nosuch up
2|routersim: router gone is not up|exec gone -- true
2|routersim: router gone is not up|wifi gone probe
2|routersim: router gone is not up|link gone up
2|routersim: router gone is not up|start gone
1|routersim: wait: no line of /var/log/messages matched ^never-logged$ within 0.2 s|wait r /var/log/messages ^never-logged$ --timeout 0.2
1|routersim: wait: no line of /var/log/none matched x within 0.1 s (there is no such file)|wait r /var/log/none x --timeout 0.1
2|routersim: wait: FILE must be a path inside the router (absolute)|wait r var/log/messages x
2|routersim: bad timeout: soon|wait r /var/log/messages x --timeout soon
2|routersim: --timeout needs a value|wait r /var/log/messages x --timeout
2|routersim: bad --mesh-ver 'abc' (an integer; for others use --daemon-args "-v V")|up y --mesh-ver abc
2|routersim: bad --mesh-ver '4.5' (an integer; for others use --daemon-args "-v V")|up y --mesh-ver 4.5
2|routersim: bad --netmode 'whc_ap' (whc_cap, whc_re or lanapmode; for others use --daemon-args "-m M" or --uci quorvane.common.NETMODE=M)|up y --netmode whc_ap
2|routersim: bad --mac '02:00:00:00:00' (six hex pairs with colons, e.g. 02:00:00:00:00:01)|up y --mac 02:00:00:00:00
2|routersim: bad --mac '02-00-00-00-00-01' (six hex pairs with colons, e.g. 02:00:00:00:00:01)|up y --mac 02-00-00-00-00-01
2|routersim: bad --lan-ip '192.168.77.256' (an IPv4 address A.B.C.D)|up y --lan-ip 192.168.77.256
2|routersim: bad --lan-ip 'cap' (an IPv4 address A.B.C.D)|up y --lan-ip cap
2|routersim: up: --mesh-ver needs a value|up y --mesh-ver
2|routersim: up: unknown option --bogus|up y --bogus
2|routersim: bad router name 'a/b' (letters, digits, _ and -, at most 32)|up a/b
2|routersim: link: up or down|link r sideways
EOF
check "no router y was made by the refused calls" [ ! -e "$ROUTERSIM_DIR/y" ]

# The daemon's words are taken in any case, as its -m takes them.
up mixed --no-daemon --no-mqtt --netmode WHC_RE --mesh-ver -1
ok "up takes --netmode WHC_RE and --mesh-ver -1"
"$RS" down mixed

# Without arguments: the usage on standard error, exit 2; help: standard output, 0.
err=$("$RS" 2>&1 >/dev/null)
check_eq "no arguments exit 2" 2 "$?"
check_match "with the usage on standard error" '^usage: routersim COMMAND' "$err"
check_eq "and nothing on standard output" "" "$("$RS" 2>/dev/null)"
out=$("$RS" help 2>/dev/null)
check_eq "help exits 0" 0 "$?"
check_match "with the usage on standard output" '^usage: routersim COMMAND' "$out"

# stop keeps its contract for a known router without a daemon.
out=$("$RS" stop gone 2>/dev/null)
check_eq "stop of a router that is down exits 1" 1 "$?"
check_eq "and prints not running" "not running" "$out"

# Answer files can be written at once.
for d in ostrel tolvik chanvoy vorlink wifi/fail mqtt; do
	check "up made /etc/sim/$d" [ -d "$R/etc/sim/$d" ]
done
echo 40 >"$R/etc/sim/chanvoy/get_chan_5g"
check_eq "and the tool reads an answer written there" 40 "$("$RS" exec r -- /sbin/chanvoy.sh get_chan_5g)"

# A test run by hand in a simulation directory of the user's: its cleanup
# takes down only the routers it booted and deletes nothing.
USER_DIR=$ROUTERSIM_DIR/user
mkdir -p "$USER_DIR"
echo mine >"$USER_DIR/notes.txt"
ROUTERSIM_DIR=$USER_DIR "$RS" up users --no-daemon --no-mqtt || bad "routersim up users"
INNER=$ROUTERSIM_DIR/inner.sh
cat >"$INNER" <<EOF
. "$(cd "$(dirname "$0")" && pwd)/lib.sh"
up own --no-daemon --no-mqtt
exit \$1
EOF
for st in 0 1; do
	ROUTERSIM_DIR=$USER_DIR bash "$INNER" "$st" >/dev/null 2>&1
	check_eq "a test in the user's directory ends with its status ($st)" "$st" "$?"
	check "the user's router still runs" env ROUTERSIM_DIR="$USER_DIR" "$RS" exec users -- true
	check "its own router is down" env ROUTERSIM_DIR="$USER_DIR" sh -c '! "$0" exec own -- true 2>/dev/null' "$RS"
	check_eq "the user's file stays" mine "$(cat "$USER_DIR/notes.txt" 2>/dev/null)"
done
ROUTERSIM_DIR=$USER_DIR "$RS" down users

finish
