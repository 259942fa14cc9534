#!/usr/bin/env bash
# Probes whose SSID or model are not UTF-8 (the issue's \xff\xfe and \xc3(,
# a surrogate, an overlong form, a character cut by the 32-byte limit) beside
# ones with valid multi-byte text: relist, as `ubus` prints it, parses as
# JSON (strict UTF-8), the valid texts come out byte for byte, and each
# invalid byte as one U+FFFD.
. "$(dirname "$0")/../sim/lib.sh"
require_routersim

up cap
OUT=$ROUTERSIM_DIR/relist.out

# One probe per case: MAC suffix, SSID bytes, model bytes (printf escapes).
CASES=(
	"01|caf\xc3\xa9 \xe4\xb8\xad\xe6\x96\x87 \xf0\x9f\x93\xb6|KX\xe2\x82\xac"
	"02|\xff\xfe|\xc3("
	"03|ok\xed\xa0\x80|\xc0\xaf"
	"04|0123456789012345678901234567890\xe4|M\x80x"
)
for c in "${CASES[@]}"; do
	IFS='|' read -r n ssid model <<<"$c"
	"$RS" wifi cap probe --mac "02:00:00:00:0f:$n" --rssi 60 --node-type 1 \
		--ssid "$(printf "$ssid")" --model "$(printf "$model")" --mesh-ver 4 ||
		bad "probe $n injected"
done

# relist to a file, once it lists all four (the probes reach the loop first).
listed=0
for _ in $(seq 100); do
	"$RS" exec cap -- ubus -t 5 call korvex-discovery relist >"$OUT" 2>&1
	listed=$(grep -c '"mac":' "$OUT")
	[ "$listed" -ge 4 ] && break
	sleep 0.1
done
check_eq "relist lists the four candidates" 4 "$listed"

# expect N SSID MODEL (Python string literals): the member texts of that agent.
expect() {
	python3 - "$OUT" "$@" <<'PY'
import json, sys
raw = open(sys.argv[1], "rb").read()
try:
    r = json.loads(raw)  # bytes: strict UTF-8, as JSON wants
except ValueError as e:
    print("not JSON:", e)
    sys.exit(1)
mac = "02:00:00:00:0F:" + sys.argv[2]
want = (eval(sys.argv[3]), eval(sys.argv[4]))
got = [(a["ssid"], a["model"]) for a in r["relist"] if a["mac"] == mac]
if got != [want]:
    print("got", ascii(got), "want", ascii(want))
    sys.exit(1)
# Valid text byte for byte in what ubus printed, not escaped.
for t in want:
    if "\ufffd" not in t and t.encode() not in raw:
        print("not byte for byte:", ascii(t))
        sys.exit(1)
PY
}
F='\ufffd'
check "relist is valid JSON, valid text byte for byte" \
	expect 01 "'caf\u00e9 \u4e2d\u6587 \U0001f4f6'" "'KX\u20ac'"
check "\\xff\\xfe and \\xc3( repaired" expect 02 "'$F$F'" "'$F('"
check "surrogate and overlong, one U+FFFD per byte" expect 03 "'ok$F$F$F'" "'$F$F'"
check "a cut character and a lone continuation byte" \
	expect 04 "'0123456789012345678901234567890$F'" "'M${F}x'"
# The compact form (-S) too.
"$RS" exec cap -- ubus -S call korvex-discovery relist >"$OUT"
check "relist -S is valid JSON" expect 02 "'$F$F'" "'$F('"
finish_with_logs
