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

# chart_meaning FILE: what each row says it means, in the chart's order:
# ROUTER<TAB>CLASS<TAB>PRIORITY<TAB>COLOUR<TAB>TEXT, with the priority word
# the row shows beside its text (- for none) and the colour of its text.
chart_meaning() {
	python3 - "$1" <<'PY'
import html, re, sys
s = open(sys.argv[1], encoding="utf-8").read()
for m in re.finditer(r'<g class="row" [^>]*data-router="([^"]*)" data-class="([^"]*)"[^>]*>(.*?)'
                     r'<desc>(.*?)</desc></g>', s, re.S):
    body = m.group(3)
    fill = re.search(r'fill="(#[0-9a-f]{6})"><title>', body)
    tag = re.search(r'<tspan font-weight="bold">([^<]*)</tspan>', body)
    print("\t".join([html.unescape(m.group(1)), m.group(2), tag.group(1) if tag else "-",
                     fill.group(1) if fill else "?", html.unescape(m.group(4))]))
PY
}

# svg_ok FILE: the file is well-formed XML with an <svg> root (the message
# of the parser otherwise).
svg_ok() {
	python3 - "$1" <<'PY'
import sys
import xml.etree.ElementTree as ET
try:
    root = ET.parse(sys.argv[1]).getroot()
except (OSError, ET.ParseError) as err:
    sys.exit("%s: %s" % (sys.argv[1], err))
sys.exit(0 if root.tag == "{http://www.w3.org/2000/svg}svg" else "%s: root %s" % (sys.argv[1], root.tag))
PY
}
