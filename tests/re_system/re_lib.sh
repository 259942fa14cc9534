# shellcheck shell=bash
# shellcheck disable=SC2034,SC2119 # constants for the scripts; optional args
# Shared by the RE-side system tests: one RE router (daemon, whc_re) and one
# "testcap" router without a daemon, where korvex-testcap plays the CAP's
# init-sync server. The offer is sealed here with the RE's published key and
# laid on the air, as a CAP's driver would. Source after tests/sim/lib.sh.

TC_MAC=02:00:00:00:0c:07
TC_IP=192.168.77.1
TC_IP2=192.168.77.50
RE_MAC=02:00:00:00:0e:07
RE_IP=192.168.77.2
TESTCAP=$KORVEX_BUILD_DIR/tests/re_system/korvex-testcap
OFFER_TOOL=$KORVEX_BUILD_DIR/tests/tools/korvex-offer-tool
AIR=$ROUTERSIM_DIR/air
# Backhaul settings of the offer (fake values, never printed).
BH_SSID=fake-backhaul
BH_KEY=fake-bh-key-0000
TC_PID=""

need_tools() {
	local t
	for t in "$TESTCAP" "$OFFER_TOOL"; do
		[ -x "$t" ] || {
			echo "FAIL - $t is not built (cmake --build $KORVEX_BUILD_DIR)"
			exit 1
		}
	done
}

# The routers: testcap first (192.168.77.1) with its second address, then re.
re_setup() {
	need_tools
	up testcap --no-daemon --no-mqtt --mac $TC_MAC --lan-ip $TC_IP
	"$RS" exec testcap -- ip addr add $TC_IP2/24 dev eth0 ||
		{ echo "FAIL - second address on testcap"; exit 1; }
	up re --netmode whc_re --mac $RE_MAC --lan-ip $RE_IP
	RE=$("$RS" root re)
	TC=$("$RS" root testcap)
}

