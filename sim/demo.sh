#!/usr/bin/env bash
# The pairing demo (`sim/routersim demo`): boots a CAP and an RE that is not
# initialised in simulated routers, shows discovery, then pairs them end to
# end and tells each step with evidence from the routers' own logs. Passwords
# are masked and the init-sync configuration is never printed.
# Each run has a fresh simulation directory of its own (made with mktemp
# inside ROUTERSIM_DIR when that is set, else in TMPDIR or /tmp), so runs at
# the same time and the user's own routers do not meet; on exit it takes down
# the two routers it booted there, and removes the directory after a
# success. Its sequence chart (routersim trace) is written beside the
# directory (DIR.html, DIR.svg, and DIR.png where rsvg-convert or Chromium
# can draw it), or inside it after a failure, and the paths printed.
# Exit 0 when the pairing succeeded (the CAP reported success and the RE is
# initialised), 77 when this machine cannot run routers, 1 with
# the step that failed and why otherwise. The last line says which.
set -uo pipefail

RS=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)/routersim

CAP_MAC=02:00:00:00:0c:01
RE_MAC=02:00:00:00:0e:01
OLD_MAC=02:00:00:00:0a:01  # an older router that brisd would pair
WEAK_MAC=02:00:00:00:0a:02 # too weak to be kept
CAP_IP=192.168.77.1
RE_IP=192.168.77.2
T0=$(date +%s%N)
KEEP=0
SIMDIR="" # set once this run has made its directory

# since [T]: the time since T (nanoseconds; default the demo's start), "N.N s".
since() {
	local d=$(($(date +%s%N) - ${1:-$T0}))
	printf '%d.%01d s' $((d / 1000000000)) $((d / 100000000 % 10))
}
elapsed() { since "$T0"; }

