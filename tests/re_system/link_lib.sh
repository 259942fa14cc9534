# shellcheck shell=bash
# shellcheck disable=SC2034 # constants for the scripts
# Shared by the link tests: a CAP and an RE, both with the daemon, paired
# end to end over korvex-relay, a lossy link of the tests' own. The CAP's
# offer names the relay's address (network.lan.ipaddr), so the RE's
# init-sync datagrams go to the relay, which forwards them to the CAP and
# the CAP's back, dropping, delaying or copying them by rule. Source after
# tests/sim/lib.sh and tests/field/pair_lib.sh.

RELAY=$KORVEX_BUILD_DIR/tests/re_system/korvex-relay
RELAY_IP=192.168.77.9
CAP_IP=192.168.77.1
RELAY_PID=""
# The relay is a host process: it goes with the test, whatever ends it.
# shellcheck disable=SC2154 # st is set inside the trap
trap 'st=$?; relay_stop; (exit $st); cleanup' EXIT

# link_routers: the CAP (its offers pointing at the relay), the RE, and the
# relay's router (no daemon). Each call boots them afresh.
link_routers() {
	[ -x "$RELAY" ] || { echo "FAIL - $RELAY is not built (cmake --build $KORVEX_BUILD_DIR)"; exit 1; }
	relay_stop
	"$RS" down --all >/dev/null 2>&1
	up cap --mac "$CAP_MAC" --lan-ip $CAP_IP --uci network.lan.ipaddr=$RELAY_IP
	up re --netmode whc_re --mac "$RE_MAC" --lan-ip 192.168.77.2
	up relay --no-daemon --no-mqtt --lan-ip $RELAY_IP
	CAP=$("$RS" root cap)
	RE=$("$RS" root re)
	RL=$("$RS" root relay)
}

# relay_start RELAY_ARGS...: the relay between $RELAY_IP:5999 and the CAP,
# with a fresh record at the relay router's /tmp/relay.rec.
relay_start() {
	relay_stop
	rm -f "$RL/tmp/relay.rec" "$RL/tmp/relay.ready"
	"$RS" netns relay -- "$RELAY" --listen $RELAY_IP:5999 --to $CAP_IP:5999 \
		--record "$RL/tmp/relay.rec" --ready "$RL/tmp/relay.ready" "$@" \
		>>"$ROUTERSIM_DIR/relay.out" 2>&1 &
	RELAY_PID=$!
	for _ in $(seq 500); do
		[ -s "$RL/tmp/relay.ready" ] && return 0
		kill -0 "$RELAY_PID" 2>/dev/null || break
		sleep 0.01
	done
	echo "FAIL - korvex-relay did not start: $(cat "$ROUTERSIM_DIR/relay.out")"
	exit 1
}

relay_stop() {
	[ -n "$RELAY_PID" ] || return 0
	kill "$RELAY_PID" 2>/dev/null
	wait "$RELAY_PID" 2>/dev/null
	RELAY_PID=""
}

# relay_count ERE: lines of the relay's record matching ERE.
relay_count() {
	grep -cE -- "$1" "$RL/tmp/relay.rec" 2>/dev/null || true
}

# link_pairing RELAY_ARGS...: probe, offer and button with no relay yet, so
# the RE's requests until then go nowhere; then the relay starts and the
# RE's next request, the relay's first, is answered.
link_pairing() {
	probe_re
	wait_for re /var/log/messages "Connectted to .* succeed, starting init_sync!" 15 \
		"re's join runs init sync towards the relay"
	press_button
	: >"$CAP/var/log/platform-calls"
	relay_start "$@"
}

# cap_statuses: the RE's statuses reported to cloud sync, in order, one line.
cap_statuses() {
	sed -n "s/^{\"mac\":\"$RE_MAC\",\"status\":\\([0-9]\\)}\$/\\1/p" "$CAP/var/log/mqtt-calls" |
		tr '\n' ' ' | sed 's/ $//'
}

# cap_synced: the CAP's loop has handled what reached it before.
cap_synced() {
	"$RS" exec cap -- ubus call korvex-discovery status >/dev/null
}

# daemons_clean NAME...: stops each router's daemon, so that a leak report
# is written at its exit, and finds no sanitizer report in its output.
daemons_clean() {
	local n out
	for n in "$@"; do
		"$RS" stop "$n" >/dev/null 2>&1
		out=$("$RS" root "$n")/var/log/daemon.out
		check_not "$n: no sanitizer report in daemon.out" grep -Eq 'runtime error:|Sanitizer' "$out"
	done
}
