#!/usr/bin/env bash
# 300 spoofed candidates, new MACs the driver has no key for: of each
# failure kind the first lines are written, then one line with how many
# like it were suppressed; at most 30 daemon.err lines for the flood.
# Node type 1 (an offer prepared) and node type 2 (a configuration
# request), each against a freshly started daemon.
. "$(dirname "$0")/lib.sh"
require_sim

up cap
ROOT=$("$RS" root cap)
# type prefix caller's-failure-line
cases=(
	"1 02:5d:01 korvex_prepare_configs_for_candidate %s failed!"
	"2 02:5d:02 korvex_send_configs_to_kernel for %s failed!"
)
for c in "${cases[@]}"; do
	read -r type prefix caller <<<"$c"
	echo "-- node type $type"
	rs_stop cap >/dev/null
	fresh_logs cap
	quiet rs_start cap || bad "the daemon restarts"
	"$RS" wifi cap probe-flood --count 300 --mac-prefix "$prefix" --rssi 50 --node-type "$type" \
		--ssid spoof --model SP --mesh-ver 4 >/dev/null || bad "the flood was delivered"
	first=$prefix:00:00:00
	# The count comes once the kind has been quiet for a second.
	wait_for cap /var/log/messages "$(dlog daemon.err '[0-9]+ more lines like "get pubkey for \.\.\. from kernel failed!" suppressed')" 15 \
		"a line counts the suppressed key failures"
	wait_for cap /var/log/messages "$(dlog daemon.err "[0-9]+ more lines like \"${caller//%s/\\.\\.\\.}\" suppressed")" 15 \
		"a line counts the suppressed failures of the caller"
	settle cap
	check_eq "the first key failure is written" 1 "$(count cap /var/log/messages "$(dlog daemon.err "get pubkey for $first from kernel failed!\$")")"
	check_eq "the caller's first failure is written" 1 "$(count cap /var/log/messages "$(dlog daemon.err "${caller//%s/$first}\$")")"
	errs=$(count cap /var/log/messages ' daemon\.err ')
	echo "   daemon.err lines for 300 probes: $errs"
	check "at most 30 daemon.err lines (were 600)" [ "$errs" -le 30 ]
	said=$(grep -E ' daemon\.err .*(get pubkey for|failed!$)' "$ROOT/var/log/messages" | grep -vc 'more lines like')
	held=$(sed -n 's/.* daemon\.err korvex-discovery\[[0-9]*\]: \([0-9]*\) more lines like .*/\1/p' "$ROOT/var/log/messages" | awk '{ s += $1 } END { print s + 0 }')
	check_eq "every failure written or counted (2 per probe)" 600 $((said + held))
	absent cap /var/log/wifi-ops '"op":"set_configs"' "no offer made"
done
finish