# shellcheck disable=SC2317 # run by the EXIT trap
cleanup() {
	local st=$?
	[ -n "$SIMDIR" ] || return "$st"
	"$RS" down cap >/dev/null 2>&1
	"$RS" down re >/dev/null 2>&1
	if [ "$KEEP" != 1 ]; then
		rm -rf "$SIMDIR"
		[ "$MADE_BASE" = 1 ] && rmdir "$base" 2>/dev/null
	fi
	return "$st"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

STEP=0
STEP_TITLE="preparation"
fail() {
	KEEP=1
	echo
	chart "$SIMDIR/trace.html"
	echo "Demo FAILED at step $STEP ($STEP_TITLE): $* (the routers' files stay in $SIMDIR for inspection)"
	exit 1
}

# chart FILE.html: the run's logs as one sequence chart (routersim trace),
# as a page, an SVG beside it for a machine without a browser, and a PNG
# where a converter is installed; their paths, or why there are none.
chart() {
	local out svg=${1%.html}.svg png=${1%.html}.png title="routersim demo: CAP and RE pairing"
	[ -n "$SIMDIR" ] || return 0
	if ! out=$("$RS" trace -o "$1" --title "$title" 2>&1); then
		echo "No sequence chart: ${out:-routersim trace failed}"
		return 0
	fi
	echo "Sequence chart of this run: $out"
	if out=$("$RS" trace -o "$svg" --title "$title" 2>&1); then
		echo "The same chart as SVG: $out"
	else
		echo "No SVG of the chart: ${out:-routersim trace failed}"
		return 0
	fi
	if out=$(png_of "$svg" "$png" "$1"); then
		echo "The same chart as PNG: $png"
	else
		echo "No PNG of the chart: $out"
	fi
}

# png_of SVG PNG HTML: the chart drawn into PNG by rsvg-convert, else by
# headless Chromium from the page; why not, when neither can.
png_of() {
	local browser w h profile flags
	if command -v rsvg-convert >/dev/null; then
		rsvg-convert -o "$2" "$1" 2>/dev/null && [ -s "$2" ] && return 0
		echo "rsvg-convert failed"
		return 1
	fi
	browser=$(command -v chromium || command -v chromium-browser) || {
		echo "neither rsvg-convert nor chromium is installed (apt-get install librsvg2-bin)"
		return 1
	}
	read -r w h < <(grep -o -m 1 '<svg xmlns[^>]*' "$1" | sed -E 's/.* width="([0-9]+)" height="([0-9]+)".*/\1 \2/')
	profile=$(mktemp -d "$SIMDIR/chromium.XXXXXX") || return 1
	flags=(--headless --disable-gpu --no-first-run --disable-background-networking
		--disable-component-update --disable-sync --user-data-dir="$profile"
		--hide-scrollbars --window-size="$w,$h" --screenshot="$2")
	[ "$(id -u)" = 0 ] && flags+=(--no-sandbox)
	timeout 60 "$browser" "${flags[@]}" "file://$3" >/dev/null 2>&1
	rm -rf "$profile"
	[ -s "$2" ] && return 0
	echo "$browser could not draw it"
	return 1
}

step() {
	STEP=$((STEP + 1))
	STEP_TITLE=$*
	echo
	echo "== $STEP. $* [at $(date +%T), $(elapsed) in]"
}
say() { echo "   $*"; }
# show ROUTER: evidence lines from standard input, indented and labelled.
show() { sed "s/^/      $(printf '%-3s' "$1") | /"; }

root() { "$RS" root "$1"; }

# log_lines ROUTER ERE [LAST]: the router's syslog lines matching ERE,
# without the date and host (time, priority, text), once a line matching
# LAST (default ERE) has reached the log: syslog lags a little behind.
log_lines() {
	"$RS" wait "$1" /var/log/messages "${3:-$2}" --timeout 5 >/dev/null
	grep -E -- "$2" "$(root "$1")/var/log/messages" |
		sed -E 's/^[A-Z][a-z]{2} +[0-9]+ ([0-9:]{8}) [^ ]+ ([^ ]+) [^:]+: /\1 \2 /'
}

# wait_log ROUTER FILE ERE TIMEOUT WHAT [announce]: waits for a line or
# fails the demo. A wait longer than 2 s prints a progress line every 2 s
# and, at its end, when and after how long the line came; "announce" also
# says at once what it waits for.
wait_log() {
	local start now left slice err st talked=0
	start=$(date +%s%N)
	if [ "${6:-}" = announce ]; then
		say "... waiting for $5 (at most $4 s)"
		talked=1
	fi
	while :; do
		now=$(date +%s%N)
		left=$((start + $4 * 1000000000 - now))
		[ "$left" -gt 0 ] || fail "$5 did not happen within $4 s"
		slice=$((left < 2000000000 ? left : 2000000000))
		err=$("$RS" wait "$1" "$2" "$3" --timeout "$((slice / 1000000000)).$(printf '%03d' $((slice / 1000000 % 1000)))" 2>&1 >/dev/null)
		st=$?
		[ "$st" = 0 ] && break
		# 1 is a slice that ended without the line; anything else will not get better.
		[ "$st" = 1 ] || fail "cannot wait for $5: $err"
		[ "$left" -gt "$slice" ] || fail "$5 did not happen within $4 s"
		say "... still waiting for $5: $(since "$start")"
		talked=1
	done
	[ "$talked" = 1 ] && say "... $5 came after $(since "$start"), at $(date +%T)"
	return 0
}

# timed FILE: the lines of a JSON log, each after its time (HH:MM:SS.mmm)
# from the companion FILE.ts, whose last lines are the log's own: it keeps
# every line since boot where the log was emptied.
timed() {
	local s line
	if [ ! -f "$1.ts" ]; then
		sed 's/^/? /' "$1"
		return
	fi
	awk 'NR == FNR { t[++n] = $1; next } { l[++m] = $0 }
	END { for (i = 1; i <= m; i++) print (n - m + i > 0 ? t[n - m + i] : "?") " " l[i] }' "$1.ts" "$1" |
		while read -r s line; do
			if [[ $s =~ ^([0-9]+)\.([0-9]{3}) ]]; then
				printf '%(%H:%M:%S)T.%s %s\n' "${BASH_REMATCH[1]}" "${BASH_REMATCH[2]}" "$line"
			else
				printf '? %s\n' "$line"
			fi
		done
}

# calls ROUTER ERE: platform calls matching ERE, each after its time, as
# shell words, with the arguments that are passwords masked: the key of
# re_connect (4th word) and the three passwords of re_init / re_init_bsd
# (4th, 7th and 10th word of re_init, 4th and 7th of re_init_bsd).
calls() {
	timed "$(root "$1")/var/log/platform-calls" | grep -E -- "$2" | awk '
	{
		tm = $1
		line = substr($0, length(tm) + 2)
		sub(/^\["/, "", line); sub(/"\]$/, "", line)
		n = split(line, a, /","/)
		if (a[2] == "re_connect") a[4] = "********"
		if (a[2] == "re_init") { a[4] = a[7] = a[10] = "********" }
		if (a[2] == "re_init_bsd") { a[4] = a[7] = "********" }
		out = a[1]
		for (i = 2; i <= n; i++) out = out " " (a[i] ~ /^[A-Za-z0-9_.:\/=-]+$/ ? a[i] : "'\''" a[i] "'\''")
		print tm " " out
	}'
}

status_name() {
	case "$1" in 0) echo idle ;; 1) echo init ;; 2) echo connected ;; 3) echo syncd ;;
	4) echo success ;; 5) echo failed ;; *) echo "$1" ;; esac
}

