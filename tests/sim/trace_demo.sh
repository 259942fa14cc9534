#!/usr/bin/env bash
# The demo writes the sequence chart of its run beside its simulation
# directory, as a page and as an SVG, and prints their paths before its
# closing line; the chart shows the whole pairing, no failure (it
# succeeded), and no password or configuration. Its narration says when
# each step began, when the lines it quotes were logged, shows progress
# while it waits for the pairing, and remarks on the normal step logged at
# daemon.err.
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
svg=$(sed -nE 's/^The same chart as SVG: (.*)$/\1/p' <<<"$out")
check_eq "it names the SVG beside the page" "$dir.svg" "$svg"
check "the SVG is there and well-formed" svg_ok "$svg"
check_eq "the pairing's chart draws no failure" "" "$(chart_meaning "$svg" | awk -F'\t' '$2 == "failure"')"
check_match "each step's header says when it began" '^== 6\. Init sync: .* \[at [0-9]{2}:[0-9]{2}:[0-9]{2}, [0-9]+\.[0-9] s in\]$' "$out"
step6=$(sed -n '/^== 6\./,/^== 7\./p' <<<"$out")
why=$(in_sequence "$step6" \
	'^   \.\.\. waiting for the CAP.s success report \(at most 30 s\)$' \
	'^   \.\.\. the CAP.s success report came after [0-9]+\.[0-9] s, at [0-9:]{8}$' \
	'^      cap \| [0-9:]{8}\.[0-9]{3} \{"mac":"02:00:00:00:0e:01","status":4\}  -> success$')
check "step 6 says what it waits for, when it came, and when each report was made${why:+ ($why)}" [ -z "$why" ]
why=$(in_sequence "$(sed -n '/^== 3\./,/^== 4\./p' <<<"$out")" \
	' daemon\.err event_tarnel_proberesp ' '^   \(The daemon logs the probe response at daemon\.err, ' \
	'nothing failed here')
check "step 3 remarks on its daemon.err line${why:+ ($why)}" [ -z "$why" ]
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
[ "$FAILS" -ne 0 ] || rm -f "$chart" "$dir.svg" "$dir.png"
finish
