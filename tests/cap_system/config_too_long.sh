#!/usr/bin/env bash
# A CAP whose configuration text (`ostrel init_sync`) is longer than one
# answer holds (2039 characters): the REQ gets no answer at all, never a cut
# one; one line at daemon.err gives the size and the limit; the node is not
# reported syncd, no meshed script runs. A text of exactly 2039 characters
# (with the tool's trailing newline) goes out whole. Three suite nodes, one
# REQ each, asked from a second router; the texts never reach a log.
. "$(dirname "$0")/lib.sh"
require_sim

N1=02:00:00:00:5a:31
N2=02:00:00:00:5a:32
N3=02:00:00:00:5a:33
M=/var/log/messages
P=/var/log/platform-calls
Q=/var/log/mqtt-calls

up cap --no-daemon
CAP=$("$RS" root cap)
set_answer cap ostrel/mesh_suites $'3\n'
set_answer cap tolvik/peer1.wl0 "$N1"$'\n'
set_answer cap tolvik/peer2.wl0 "$N2"$'\n'
set_answer cap tolvik/peer3.wl0 "$N3"$'\n'
check "the cap starts with three suite nodes" quiet rs_start cap
up re --netmode whc_re --no-daemon
RE=$("$RS" root re)
client() { "$RS" exec re -- "$CLIENT" --to 192.168.77.1:5999 "$@"; }

# config CHARS [NEWLINE]: a JSON configuration of exactly CHARS characters
# carrying a password member, as the tool's answer.
config() {
	python3 - "$1" "${2:-}" "$CAP/etc/sim/ostrel/init_sync" <<'PY'
import sys
n, nl, path = int(sys.argv[1]), sys.argv[2], sys.argv[3]
head = '{"bsd":1,"ssid_2g":"long-2g","pswd_2g":"secret-long-9f3",'
tail = '"pad":"' + "p" * (n - len(head) - len('"pad":""}')) + '"}'
text = head + tail
assert len(text) == n
open(path, "w").write(text + ("\n" if nl else ""))
PY
}

# The server answers only nodes offered to: each probes first.
for n in $N1 $N2 $N3; do offered cap $n; done

# --- one character too many: no answer, one line, no syncd ---------------------
config 2040
fresh_logs cap
out=$(client --type 16 --mac $N1 --wait-answer 2)
check_eq "a 2040-character configuration: no answer" 1 $?
check_match "nothing came back" '^no answer$' "$(printf '%s\n' "$out" | tail -n 1)"
wait_for cap $M "$(dlog daemon.err "init sync configuration too long: 2040 characters, max: 2039, not sent to $N1\$")" 5 \
	"one line at daemon.err with the size and the limit"
settle cap
check_eq "only that one line" 1 "$(count cap $M 'init sync configuration too long')"
check_line "the node was reported connected" "$CAP$Q" "{\"mac\":\"$N1\",\"status\":2}"
absent cap $Q "\"mac\":\"$N1\",\"status\":3" "and never syncd"
absent cap $P '"meshed"\]$' "no meshed script"
absent cap $P '"lumask","meshing"' "no pairing LED"

# --- far too long: the size it reads up to, "or more" -------------------------
config 40000 nl
out=$(client --type 16 --mac $N2 --wait-answer 2)
check_eq "a 40000-character configuration: no answer" 1 $?
wait_for cap $M "$(dlog daemon.err "init sync configuration too long: 16384 or more characters, max: 2039, not sent to $N2\$")" 5 \
	"its line says 16384 or more"
absent cap $Q "\"status\":3" "no syncd for either"

# --- exactly the limit, with the tool's newline: sent whole --------------------
config 2039 nl
out=$(client --type 16 --mac $N3 --wait-answer 5 --save /tmp/a3)
check_match "a 2039-character configuration is answered whole: 2047 bytes" \
	'^type=17 reserved=0 len=2047 recvd=2047 payload_len=2039$' "$out"
head -c 2039 "$CAP/etc/sim/ostrel/init_sync" >"$ROUTERSIM_DIR/expect"
check "byte for byte the tool's text" cmp -s "$RE/tmp/a3" "$ROUTERSIM_DIR/expect"
wait_for cap $Q "^\\{\"mac\":\"$N3\",\"status\":3\\}\$" 5 "and the node is syncd"
absent cap $M 'not sent to '"$N3" "no size line for it"

check_not "no configuration text in any log" grep -rqF -- 'secret-long-9f3' "$CAP/var/log"
check_not "nor its padding" grep -rqF -- 'pppppppppppppppp' "$CAP/var/log"
finish
