#!/usr/bin/env bash
# routersim trace on the logs of a real pairing (as tests/e2e/pair.sh drives
# one): the lanes of both routers, their drivers, the air and the CAP's cloud
# sync; the pairing's messages in the order they happened; exact times never
# going back; no password or init-sync configuration anywhere in the chart.
# Then a failing system test leaves a chart beside its logs.
. "$(dirname "$0")/lib.sh"
. "$(dirname "$0")/trace_lib.sh"
. "$(dirname "$0")/../field/pair_lib.sh"
require_routersim
command -v python3 >/dev/null || skip "python3 is not installed"

pair_routers
BH=$("$RS" exec cap -- sh -c "uci show wireless | sed -n \"s/^\(wireless\.[^.]*\)\.ifname='wl0.1'\$/\1/p\" | head -1")
BH_KEY=$("$RS" exec cap -- uci -q get "$BH.key")
probe_re
join_waits
press_button
pairing_completes

SVG=$ROUTERSIM_DIR/chart.svg
out=$("$RS" trace -o "$SVG" 2>&1)
check_eq "trace prints the chart's path" "$SVG" "$out"
rows=$(chart_rows "$SVG")
check "the chart is a well-formed SVG" svg_ok "$SVG"
# Its steps logged at the error priority (the driver's probe response, the
# statuses, the dropped REQ, the RE's wait) are steps and retries, not failures.
check_eq "the pairing that succeeded draws no failure" "" \
	"$(chart_meaning "$SVG" | awk -F'\t' '$2 == "failure"')"
check_match "its err lines still show their priority" \
	$'^re\tstep\terr\t[^\t]*\tevent_tarnel_proberesp macaddr ' "$(chart_meaning "$SVG")"
check_eq "lanes: both routers, their drivers, the air between them, the CAP's cloud sync" \
	"cap cloud-sync cap cap driver air re driver re" "$(chart_lanes "$SVG" | tr '\n' ' ' | sed 's/ $//')"

why=$(in_sequence "$rows" \
	$'^cap\tair\t.*\tprobe of re: get_pubkey$' \
	$'^cap\tair\t.*\toffer for re: set_configs' \
	$'^re\tair\t.*\toffer of cap: get_configs$' \
	$'^re\tcall-key\t.*\t\\$ /usr/sbin/vorlink.sh re_connect sim-cap-backhaul \\*{8} psk2 192.168.77.1 5180' \
	$'^cap\top\t.*\tset_suitmacs ADD re$' \
	$'^cap\tbutton\t.*\tbutton: start_mesh' \
	$'^cap\tlan\t.*\tREQ from re \\(init sync\\)$' \
	$'^cap\tcloud\t.*\tre_status re 2 \\(connected\\)$' \
	$'^cap\tlan\t.*\tRESP: configuration \\(not shown\\)$' \
	$'^re\tnote\t.*\tRESP received, applying it$' \
	$'^re\tcall-key\t.*\t\\$ /usr/sbin/vorlink.sh re_init ' \
	$'^cap\tlan\t.*\tFIN$' \
	$'^cap\tcloud\t.*\tre_status re 4 \\(success\\)$')
check "a pairing in order: probe, offer, re_connect, button, REQ, connected, RESP, re_init, FIN, success${why:+ ($why)}" \
	[ -z "$why" ]
# The dropped REQ has only its syslog second: within the second of the RE's
# re_connect (exact times) its place is not known, but it comes before the
# button, which the test presses once it was logged.
why=$(in_sequence "$rows" $'^cap\tdrop\t.*\tREQ from re dropped: not a node' \
	$'^cap\top\t.*\tset_suitmacs ADD re$')
check "the REQ before the button is dropped${why:+ ($why)}" [ -z "$why" ]
# The CAP reports syncd once the answer went out, while the RE may already
# apply it: syncd follows the RESP, in no fixed order with the RE's rows.
why=$(in_sequence "$rows" $'^cap\tlan\t.*\tRESP: configuration \\(not shown\\)$' \
	$'^cap\tcloud\t.*\tre_status re 3 \\(syncd\\)$')
check "syncd reported after the RESP${why:+ ($why)}" [ -z "$why" ]
check_eq "each status is reported once" 1 "$(grep -c $'\tre_status re 4 (success)$' <<<"$rows")"

# Exact times (milliseconds) never go back; a syslog time is its whole second.
back=$(awk -F'\t' '$3 ~ /\.[0-9]{3}$/ { if (prev != "" && $3 < prev) print prev " > " $3; prev = $3 }' <<<"$rows")
check_eq "exact times never go back down the chart" "" "$back"
check "a syslog row's time is whole seconds, marked (s)" grep -qE $'\t[0-9:]{8} \\(s\\)\tREQ from re \\(init sync\\)$' <<<"$rows"

HTML=$ROUTERSIM_DIR/chart.html
"$RS" trace -o "$HTML" >/dev/null
check "the HTML page holds the same chart" grep -q '<svg xmlns="http://www.w3.org/2000/svg"' "$HTML"
check_eq "the HTML page has the same rows" "$rows" "$(chart_rows "$HTML")"
for f in "$SVG" "$HTML"; do
	check_not "$(basename "$f"): no password, key or configuration" \
		grep -qE "not-a-secret|\"pswd_|initbuf|$BH_KEY" "$f"
done
check "the passwords of re_init are masked" grep -qE 're_init sim-2g \*{8} psk2 sim-5g \*{8} psk2 sim-backhaul \*{8} psk2' <<<"$rows"
def=$("$RS" trace)
check_eq "without -o the chart is ROUTERSIM_DIR/trace.html" "$ROUTERSIM_DIR/trace.html" "$def"
out=$("$RS" trace -o "$ROUTERSIM_DIR/chart.png" 2>&1)
check_eq "an output that is neither .svg nor .html is refused" "2:routersim: trace: the output must end in .svg or .html: $ROUTERSIM_DIR/chart.png" \
	"$?:$out"
out=$(ROUTERSIM_DIR=$ROUTERSIM_DIR/none "$RS" trace 2>&1)
check_eq "a directory without routers is refused" "1:routersim: trace: no router logs in $ROUTERSIM_DIR/none" "$?:$out"

# A failing system test: its chart stays beside its logs and is named.
CHILD=$ROUTERSIM_DIR/failing
FAILING=$ROUTERSIM_DIR/trace_failing.sh
cat >"$FAILING" <<CHILD_EOF
. "$(cd "$(dirname "$0")" && pwd)/lib.sh"
up solo --no-daemon --no-mqtt
bad "on purpose"
finish_with_logs
CHILD_EOF
out=$(ROUTERSIM_DIR=$CHILD bash "$FAILING" 2>&1)
check_eq "the failing test fails" 1 "$?"
check_match "it names its chart" "sequence chart of the failed test: $CHILD/trace-trace_failing.html" "$out"
check "the chart stays beside the routers' logs, with the router's lanes" \
	grep -q 'data-lane="solo driver"' "$CHILD/trace-trace_failing.html"
finish_with_logs
