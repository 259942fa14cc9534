#!/usr/bin/env bash
# What the sealed init-sync exchange adds to a pairing. Each run boots a
# fresh CAP and pairs one RE with it, RUNS (5) times each way:
#   sealed: our CAP and our RE (both daemons): the RE announces the sealed
#     exchange, the CAP seals its answer, the RE opens it and sends its
#     tagged FIN;
#   clear: our CAP and the scripted plain RE of tests/support/plain_peer.py
#     (14-byte REQ, the answer in clear, 14-byte FIN), run in the RE
#     router's namespace.
# Times from the cloud-sync stand-in's microsecond records of the CAP's
# status reports:
#   answer: connected (reported as the REQ is taken) to syncd (reported
#     once the answer went out): the CAP's whole handling of the REQ, the
#     seal included. Target: sealed at most 50 ms above clear.
#   exchange: connected to success (the FIN taken). Sealed, this includes
#     our RE's opening and its re-initialisation scripts, which the scripted
#     RE does not run, so the two are printed but not compared.
# The RE's CPU to open a sealed answer and the CAP's to seal one are
# bench/seal's. Needs root (exit 77 otherwise); exit 1 when a run fails or
# the target is missed.
# shellcheck source=bench/lib.sh
. "$(dirname "$0")/../lib.sh"
bench_need_routers
RUNS=${RUNS:-5}
TARGET_MS=${TARGET_MS:-50}
CAP_MAC=02:00:00:00:0c:01
RE_MAC=02:00:00:00:0e:01
PEER=$CHECKOUT/tests/support/plain_peer.py
OFFER_TOOL=$KORVEX_BUILD_DIR/tests/tools/korvex-offer-tool
bench_need "$OFFER_TOOL"
bench_sim

# status_us STATUS: the microsecond time of the CAP's report of that status
# for the RE (mqtt-calls and its .ts companion, line by line).
status_us() {
	python3 - "$("$RS" root cap)/var/log/mqtt-calls" "$RE_MAC" "$1" <<'PY'
import json, sys
path, mac, st = sys.argv[1], sys.argv[2], int(sys.argv[3])
lines = open(path).read().splitlines()
ts = open(path + ".ts").read().splitlines()[-len(lines):]
for line, t in zip(lines, ts):
    m = json.loads(line)
    if m.get("mac") == mac and m.get("status") == st:
        print(int(float(t.split()[0]) * 1e6))
        break
PY
}

# pair FORM: one pairing; prints "ANSWER_US EXCHANGE_US".
pair() {
	"$RS" down --all >/dev/null 2>&1
	"$RS" up cap --mac $CAP_MAC >/dev/null || die "the CAP did not boot"
	if [ "$1" = sealed ]; then
		"$RS" up re --netmode whc_re --mac $RE_MAC >/dev/null || die "the RE did not boot"
	else
		"$RS" up re --netmode whc_re --mac $RE_MAC --no-daemon >/dev/null || die "the RE did not boot"
		mkdir -p "$ROUTERSIM_DIR/key"
		"$OFFER_TOOL" genkey "$ROUTERSIM_DIR/key" >/dev/null &&
			cp "$ROUTERSIM_DIR/key/pubkey" "$ROUTERSIM_DIR/air/$RE_MAC/pubkey" || die "no key for the plain RE"
	fi
	"$RS" wifi cap probe --mac $RE_MAC --rssi 60 --node-type 1 --ssid re --model KX-RE --mesh-ver 4 >/dev/null ||
		die "probe report lost"
	"$RS" wait cap /var/log/wifi-ops "\"op\":\"set_configs\".*\"peer\":\"$RE_MAC\"" --timeout 10 >/dev/null ||
		die "no offer"
	[ "$1" = sealed ] && { "$RS" wait cap /var/log/messages "invalid node $RE_MAC" --timeout 20 >/dev/null ||
		die "the RE sent no request"; }
	"$RS" exec cap -- ubus call korvex-discovery start_mesh >/dev/null || die "start_mesh failed"
	if [ "$1" = clear ]; then
		"$RS" wait cap /var/log/wifi-ops "\"op\":\"set_suitmacs\".*\"$RE_MAC\"" --timeout 10 >/dev/null ||
			die "the button did not list the RE"
		"$RS" netns re -- python3 "$PEER" re --cap 192.168.77.1 --mac $RE_MAC --timeout 30 >/dev/null ||
			die "the plain RE took no answer"
	fi
	"$RS" wait cap /var/log/mqtt-calls "\"mac\":\"$RE_MAC\",\"status\":4" --timeout 60 >/dev/null ||
		die "no success report ($1)"
	"$RS" wait cap /var/log/messages "configuration sent to $RE_MAC, $([ "$1" = sealed ] && echo sealed || echo 'in clear')" \
		--timeout 5 >/dev/null || die "the answer did not go $1"
	local c s f
	c=$(status_us 2) s=$(status_us 3) f=$(status_us 4)
	[ -n "$c" ] && [ -n "$s" ] && [ -n "$f" ] || die "a status report has no time ($1)"
	echo "$((s - c)) $((f - c))"
}

declare -A answer exchange
for ((i = 0; i < RUNS; i++)); do
	for form in sealed clear; do
		read -r a e < <(pair $form)
		[ -n "$a" ] || exit 1
		echo "run $i, $form: connected to syncd $(us_ms "$a") ms, connected to success $(us_ms "$e") ms"
		answer[$form]+="$a "
		exchange[$form]+="$e "
	done
done
med() { tr ' ' '\n' <<<"$1" | grep . | stats | cut -d' ' -f1; }
as=$(med "${answer[sealed]}") ac=$(med "${answer[clear]}")
es=$(med "${exchange[sealed]}") ec=$(med "${exchange[clear]}")
added=$((as - ac))
signed_ms() { awk -v u="$1" 'BEGIN { printf "%+.1f", u / 1000 }'; }
echo "the CAP's handling of the REQ (connected to syncd), median of $RUNS: sealed $(us_ms "$as") ms," \
	"in clear $(us_ms "$ac") ms: $(signed_ms "$added") ms sealed (target <= +$TARGET_MS ms)"
echo "REQ to FIN (connected to success), median of $RUNS: sealed with our RE $(us_ms "$es") ms," \
	"in clear with the scripted plain RE $(us_ms "$ec") ms (our RE also runs its re-initialisation)"
readme "pairing sealed vs in clear: the CAP's REQ handling, connected to syncd (median of $RUNS)" \
	"sealed $(us_ms "$as") ms, in clear $(us_ms "$ac") ms: $(signed_ms "$added") ms (target <= +$TARGET_MS ms)"
readme "pairing sealed vs in clear: REQ to FIN, connected to success (median of $RUNS)" \
	"sealed, our RE: $(us_ms "$es") ms; in clear, scripted plain RE: $(us_ms "$ec") ms"
[ "$added" -le $((TARGET_MS * 1000)) ]