# --- can this machine run routers? -----------------------------------------
if [ "$(id -u)" != 0 ] || ! unshare --mount --net --pid --uts --fork true 2>/dev/null; then
	echo "Demo SKIPPED: simulated routers need root and Linux namespaces (run as root)."
	exit 77
fi
base=${ROUTERSIM_DIR:-${TMPDIR:-/tmp}}
MADE_BASE=0
[ -e "$base" ] || MADE_BASE=1
mkdir -p "$base" && SIMDIR=$(mktemp -d "$base/routersim-demo.XXXXXX") || {
	echo "Demo FAILED: cannot make a simulation directory in $base"
	exit 1
}
export ROUTERSIM_DIR=$SIMDIR

echo "korvex-discovery pairing demo: a CAP and a new range extender (RE) in simulated routers."
echo "Simulation directory: $SIMDIR (removed at the end unless the demo fails)"

# --- 1. boot ---------------------------------------------------------------
step "Boot the CAP and the RE"
out=$("$RS" up cap --mac $CAP_MAC --lan-ip $CAP_IP 2>&1) || fail "the CAP did not boot: $out"
out=$("$RS" up re --netmode whc_re --mac $RE_MAC --lan-ip $RE_IP 2>&1) || fail "the RE did not boot: $out"
CAP=$(root cap)
RE=$(root re)
say "CAP $CAP_MAC at $CAP_IP (netmode whc_cap) and RE $RE_MAC at $RE_IP (netmode whc_re)."
say "The RE is not initialised yet: quorvane.common.INITTED=$("$RS" exec re -- uci -q get quorvane.common.INITTED)"
say "Each daemon made an RSA key pair and handed its public key to the Wi-Fi driver:"
for r in cap re; do log_lines $r 'do korvex_mesh_init' | show $r; done
say "The RE's public key is now on the air: $(stat -c %s "$ROUTERSIM_DIR/air/$RE_MAC/pubkey" 2>/dev/null || echo 0) bytes."

# --- 2. discovery ----------------------------------------------------------
step "Discovery: the CAP's driver reports three routers nearby"
say "the new RE (node type 1, RSSI 60), an older router (node type 0, RSSI 55),"
say "and a weak older router (node type 0, RSSI 40)."
say "Debug logging on for this step (ubus call korvex-discovery debug):"
{
	"$RS" exec cap -- ubus call korvex-discovery debug | tr -d '\n\t'
	echo
} | show cap
"$RS" wifi cap probe --mac $RE_MAC --rssi 60 --node-type 1 --ssid re-ssid --model KX-RE --mesh-ver 4 >/dev/null ||
	fail "the probe report did not reach the CAP"
"$RS" wifi cap probe --mac $OLD_MAC --rssi 55 --node-type 0 --ssid old-ssid --model KX-OLD --mesh-ver 4 >/dev/null ||
	fail "the probe report did not reach the CAP"
