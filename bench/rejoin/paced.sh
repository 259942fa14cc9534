#!/usr/bin/env bash
# What one broken peer costs an RE's join, in 10 s from its first REQ:
#   - REQs it sends to a CAP that answers every one at once, and wrongly
#     (in turn: a wrong type, a wrong length, a JSON text that is no object,
#     a refused text); target ≤ 10;
#   - runs of "/usr/sbin/vorlink.sh re_init" while the script exits 1
#     (/etc/sim/vorlink/re_init.exit), against a CAP that answers well;
#     target ≤ 6.
# The CAP is a UDP responder on 192.168.77.1:5999 in a router without a
# daemon (python3 of the host in its network namespace): it records each REQ
# as it arrives, answers those of the first WINDOW_S (10) seconds and stops,
# so the RE's later REQs go unanswered. re_init runs are counted in the RE's
# platform-call log once the last answered REQ has been handled.
#
# Run as root from the checkout, after building:
#     cmake -S . -B build -G Ninja && cmake --build build
#     bench/rejoin/paced.sh
# About 30 s. Exit 0 when both targets are met, 1 when one is not or a run
# fails, 77 when this machine cannot run routers.
# shellcheck source=bench/lib.sh
. "$(dirname "$0")/../lib.sh"
bench_need_routers
WINDOW_S=${WINDOW_S:-10}
TC_MAC=02:00:00:00:0c:09
RE_MAC=02:00:00:00:0e:09
OFFER_TOOL=$KORVEX_BUILD_DIR/tests/tools/korvex-offer-tool
bench_need "$OFFER_TOOL"
command -v python3 >/dev/null || die "needs python3 on the host for the CAP's responder"
bench_sim

"$RS" up testcap --no-daemon --no-mqtt --mac $TC_MAC --lan-ip 192.168.77.1 >/dev/null ||
	die "the CAP's router did not boot"
"$RS" up re --netmode whc_re --mac $RE_MAC --lan-ip 192.168.77.2 >/dev/null ||
	die "the RE did not boot"
RE=$("$RS" root re)
AIR=$ROUTERSIM_DIR/air

# The answer: fake values only, never printed.
ANSWER=$ROUTERSIM_DIR/answer.json
printf '%s' '{"bsd":0,"ssid_2g":"fake-ssid-2g","pswd_2g":"fake-pass-2g","mgmt_2g":"psk2","ssid_5g":"fake-ssid-5g","pswd_5g":"fake-pass-5g","mgmt_5g":"psk2","ssid_bh":"fake-ssid-bh","pswd_bh":"fake-pass-bh","mgmt_bh":"psk2","initbuf":"fake"}' >"$ANSWER"

cat >"$ROUTERSIM_DIR/cap.py" <<'PY'
import socket, sys, time
mode, window, answer = sys.argv[1], float(sys.argv[2]), open(sys.argv[3], "rb").read()
def resp(text, typ=17, extra=0):
    return bytes([typ, 0, 0, 0]) + (8 + len(text) + extra).to_bytes(4, "big") + text
junk = [resp(answer, typ=19), resp(answer, extra=1), resp(b"[1,2,3]"),
        resp(answer.replace(b"fake-pass-2g", b"fake#pass"))]
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.bind(("192.168.77.1", 5999))
print("ready", flush=True)
t0, n, end = None, 0, time.monotonic() + 60
while True:
    left = (end if t0 is None else t0 + window) - time.monotonic()
    if left <= 0:
        break
    s.settimeout(left)
    try:
        b, src = s.recvfrom(2048)
    except socket.timeout:
        break
    if b[:1] != b"\x10":
        continue
    now = time.monotonic()
    if t0 is None:
        t0 = now
    elif now - t0 >= window:
        break
    s.sendto(junk[n % 4] if mode == "junk" else resp(answer), src)
    n += 1
print("reqs=%d" % n, flush=True)
PY

# one_join MODE: a fresh, uninitialised RE joins the responder answering in
# MODE (junk or good); prints the REQs answered in the window.
one_join() {
	local out=$ROUTERSIM_DIR/cap-$1.out pid
	"$RS" stop re >/dev/null 2>&1
	"$RS" exec re -- uci set quorvane.common.INITTED=NO
	"$RS" exec re -- uci commit quorvane
	rm -f "$RE/var/run/brisd.lock" "$AIR/$RE_MAC/pubkey"
	for f in platform-calls messages; do : >"$RE/var/log/$f"; done
	"$RS" start re >/dev/null || die "$1: the RE's daemon did not start"
	"$RS" netns testcap -- python3 "$ROUTERSIM_DIR/cap.py" "$1" "$WINDOW_S" "$ANSWER" >"$out" 2>&1 &
	pid=$!
	for _ in $(seq 500); do
		grep -q '^ready' "$out" 2>/dev/null && break
		sleep 0.01
	done
	grep -q '^ready' "$out" || die "$1: the responder did not start: $(cat "$out")"
	mkdir -p "$AIR/$RE_MAC/offers"
	"$OFFER_TOOL" seal "$AIR/$RE_MAC/pubkey" --ip 192.168.77.1 --ssid fake-backhaul \
		--key fake-bh-key-0000 --mgmt psk2 --locate fake-room --channel 36 \
		>"$AIR/$RE_MAC/offers/$TC_MAC" || die "$1: sealing the offer"
	"$RS" wifi re probe-rsp --cap $TC_MAC >/dev/null || die "$1: the offer did not reach the RE"
	wait "$pid" || die "$1: the responder failed: $(cat "$out")"
	sed -n 's/^reqs=//p' "$out"
}

# --- a CAP answering junk
reqs=$(one_join junk)
[ "${reqs:-0}" -gt 0 ] || die "junk: no REQ reached the responder"
leds=$(grep -c '"lumask","mesh_join"' "$RE/var/log/platform-calls")
echo "junk answers: $reqs REQs in the first $WINDOW_S s, $leds pairing-LED commands by the time the window closed"

# --- re_init exiting 1
mkdir -p "$RE/etc/sim/vorlink"
echo 1 >"$RE/etc/sim/vorlink/re_init.exit"
answered=$(one_join good)
[ "${answered:-0}" -gt 0 ] || die "re_init: no REQ reached the responder"
# Each answered REQ runs re_init once; the last may still be running.
runs=0
for _ in $(seq 500); do
	runs=$(grep -c '"/usr/sbin/vorlink.sh","re_init"' "$RE/var/log/platform-calls")
	[ "$runs" -ge "$answered" ] && break
	sleep 0.01
done
fails=$(grep -c 're-initialisation script exited non-zero' "$RE/var/log/messages")
rm -f "$RE/etc/sim/vorlink/re_init.exit"
echo "failing re_init: $runs runs for $answered answered REQs in the first $WINDOW_S s, $fails failure lines"

readme "RE: REQs sent in $WINDOW_S s to a CAP answering junk at once" "$reqs (target: ≤ 10)"
readme "RE: re_init runs in $WINDOW_S s while it exits 1" "$runs, $fails failure lines (target: ≤ 6)"
[ "$reqs" -le 10 ] && [ "$runs" -le 6 ]
