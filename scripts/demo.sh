#!/usr/bin/env bash
# Installs what is missing, builds what the demo runs, and runs the demo in
# simulated routers. `--build-only` stops after the build.
#
# The build tree (KORVEX_BUILD_DIR, default build/) is shared: demos started
# together take turns on a lock in it, so the first builds and the others
# find it built. Only the programs the simulated routers run are built (the
# daemon, the bus broker and tool, the Wi-Fi event injector, the cloud-sync
# stand-in), not the tests; on a built tree this is one no-op check.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD=${KORVEX_BUILD_DIR:-build}
DEMO_TARGETS=(korvex-discovery ubusd ubus_cli korvex-wifi-inject korvex_cloudsync_sim)

bash scripts/install-deps.sh
mkdir -p "$BUILD"
exec 8>"$BUILD/.demo-build.lock"
if ! flock -n 8; then
	echo "demo: another demo is building $BUILD; waiting for it"
	flock 8
fi
# A tree configured before (by hand, by the test command) is used as it is.
if [ ! -f "$BUILD/CMakeCache.txt" ]; then
	cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >"$BUILD/demo-configure.log" 2>&1 || {
		cat "$BUILD/demo-configure.log" >&2
		echo "demo: configuring $BUILD failed (log: $BUILD/demo-configure.log)" >&2
		exit 1
	}
fi
cmake --build "$BUILD" --target "${DEMO_TARGETS[@]}"
exec 8>&-

[ "${1:-}" = --build-only ] && exit 0
KORVEX_BUILD_DIR=$BUILD exec sim/routersim demo
