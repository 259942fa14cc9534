#!/usr/bin/env bash
# The demo writes the sequence chart of its run beside its simulation
# directory and prints its path before its closing line; the chart shows the
# whole pairing and no password or configuration.
. "$(dirname "$0")/lib.sh"
. "$(dirname "$0")/trace_lib.sh"
require_routersim
command -v python3 >/dev/null || skip "python3 is not installed"

out=$("$RS" demo 2>&1)
st=$?
check_eq "the demo succeeds" 0 "$st"
check_match "its closing line stays last" '^Demo complete: ' "$(tail -n 1 <<<"$out")"
dir=$(sed -nE 's/^Simulation directory: ([^ ]+) .*/\1/p' <<<"$out")
chart=$(sed -nE 's/^Sequence chart of this run: (.*)$/\1/p' <<<"$out")
check_eq "it names its chart, beside its directory" "$dir.html" "$chart"
check "the chart is there after the directory went" test -s "$chart" -a ! -e "$dir"
rows=$(chart_rows "$chart")
why=$(in_sequence "$rows" \
	$'^cap\tair\t.*\tprobe of re: get_pubkey$' \
	$'^cap\tair\t.*\toffer for re: set_configs' \
	$'^re\tcall-key\t.*\t\\$ /usr/sbin/vorlink.sh re_connect ' \
	$'^cap\tbutton\t.*\tbutton: start_mesh' \
	$'^cap\tlan\t.*\tREQ from re \\(init sync\\)$' \
	$'^cap\tlan\t.*\tRESP: configuration \\(not shown\\)$' \
	$'^re\tcall-key\t.*\t\\$ /usr/sbin/vorlink.sh re_init ' \
	$'^cap\tlan\t.*\tFIN$' \
	$'^cap\tcloud\t.*\tre_status re 4 \\(success\\)$')
check "the chart shows the pairing in order${why:+ ($why)}" [ -z "$why" ]
check_not "no password or configuration in the chart" grep -qE 'not-a-secret|"pswd_|initbuf' "$chart"
# Kept after a failure, beside the routers' files.
[ "$FAILS" -ne 0 ] || rm -f "$chart"
finish
