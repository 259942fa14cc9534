#!/usr/bin/env bash
# capture.sh BUILD_DIR OUT_DIR: runs the demo, a few system scenarios and a
# round of every bus method against the daemon of BUILD_DIR in simulated
# routers, and writes what a user sees of them to OUT_DIR, normalised so that
# two builds of the same behaviour give the same files: syslog without
# timestamps and pids, platform calls, driver operations, cloud reports and
# bus replies, with random keys and offers, pids and times masked.
#   diff -r OUT_A OUT_B     compares two builds (by hand; not a test).
# Files *.strict keep every number but times; *.loose mask every number, for
# runs whose timings differ (the demo's and the pairing's waits).
# Needs root, like the system tests. Passwords and configuration texts stay
# out: the lines that would carry them are masked before anything is written.
set -uo pipefail

[ $# -eq 2 ] || { echo "usage: $0 BUILD_DIR OUT_DIR" >&2; exit 2; }
SRC=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
BUILD=$(cd "$1" && pwd) || exit 2
mkdir -p "$2" && OUT=$(cd "$2" && pwd) || exit 2
NORM="$SRC/tests/golden/normalise.py"
export KORVEX_BUILD_DIR=$BUILD

SCENARIOS=(
	tests/daemon/bus_methods.sh
	tests/daemon/probe_events.sh
	tests/daemon/led_lock.sh
	tests/cap_system/candidate.sh
	tests/cap_system/cap_request.sh
	tests/nodes_system/add_del_node.sh
	tests/nodes_system/button.sh
	tests/e2e/pair.sh
)

# collect NAME DIR: the routers' logs under DIR, normalised, as OUT/NAME/...
collect() {
	local name=$1 dir=$2 log r
	mkdir -p "$OUT/$name"
	while IFS= read -r log; do
		r=${log#"$dir"/}
		r=${r%%/*}
		for f in messages platform-calls wifi-ops mqtt-calls; do
			[ -f "$(dirname "$log")/$f" ] || continue
			python3 "$NORM" strict <"$(dirname "$log")/$f" >"$OUT/$name/$r.$f.strict"
			python3 "$NORM" loose <"$(dirname "$log")/$f" >"$OUT/$name/$r.$f.loose"
		done
	done < <(find "$dir" -path '*/var/log/messages' | sort)
}

# run_scenario SCRIPT: the scenario in a directory made here, so that its
# cleanup takes its routers down but leaves their files.
run_scenario() {
	local script=$1 name dir
	name=$(basename "$(dirname "$script")").$(basename "$script" .sh)
	dir=$(mktemp -d /tmp/golden-XXXXXX)
	ROUTERSIM_DIR=$dir bash "$SRC/$script" >"$dir/stdout" 2>&1
	echo "$name: exit $?" >>"$OUT/exits"
	python3 "$NORM" loose <"$dir/stdout" >"$OUT/$name.stdout.loose"
	collect "$name" "$dir"
	rm -rf "$dir"
}

# bus_round: every method of the object, good and bad, with each reply.
bus_round() {
	local dir rs=$SRC/sim/routersim
	dir=$(mktemp -d /tmp/golden-XXXXXX)
	export ROUTERSIM_DIR=$dir
	"$rs" up cap --mac 02:00:00:00:0c:01 >/dev/null || { echo "bus: up failed" >>"$OUT/exits"; return; }
	call() {
		echo "== $*"
		"$rs" exec cap -- ubus call korvex-discovery "$@" 2>&1
		echo "-- rc $?"
	}
	agent() {
		echo "{\"mac\":\"$1\",\"rssi\":$2,\"node_type\":$3,\"ssid\":\"s-$1\",\"model\":\"m\",\"need_sync\":$4${5:+,$5}}"
	}
	probe() {
		echo "== probe $*"
		"$rs" wifi cap probe "$@" 2>&1
		echo "-- rc $?"
	}
	{
		call debug # tracing on: the agent list's decisions show in syslog
		call status
		call relist
		probe --mac 02:11:22:33:55:01 --rssi 60 --node-type 1 --ssid s1 --model KX --mesh-ver 4
		probe --mac 02:11:22:33:55:02 --rssi 30 --node-type 0 --ssid s2 --model KX --mesh-ver 4
		probe --mac 02:11:22:33:55:03 --rssi 50 --node-type 2 --ssid s3 --model KX --mesh-ver 4
		probe --mac 02:11:22:33:55:03 --rssi 90 --node-type 2 --ssid s3 --model KX --mesh-ver 4
		probe --mac 02:11:22:33:55:04 --rssi 45 --node-type 0 --ssid s4 --model KX --mesh-ver 3
		call update_agent "$(agent 02:11:22:33:44:01 60 1 1 '"obssid":"06:11:22:33:44:01","mesh_ver":4')"
		call update_agent "$(agent 02:11:22:33:44:02 30 0 1)"
		call update_agent "$(agent 02:11:22:33:44:03 50 2 1)"
		call update_agent "$(agent 02:11:22:33:44:03 70 2 0)"
		call update_agent "$(agent 02:11:22:33:44:04 99 1 1 '"ssid":"\u00ff"')"
		call update_agent '{"mac":"02:11:22:33:44:05"}'
		call update_agent "$(agent 00:00:00:00:00:00 60 1 1)"
		call update_agent "$(agent nonsense 60 1 1)"
		call status
		call relist
		call debug
		call debug
		call add_node '{"mac":"02:11:22:33:44:01","locate":"hall"}'
		call add_node '{"mac":"02:11:22:33:44:01"}'
		call del_node '{"mac":"bad"}'
		call del_node '{"mac":"02:11:22:33:44:01"}'
		call update_cap '{"mac":"02:11:22:33:44:06"}'
		call update_cap '{"mac":"x","band":"5g"}'
		call bh_change '{}'
		call bh_change '{"ifname":"wl0.1"}'
		call ip_changed
		call start_mesh
	} | python3 "$NORM" strict >"$OUT/bus.replies.strict"
	"$rs" down cap >/dev/null 2>&1
	echo "bus: done" >>"$OUT/exits"
	collect bus "$dir"
	rm -rf "$dir"
	unset ROUTERSIM_DIR
}

# demo: its narration (times masked) and exit status; it removes its own
# directory after a success.
demo() {
	local dir
	dir=$(mktemp -d /tmp/golden-XXXXXX)
	ROUTERSIM_DIR=$dir "$SRC/sim/routersim" demo >"$dir/stdout" 2>&1
	echo "demo: exit $?" >>"$OUT/exits"
	python3 "$NORM" loose <"$dir/stdout" | sed 's|/tmp/golden-[^ ]*|DIR|g' >"$OUT/demo.stdout.loose"
	rm -rf "$dir"
}

rm -f "$OUT/exits"
bus_round
demo
for s in "${SCENARIOS[@]}"; do
	run_scenario "$s"
done
cat "$OUT/exits"
