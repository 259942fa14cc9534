#!/usr/bin/env bash
# The sealed init-sync exchange against the real daemon, from a second
# router (192.168.77.2) speaking as our RE (korvex-offer-tool pair): the
# backhaul key taken from the CAP's offer, a sealed answer that opens to the
# tool's configuration, the sealed FIN recorded in /etc; after that the node
# gets no clear answer, also after the daemon restarts. Then clear_sync 0,
# read at start: a clear REQ for a node never paired sealed gets no answer
# and a line saying why. The configuration is compared as files, never
# printed.
. "$(dirname "$0")/lib.sh"
require_sim

CAP_MAC=02:00:00:00:0c:01
A=02:00:00:00:0e:51
B=02:00:00:00:0e:52
M=/var/log/messages
Q=/var/log/mqtt-calls
U=/etc/korvex-discovery.upgraded

up cap --mac $CAP_MAC
CAP=$("$RS" root cap)
up re --netmode whc_re --no-daemon
RE=$("$RS" root re)
client() { "$RS" exec re -- "$CLIENT" --to 192.168.77.1:5999 "$@"; }
add() { quiet "$RS" exec cap -- ubus call korvex-discovery add_node "{\"mac\":\"$1\",\"locate\":\"Hall\"}"; }
# pair MAC: our RE's exchange with the key and the offer MAC was handed.
pair() {
	mkdir -p "$RE/tmp/k"
	cp "$ROUTERSIM_DIR/keys/offer-$(echo "$1" | tr -d :)/privkey" "$RE/tmp/k/privkey"
	cp "$AIR/$1/offers/$CAP_MAC" "$RE/tmp/k/offer"
	"$RS" exec re -- "$OFFER_TOOL" pair /tmp/k /tmp/k/offer 192.168.77.1:5999 "$1" /tmp/sealed
}
"$RS" exec cap -- sh -c 'ostrel init_sync 2>/dev/null' >"$ROUTERSIM_DIR/expect.raw"
python3 - "$ROUTERSIM_DIR/expect.raw" "$ROUTERSIM_DIR/expect" <<'PY'
import sys
b = open(sys.argv[1], "rb").read()
open(sys.argv[2], "wb").write(b[:-1] if b.endswith(b"\n") else b)
PY
# same_config FILE: the tool's JSON with add_node's label as "locale".
same_config() {
	python3 - "$ROUTERSIM_DIR/expect" "$1" <<'PY'
import json, sys
want = json.load(open(sys.argv[1]))
want["locale"] = "Hall"
sys.exit(0 if json.load(open(sys.argv[2])) == want else 1)
PY
}

# --- our RE pairs sealed --------------------------------------------------------
add $A
offered cap $A
fresh_logs cap
out=$(pair $A)
check_match "the answer is sealed" '^answer=sealed$' "$out"
check_match "and opens with the RE's key and the offer's backhaul key" '^open=ok$' "$out"
check "to the tool's configuration with the node's label" same_config "$RE/tmp/sealed"
wait_for cap $Q "^\\{\"mac\":\"$A\",\"status\":4\\}\$" 5 "the sealed FIN counts: success"
wait_for cap $M "$(dlog daemon.info "init sync configuration sent to $A, sealed\$")" 1 "the pairing's line says sealed"
wait_for cap $M "$(dlog daemon.info "init sync: $A paired sealed, it is never answered in clear again\$")" 1 \
	"the node is recorded"
check_eq "in $U" "$(echo $A | tr a-f A-F)" "$(cat "$CAP$U" 2>/dev/null)"
check_not "the configuration text never reaches a log" grep -rqF -- "$(head -c 48 "$ROUTERSIM_DIR/expect")" "$CAP/var/log"

# --- a clear REQ for it, before and after a restart -------------------------------
for when in now restarted; do
	if [ $when = restarted ]; then
		check "the daemon stops" quiet rs_stop cap
		check "and starts again" quiet rs_start cap
	fi
	add $A
	offered cap $A
	fresh_logs cap
	out=$(client --type 16 --mac $A --wait-answer 2)
	check_eq "$when: a clear REQ for the recorded node gets no answer" 1 $?
	wait_for cap $M "$(dlog daemon.warn "clear INIT_SYNC_MSG_REQ for $A from 192\\.168\\.77\\.2:[0-9]+ ignored: the node paired sealed before\$")" 5 \
		"$when: a warning with the source"
	absent cap $Q "\"mac\":\"$A\"" "$when: no status for it"
done
out=$(pair $A)
check_match "our RE still pairs sealed after the restart" '^open=ok$' "$out"

# --- clear_sync 0 ----------------------------------------------------------------
uci_set cap korvex-discovery.main.clear_sync=0
check "the daemon restarts" quiet rs_stop cap
check "with clear_sync 0" quiet rs_start cap
add $B
offered cap $B
fresh_logs cap
out=$(client --type 16 --mac $B --wait-answer 2)
check_eq "a clear REQ gets no answer" 1 $?
wait_for cap $M "$(dlog daemon.notice "clear INIT_SYNC_MSG_REQ for $B from 192\\.168\\.77\\.2:[0-9]+ not answered: clear_sync is 0, no configuration goes in clear\$")" 5 \
	"a line saying why"
absent cap $Q . "nothing reported"
out=$(pair $B)
check_match "our RE pairs sealed" '^open=ok$' "$out"
check "to the same configuration" same_config "$RE/tmp/sealed"

finish
