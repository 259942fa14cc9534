# shellcheck shell=bash
# Shared by the trace_*.sh tests: reading a chart that `routersim trace`
# wrote. Source after lib.sh.

# chart_rows FILE: one line per row of the chart, in its order:
# ROUTER<TAB>KIND<TAB>TIME<TAB>TEXT (the text as the chart shows it in full).
chart_rows() {
	python3 - "$1" <<'PY'
import html, re, sys
s = open(sys.argv[1], encoding="utf-8").read()
rx = re.compile(r'<g class="row" data-kind="([^"]*)" data-router="([^"]*)"[^>]*>.*?'
                r'font-size="11">([^<]*)</text>.*?<desc>(.*?)</desc></g>', re.S)
for m in rx.finditer(s):
    print("\t".join([html.unescape(m.group(2)), m.group(1), html.unescape(m.group(3)),
                     html.unescape(m.group(4))]))
PY
}

# chart_lanes FILE: the lanes' names, left to right.
chart_lanes() {
	grep -o '<g class="lane" data-lane="[^"]*"' "$1" | sed 's/.*data-lane="//; s/"$//'
}

# in_sequence ROWS PATTERN...: each ERE matches a row after the row the one
# before it matched; names the first that does not.
in_sequence() {
	local rows=$1 p n=0 rest
	shift
	rest=$rows
	for p in "$@"; do
		n=$(grep -nE -m 1 -- "$p" <<<"$rest" | cut -d: -f1)
		if [ -z "$n" ]; then
			echo "no row /$p/ after the rows before it"
			return 1
		fi
		rest=$(tail -n +"$((n + 1))" <<<"$rest")
	done
	return 0
}
