#!/usr/bin/env bash
# The chart as a person sees it: headless Chromium renders routersim trace's
# page of a real exchange (an offer, the RE's connection and its first,
# dropped request) into a PNG, which must be the page's size and show a
# chart: many colours, dark text and lines over a fair share of it, and more
# than a blank page of the same size. Skips (77) where Chromium is not installed or cannot run.
. "$(dirname "$0")/lib.sh"
. "$(dirname "$0")/trace_lib.sh"
. "$(dirname "$0")/../field/pair_lib.sh"
require_routersim
command -v python3 >/dev/null || skip "python3 is not installed"
CHROMIUM=$(command -v chromium || command -v chromium-browser) ||
	skip "chromium is not installed (apt-get install chromium)"

# shot HTML PNG W H: a screenshot of the page, W x H pixels.
shot() {
	local profile flags st
	profile=$(mktemp -d "$ROUTERSIM_DIR/chromium.XXXXXX")
	flags=(--headless --disable-gpu --no-first-run --disable-background-networking
		--disable-component-update --disable-sync --user-data-dir="$profile"
		--hide-scrollbars --window-size="$3,$4" --screenshot="$2")
	[ "$(id -u)" = 0 ] && flags+=(--no-sandbox)
	timeout 60 "$CHROMIUM" "${flags[@]}" "file://$1" >"$ROUTERSIM_DIR/chromium.log" 2>&1
	st=$?
	rm -rf "$profile"
	return $st
}

# png_stats PNG: width, height, distinct colours and the share (per mille)
# of dark pixels (text, lines, lane heads), from the file itself (zlib only).
png_stats() {
	python3 - "$1" <<'PY'
import struct, sys, zlib
data = open(sys.argv[1], "rb").read()
assert data[:8] == b"\x89PNG\r\n\x1a\n", "not a PNG"
pos, idat, w = 8, b"", 0
while pos < len(data):
    n, kind = struct.unpack(">I4s", data[pos:pos + 8])
    body = data[pos + 8:pos + 8 + n]
    if kind == b"IHDR":
        w, h, depth, ctype = struct.unpack(">IIBB", body[:10])
        assert depth == 8 and ctype in (2, 6), "unexpected PNG format"
        bpp = 3 if ctype == 2 else 4
    elif kind == b"IDAT":
        idat += body
    pos += 12 + n
raw = zlib.decompress(idat)
stride = w * bpp
prev = bytearray(stride)
colours, ink, i = set(), 0, 0
for _ in range(h):
    f = raw[i]
    line = bytearray(raw[i + 1:i + 1 + stride])
    i += 1 + stride
    for x in range(stride):
        a = line[x - bpp] if x >= bpp else 0
        b = prev[x]
        c = prev[x - bpp] if x >= bpp else 0
        if f == 1:
            line[x] = (line[x] + a) & 255
        elif f == 2:
            line[x] = (line[x] + b) & 255
        elif f == 3:
            line[x] = (line[x] + ((a + b) >> 1)) & 255
        elif f == 4:
            p = a + b - c
            pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
            line[x] = (line[x] + (a if pa <= pb and pa <= pc else b if pb <= pc else c)) & 255
    for x in range(0, stride, bpp):
        px = bytes(line[x:x + 3])
        colours.add(px)
        if min(px) < 160:
            ink += 1
    prev = line
print(w, h, len(colours), ink * 1000 // (w * h))
PY
}

pair_routers
probe_re
join_waits

HTML=$ROUTERSIM_DIR/chart.html
"$RS" trace -o "$HTML" >/dev/null
read -r W H < <(grep -o '<svg xmlns[^>]*' "$HTML" | sed -E 's/.* width="([0-9]+)" height="([0-9]+)".*/\1 \2/')
check "the page gives the chart's size" [ -n "$W" ] && [ -n "$H" ]
printf '<!DOCTYPE html>\n<html><body style="margin:0;background:#fff"></body></html>\n' >"$ROUTERSIM_DIR/blank.html"
if ! shot "$ROUTERSIM_DIR/blank.html" "$ROUTERSIM_DIR/blank.png" "$W" "$H" || [ ! -s "$ROUTERSIM_DIR/blank.png" ]; then
	skip "chromium cannot render here: $(tail -n 2 "$ROUTERSIM_DIR/chromium.log" | tr '\n' ' ')"
fi
check "chromium rendered the chart" shot "$HTML" "$ROUTERSIM_DIR/chart.png" "$W" "$H"

read -r bw bh bcolours bink < <(png_stats "$ROUTERSIM_DIR/blank.png")
read -r pw ph colours ink < <(png_stats "$ROUTERSIM_DIR/chart.png")
echo "chart: ${pw}x${ph}, $colours colours, ink $ink per mille, $(stat -c %s "$ROUTERSIM_DIR/chart.png") bytes;" \
	"blank: ${bw}x${bh}, $bcolours colours, ink $bink per mille, $(stat -c %s "$ROUTERSIM_DIR/blank.png") bytes"
check_eq "the PNG is the chart's size" "${W}x${H}" "${pw}x${ph}"
check "the chart has many colours (lanes, arrows, notes): $colours" [ "${colours:-0}" -ge 50 ]
check "text and lines cover a fair share of the page (${ink:-0} per mille)" [ "${ink:-0}" -ge 15 ]
check "the blank page of the same size is blank ($bcolours colour)" [ "${bcolours:-0}" -le 2 ]
check "the chart's PNG is larger than the blank one" \
	[ "$(stat -c %s "$ROUTERSIM_DIR/chart.png")" -gt $((4 * $(stat -c %s "$ROUTERSIM_DIR/blank.png"))) ]
finish_with_logs