"$RS" wifi cap probe --mac $WEAK_MAC --rssi 40 --node-type 0 --ssid weak-ssid --model KX-OLD --mesh-ver 4 >/dev/null ||
	fail "the probe report did not reach the CAP"
st=$("$RS" exec cap -- ubus call korvex-discovery status) || fail "ubus call korvex-discovery status failed"
say "The agent list (ubus call korvex-discovery status): the weak one was not kept,"
say "since a node-type-0 router needs an RSSI above 40."
printf '%s\n' "$st" | show cap
grep -q "${WEAK_MAC^^}" <<<"$st" && fail "the weak candidate was kept"
grep -q "${RE_MAC^^}" <<<"$st" || fail "the RE is not in the agent list"
grep -q "${OLD_MAC^^}" <<<"$st" || fail "the older router is not in the agent list"
log_lines cap 'less than threshold' | show cap
say "The mesh LED blinks its discovery pattern while fresh candidates are around (for 120 s):"
log_lines cap 'start blink led' "Find new ${OLD_MAC^^}" | show cap
calls cap '"lumask","mesh_discovery"' | show cap
[ -n "$(calls cap '"lumask","mesh_discovery"')" ] || fail "no discovery LED command"
"$RS" exec cap -- ubus call korvex-discovery debug >/dev/null

# --- 3. offer --------------------------------------------------------------
step "Offer: the CAP encrypts its backhaul settings for the new RE"
wait_log cap /var/log/wifi-ops "\"op\":\"set_configs\".*\"peer\":\"$RE_MAC\"" 10 "the CAP's offer"
say "It took the RE's public key from the driver, encrypted SSID, key, address and channel"
say "(128 bytes, RSA-1024) and handed them back to the driver, which carries them to the RE:"
log_lines cap "prepare_configs_for_candidate $RE_MAC" | show cap
wait_log re /var/log/wifi-ops "\"op\":\"get_configs\".*\"cap\":\"$CAP_MAC\".*\"ok\":true" 10 "the RE taking the offer"
say "The RE got the driver's probe response, fetched and decrypted the block:"
log_lines re 'event_tarnel_proberesp|Start connectting' 'Start connectting' | show re
say "(The daemon logs the probe response at daemon.err, as it does several normal steps of a"
say "pairing: nothing failed here. The chart draws such lines by what they mean.)"

# --- 4. connect ------------------------------------------------------------
step "Connect: the RE joins the CAP's backhaul and asks for the configuration"
wait_log re /var/log/messages 'starting init_sync' 10 "the RE's backhaul connection"
say "Its join worker connected the backhaul with the platform's mesh script (key masked):"
calls re '"re_connect",' | show re
say "and sent an init-sync request to $CAP_IP:5999. The CAP does not answer yet: nobody"
say "pressed the button, so the RE is not on its node list."
wait_log cap /var/log/messages "invalid node $RE_MAC" 10 "the CAP's refusal of an unlisted node"
log_lines cap "invalid node $RE_MAC" | head -1 | show cap
say "(daemon.err again, and a retry, not a failure: the RE waits 5 s for an answer, pauses 3 s"
say "and asks again, until 160 s have passed.)"

# --- 5. button -------------------------------------------------------------
step "Button: the user presses the CAP's pairing button (ubus call korvex-discovery start_mesh)"
: >"$CAP/var/log/mqtt-calls"
T_BUTTON=$(date +%s%N)
"$RS" exec cap -- ubus call korvex-discovery start_mesh >/dev/null || fail "start_mesh failed"
wait_log cap /var/log/wifi-ops "\"op\":\"set_suitmacs\".*\"action\":2.*\"$RE_MAC\"" 10 "the join list update"
say "The CAP chose the strongest recent candidate, the RE, put it on its node list and the"
say "driver's join list, took the mesh lock and lit the pairing LED:"
log_lines cap 'suit node|mesh.re.conn.type=button' 'button:1' | show cap
calls cap '"lumask","meshing"' | head -1 | show cap
[ -s "$CAP/var/run/brisd.lock" ] && say "Mesh lock /var/run/brisd.lock is held by the CAP's daemon."

