# shellcheck shell=bash
# Shared by the tests of the init-sync exchange between our routers and with
# peers that speak only its plain form: a capture of every datagram on the
# simulated LAN, the scripted plain peers, and a made-up configuration whose
# SSIDs and passwords the capture looks for. Source after tests/sim/lib.sh
# and tests/field/pair_lib.sh. No value of a configuration is ever printed.

SUPPORT=$(cd "$(dirname "${BASH_SOURCE[0]}")/../support" && pwd)
PEER=$SUPPORT/plain_peer.py
LANCAP=$SUPPORT/lan_capture.py
CAP_IP=192.168.77.1
# shellcheck disable=SC2034 # for the scripts
RE_IP=192.168.77.2
CAPTURE=""
CAPTURE_PID=""
PLAIN_CAP_PID=""
command -v python3 >/dev/null || skip "python3 is not installed"

# seal_config FILE [PAD]: a made-up two-band configuration, fresh values per
# run, every password of 8 characters or more; PAD characters more in its
# initbuf make an answer that crosses the LAN in IP fragments.
seal_config() {
	local r pad
	r=$(od -An -N6 -tx1 /dev/urandom | tr -d ' \n')
	pad=$(printf "%${2:-0}s" "" | tr ' ' x)
	printf '{"bsd":0,"ssid_2g":"made-up-2g-%s","pswd_2g":"made-up-pw-2g-%s","mgmt_2g":"psk2",' "$r" "$r" >"$1"
	printf '"ssid_5g":"made-up-5g-%s","pswd_5g":"made-up-pw-5g-%s","mgmt_5g":"psk2",' "$r" "$r" >>"$1"
	printf '"ssid_bh":"made-up-bh-%s","pswd_bh":"made-up-pw-bh-%s","mgmt_bh":"psk2",' "$r" "$r" >>"$1"
	printf '"initbuf":"made-up initbuf%s"}\n' "$pad" >>"$1"
}

# re_init_of FILE: the re_init call an RE makes of that configuration.
re_init_of() {
	python3 -c '
import json, sys
c = json.load(open(sys.argv[1]))
w = ["/usr/sbin/vorlink.sh", "re_init"] + [c[k] for k in (
    "ssid_2g", "pswd_2g", "mgmt_2g", "ssid_5g", "pswd_5g", "mgmt_5g", "ssid_bh", "pswd_bh", "mgmt_bh")]
print(json.dumps(w + ["0", "apsta"], separators=(",", ":")))' "$1"
}

# applied CONFIG CALLS: the platform-call log CALLS holds the re_init of
# CONFIG (compared, never shown: a failure prints no password).
applied() {
	grep -Fqx -- "$(re_init_of "$1")" "$2"
}

# ready_pid FILE: the process ID a tool wrote into FILE once it was ready.
ready_pid() {
	for _ in $(seq 1000); do
		[ -s "$1" ] && { cat "$1"; return 0; }
		sleep 0.01
	done
	return 1
}

# capture_start: every frame entering the LAN bridge goes to $CAPTURE.
capture_start() {
	CAPTURE=$ROUTERSIM_DIR/lan-$1.cap
	rm -f "$CAPTURE" "$CAPTURE.ready"
	nsenter -t "$(cat "$ROUTERSIM_DIR/hub.pid")" -n -- python3 "$LANCAP" record --out "$CAPTURE" \
		--ready "$CAPTURE.ready" >>"$ROUTERSIM_DIR/capture.out" 2>&1 &
	CAPTURE_PID=$(ready_pid "$CAPTURE.ready") || {
		echo "FAIL - the LAN capture did not start: $(tail -3 "$ROUTERSIM_DIR/capture.out")"
		exit 1
	}
}

# capture_stop: ends the capture; its file is then complete.
capture_stop() {
	[ -n "$CAPTURE_PID" ] || return 0
	kill "$CAPTURE_PID" 2>/dev/null
	while ! gone "$CAPTURE_PID"; do sleep 0.02; done
	CAPTURE_PID=""
}

# captured [ERE]: the init-sync datagrams of the capture, as lines
# "n=N src=IP:PORT dst=IP:PORT type=T len=L frags=F", those matching ERE.
captured() {
	python3 "$LANCAP" list "$CAPTURE" | grep -E -- "${1:-.}"
}

# no_secret_on_lan DESCRIPTION CONFIG [NAME=FILE...]: no SSID or password of
# CONFIG, nor the extra secrets, in any captured frame or datagram.
no_secret_on_lan() {
	local what=$1 cfg=$2 out args=() s
	shift 2
	for s in "$@"; do args+=(--secret "$s"); done
	if out=$(python3 "$LANCAP" check "$CAPTURE" --config "$cfg" "${args[@]}"); then
		ok "$what"
	else
		bad "$what"
		printf '   %s\n' "$out" | head -20
	fi
}

# plain_cap_start CONFIG: the scripted plain CAP on the CAP's address, in
# the cap router's network namespace, answering with CONFIG; its record of
# datagrams is $PLAIN_REC.
plain_cap_start() {
	PLAIN_REC=$ROUTERSIM_DIR/plain-cap.rec
	rm -f "$PLAIN_REC" "$PLAIN_REC.ready"
	"$RS" netns cap -- python3 "$PEER" cap --addr $CAP_IP --json "$1" --record "$PLAIN_REC" \
		--ready "$PLAIN_REC.ready" >>"$ROUTERSIM_DIR/plain-cap.out" 2>&1 &
	PLAIN_CAP_PID=$(ready_pid "$PLAIN_REC.ready") || {
		echo "FAIL - the plain CAP did not start: $(tail -3 "$ROUTERSIM_DIR/plain-cap.out")"
		exit 1
	}
}

plain_cap_stop() {
	[ -n "$PLAIN_CAP_PID" ] || return 0
	kill "$PLAIN_CAP_PID" 2>/dev/null
	while ! gone "$PLAIN_CAP_PID"; do sleep 0.02; done
	PLAIN_CAP_PID=""
}

# The tools end with the test, also after a failure.
seal_cleanup() {
	capture_stop
	plain_cap_stop
}

# plain_re ARGS...: the scripted plain RE in the re router's network
# namespace, as MAC $RE_MAC, asking the CAP.
plain_re() {
	"$RS" netns re -- python3 "$PEER" re --cap $CAP_IP --mac $RE_MAC "$@"
}

# lan_send ARGS...: a datagram from a host of the LAN (the namespace of
# router $ATTACKER).
lan_send() {
	"$RS" netns "$ATTACKER" -- python3 "$PEER" send "$@" >/dev/null
}

# cap_backhaul_key FILE: the CAP's backhaul key (what its offers carry) into
# FILE, for the capture's check.
cap_backhaul_key() {
	local sec
	sec=$("$RS" exec cap -- sh -c "uci show wireless | sed -n \"s/^\(wireless\.[^.]*\)\.ifname='wl0.1'\$/\1/p\" | head -1")
	"$RS" exec cap -- uci -q get "$sec.key" >"$1"
}

# same_members A B: the SSIDs, passwords and security modes of two
# configuration texts are the same (compared, never shown).
same_members() {
	python3 -c '
import json, sys
a, b = (json.load(open(p)) for p in sys.argv[1:3])
keys = [k for k in b if k.split("_")[0] in ("ssid", "pswd", "mgmt")]
sys.exit(0 if keys and all(a.get(k) == b[k] for k in keys) else 1)' "$1" "$2"
}

quiet() { "$@" >/dev/null 2>&1; }