# The answer JSON, two-band, fake values only; extra members as ARGS
# ("key":"value" texts, each with its leading comma left to this function).
answer_json() {
	local extra=""
	[ $# -gt 0 ] && extra=$(printf ',%s' "$@")
	printf '{"bsd":0,"ssid_2g":"fake-ssid-2g","pswd_2g":"fake-pass-2g","mgmt_2g":"psk2",'
	printf '"ssid_5g":"fake-ssid-5g","pswd_5g":"fake-pass-5g","mgmt_5g":"psk2",'
	printf '"ssid_bh":"fake-ssid-bh","pswd_bh":"fake-pass-bh","mgmt_bh":"psk2",'
	printf '"initbuf":"fake initbuf 1"%s}' "$extra"
}
RE_INIT_CALL='["/usr/sbin/vorlink.sh","re_init","fake-ssid-2g","fake-pass-2g","psk2","fake-ssid-5g","fake-pass-5g","psk2","fake-ssid-bh","fake-pass-bh","psk2","0","apsta"]'

# testcap_start ARGS...: (re)starts korvex-testcap on testcap with
# /tmp/answer.json (written by the caller into $TC/tmp) and a fresh record.
testcap_start() {
	testcap_stop
	rm -f "$TC/tmp/testcap.rec" "$TC/tmp/testcap.rec.fins" "$TC/tmp/testcap.ready"
	"$RS" exec testcap -- "$TESTCAP" --addr $TC_IP --json /tmp/answer.json \
		--record /tmp/testcap.rec --ready /tmp/testcap.ready "$@" \
		>>"$ROUTERSIM_DIR/testcap.out" 2>&1 &
	TC_PID=$!
	for _ in $(seq 500); do
		[ -f "$TC/tmp/testcap.ready" ] && return 0
		kill -0 "$TC_PID" 2>/dev/null || break
		sleep 0.01
	done
	echo "FAIL - korvex-testcap did not start: $(cat "$ROUTERSIM_DIR/testcap.out")"
	exit 1
}

# Ends the tool inside the router: signalling the exec wrapper would not.
testcap_stop() {
	[ -n "$TC_PID" ] || return 0
	local pid
	pid=$(cat "$TC/tmp/testcap.ready" 2>/dev/null)
	[ -n "$pid" ] && "$RS" exec testcap -- kill "$pid" 2>/dev/null
	wait "$TC_PID" 2>/dev/null
	TC_PID=""
}

# Datagrams the test CAP recorded with action A (ignored, answered, bad-*, fin).
tc_count() {
	grep -c "action=$1\$" "$TC/tmp/testcap.rec" 2>/dev/null || true
}

# seal_offer [SSID KEY]: an offer for the RE's current key, from testcap.
seal_offer() {
	local ssid=${1:-$BH_SSID} key=${2:-$BH_KEY}
	mkdir -p "$AIR/$RE_MAC/offers"
	"$OFFER_TOOL" seal "$AIR/$RE_MAC/pubkey" --ip $TC_IP --ssid "$ssid" --key "$key" \
		--mgmt psk2 --locate fake-room --channel 36 >"$AIR/$RE_MAC/offers/$TC_MAC" ||
		{ echo "FAIL - sealing the offer"; exit 1; }
}

# fresh_re: the RE's daemon restarted uninitialised with empty logs, so each
# case starts from a router that has never joined.
fresh_re() {
	"$RS" stop re >/dev/null 2>&1
	scan_out re quiet
	"$RS" exec re -- uci set quorvane.common.INITTED=NO
	"$RS" exec re -- uci commit quorvane
	rm -f "$RE/var/run/brisd.lock" "$RE/tmp/extra_wifi_param" "$RE"/etc/sim/vorlink/*.exit
	for f in platform-calls wifi-ops messages; do : >"$RE/var/log/$f"; done
	rm -f "$AIR/$RE_MAC/pubkey"
	"$RS" start re >/dev/null || { echo "FAIL - restart of re"; exit 1; }
}

# re_synced: the RE's event loop has handled everything handed to it before.
re_synced() {
	"$RS" exec re -- ubus call korvex-discovery status >/dev/null
}

# offer: a CAP's probe response reaches the RE.
offer() {
	"$RS" wifi re probe-rsp --cap $TC_MAC >/dev/null || bad "probe-rsp handed to re"
}

# count_calls FILE ERE: lines of a log matching ERE.
count_lines() {
	grep -cE -- "$2" "$1" 2>/dev/null || true
}

# check_has DESCRIPTION FILE LINE: as check_line, but prints nothing of the
# file on failure (its lines may hold the fake passwords).
check_has() {
	if [ -f "$2" ] && grep -Fqx -- "$3" "$2"; then ok "$1"; else bad "$1 (line missing in $2)"; fi
}

# joined DESCRIPTION [SECONDS]: the join ended initialised within SECONDS
# (10). korvex-testcap answers in clear, and our RE holds each clear answer
# to the end of its 5 s answer window before it applies it.
joined() {
	wait_for re /var/log/messages "Connectted to .*\\[$TC_MAC\\] succeed!" "${2:-10}" "$1"
}

# check_line_re DESCRIPTION FILE ERE: a line of FILE matches ERE.
check_line_re() {
	if grep -Eq -- "$3" "$2" 2>/dev/null; then ok "$1"; else bad "$1 (no line like: $3)"; fi
}

# scan_out NAME [QUIET]: the router's daemon.out (truncated at each daemon
# start) holds no sanitizer report; QUIET reports only a failure.
scan_out() {
	local out
	out=$("$RS" root "$1")/var/log/daemon.out
	if grep -Eq 'runtime error:|Sanitizer' "$out" 2>/dev/null; then
		bad "$1: sanitizer report in daemon.out"
		grep -E -m 3 'runtime error:|Sanitizer' "$out" | sed 's/^/   /'
	elif [ -z "${2:-}" ]; then
		ok "$1: no sanitizer report in daemon.out"
	fi
}

# sanitizer_clean NAME...: stops each router's daemon, so that a leak report
# is written at its exit, then scans its output; this is what an ASan/UBSan
# build tree (KORVEX_BUILD_DIR) is checked by.
sanitizer_clean() {
	local n
	for n in "$@"; do
		"$RS" stop "$n" >/dev/null 2>&1
		scan_out "$n"
	done
}