# --- 6. statuses -----------------------------------------------------------
step "Init sync: the RE's next request (after its 5 s wait and 3 s pause) is answered"
wait_log cap /var/log/mqtt-calls "\"mac\":\"$RE_MAC\",\"status\":4" 30 "the CAP's success report" announce
T_SUCCESS=$(date +%s%N)
say "The CAP's server reported each status to the cloud-sync service (qv_info_sync_mqtt re_status):"
timed "$CAP/var/log/mqtt-calls" | while read -r tm line; do
	s=$(sed -nE 's/.*"status":([0-9]+).*/\1/p' <<<"$line")
	echo "$tm $line  -> $(status_name "$s")"
done | show cap
for s in 2 3 4; do
	grep -q "\"mac\":\"$RE_MAC\",\"status\":$s" "$CAP/var/log/mqtt-calls" ||
		fail "no status $(status_name $s) reported for the RE"
done
log_lines cap 'INIT_SYNC_MSG|configuration sent' 'INIT_SYNC_MSG_FIN' | show cap

# --- 7. applied ------------------------------------------------------------
step "Applied: the RE runs the platform's re-initialisation with the CAP's configuration"
wait_log re /var/log/messages "Connectted to .*\\[$CAP_MAC\\] succeed!" 10 "the end of the RE's join"
say "(passwords masked; the configuration itself is never shown)"
calls re '"re_init(_bsd)?",' | show re
[ -n "$(calls re '"re_init(_bsd)?",')" ] || fail "the RE did not run re_init"
log_lines re 'INIT_SYNC_MSG_RESP|Connectted to .* succeed!' 'succeed!' | show re
initted=$("$RS" exec re -- uci -q get quorvane.common.INITTED)
say "The RE now reports itself initialised: quorvane.common.INITTED=$initted;"
say "its extra Wi-Fi parameters went to /tmp/extra_wifi_param ($(stat -c %s "$RE/tmp/extra_wifi_param" 2>/dev/null || echo 0) bytes)."
[ "$initted" = YES ] || fail "the RE is not initialised"

# --- 8. LEDs and locks -----------------------------------------------------
step "Done: LEDs back to normal, locks released"
wait_log cap /var/log/platform-calls '"lumask","mesh_finish"' 5 "the CAP's LED switch back"
wait_log re /var/log/platform-calls '"lumask","mesh_finish"' 5 "the RE's LED switch back"
calls cap '"lumask","mesh_finish"' | tail -1 | show cap
calls re '"lumask","mesh_finish"' | tail -1 | show re
for r in cap re; do
	if [ -e "$(root $r)/var/run/brisd.lock" ]; then
		fail "the $r's mesh lock is still held"
	fi
	echo "/var/run/brisd.lock: released" | show $r
done
offers=$(grep -c '"op":"get_configs"' "$RE/var/log/wifi-ops")
"$RS" wifi re probe-rsp --cap $CAP_MAC >/dev/null
"$RS" exec re -- ubus call korvex-discovery status >/dev/null
[ "$offers" = "$(grep -c '"op":"get_configs"' "$RE/var/log/wifi-ops")" ] ||
	fail "the joined RE took a further offer"
say "A further offer to the RE is ignored: it has joined and stays joined."

# The outcome, checked once more as it stands now: both daemons still
# answer, the CAP's success report for the RE is there and the RE is
# initialised.
STEP_TITLE="final check"
for r in cap re; do
	"$RS" exec $r -- ubus call korvex-discovery status >/dev/null 2>&1 ||
		fail "the $r's daemon no longer answers on its bus"
done
grep -q "\"mac\":\"$RE_MAC\",\"status\":4" "$CAP/var/log/mqtt-calls" ||
	fail "the CAP's success report for the RE is missing"
[ "$("$RS" exec re -- uci -q get quorvane.common.INITTED)" = YES ] || fail "the RE is not initialised"

ms=$(((T_SUCCESS - T_BUTTON) / 1000000))
echo
# Beside the simulation directory, which goes at the exit.
chart "$SIMDIR.html"
printf 'Demo complete: RE %s joined CAP %s; button to success in %d.%01d s (%s in all).\n' \
	"$RE_MAC" "$CAP_MAC" $((ms / 1000)) $((ms / 100 % 10)) "$(elapsed)"
exit 0
