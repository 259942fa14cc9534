#!/usr/bin/env bash
# ctest: slow
# A pairing over a link that loses, copies or delays init-sync datagrams:
# the CAP reports the RE's success once, switches its LED back once and
# releases its lock, whatever the link did to the FIN; a REQ that arrives
# long after the FIN runs nothing again. One case per row, each on routers
# booted afresh. Slow: each pairing waits the RE's real retry (up to 8 s),
# the FIN's copies (4 s) and the late datagrams.
. "$(dirname "$0")/../sim/lib.sh"
. "$(dirname "$0")/../field/pair_lib.sh"
. "$(dirname "$0")/link_lib.sh"
require_routersim

P=/var/log/platform-calls
# name | relay rules | the relay line that ends the case (what the link did
# last)
CASES=(
	"first FINs lost|--rule up:fin:1-3:drop|type=fin seq=5 .*action=sent"
	"a FIN copied 1.5 s late|--rule up:fin:1:copy=1500|type=fin seq=1 .*action=late"
	"the REQ copied 9 s late, after the FIN|--rule up:req:1:copy=9000|type=req seq=1 .*action=late"
)

for row in "${CASES[@]}"; do
	IFS='|' read -r name rules last <<<"$row"
	echo "# $name"
	link_routers
	# shellcheck disable=SC2086 # the rules are words
	link_pairing $rules
	wait_for cap /var/log/mqtt-calls "^\\{\"mac\":\"$RE_MAC\",\"status\":4\\}\$" 30 \
		"$name: the cap reported the re's success"
	wait_for re /var/log/messages "Connectted to .*\\[$CAP_MAC\\] succeed!\$" 15 \
		"$name: the re's join ended initialised"
	wait_for relay /tmp/relay.rec "$last" 15 "$name: the link did its last"
	cap_synced
	check_eq "$name: statuses connected, syncd, success, each once" "2 3 4" "$(cap_statuses)"
	check_eq "$name: the cap's LED switched to meshing once and back once" "1 1" \
		"$(count_platform_calls cap '^\["lumask","meshing"\]$') $(count_platform_calls cap '^\["lumask","mesh_finish"\]$')"
	check_eq "$name: the configuration was fetched and the meshed script run once" "1 1" \
		"$(count_platform_calls cap '^\["ostrel","init_sync"\]$') $(count_platform_calls cap '"meshed"\]$')"
	check "$name: the cap's mesh lock released" absent "$CAP/var/run/brisd.lock"
	check_eq "$name: one success line on the re" 1 \
		"$(grep -c "Connectted to .*\\[$CAP_MAC\\] succeed!\$" "$RE/var/log/messages" 2>/dev/null)"
	check "$name: the re's mesh lock released" absent "$RE/var/run/brisd.lock"
	daemons_clean cap re
done
finish
