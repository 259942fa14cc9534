#!/usr/bin/env bash
# Installs what is missing, builds what the demo runs, and runs the demo in
# simulated routers. `--build-only` stops after the build.
#
# The build tree (KORVEX_BUILD_DIR, default build/) is shared: demos started
# together take turns on a lock in it, so the first builds and the others
# find it built. A tree not configured yet is configured as RelWithDebInfo.
# Only what the simulated routers run is built: the target korvex-router
# (cmake/KorvexRouter.cmake lists it), not the tests; on a built tree this is
# one no-op check.
set -euo pipefail
cd "$(dirname "$0")/.."

usage() {
	echo "usage: scripts/demo.sh [--build-only]"
}
help() {
	usage
	cat <<'EOF'
Installs the Debian packages that are missing, builds what simulated routers
run (the target korvex-router) in build/ or KORVEX_BUILD_DIR, configuring
that tree as RelWithDebInfo when it is not configured yet, and runs the
narrated pairing demo (sim/routersim demo): a CAP and a new RE, about 10 s.
  --build-only   stop after the build
  -h, --help     this text
Exit status: the demo's (0 when the pairing succeeded, 1 when it failed, 77
when this machine cannot run routers), 2 for a bad argument.
EOF
}
BUILD_ONLY=0
case "$#:${1:-}" in
0:) ;;
1:--build-only) BUILD_ONLY=1 ;;
1:-h | 1:--help)
	help
	exit 0
	;;
*)
	echo "demo: unknown argument${2+s}: $*" >&2
	usage >&2
	exit 2
	;;
esac

BUILD=${KORVEX_BUILD_DIR:-build}
LIST=$BUILD/korvex-router.list

bash scripts/install-deps.sh
mkdir -p "$BUILD"
exec 8>"$BUILD/.demo-build.lock"
if ! flock -n 8; then
	echo "demo: another demo is building $BUILD; waiting for it"
	flock 8
fi
# A tree configured before (by hand, by the test command) is used as it is.
if [ ! -f "$BUILD/CMakeCache.txt" ]; then
	echo "demo: configuring $BUILD (RelWithDebInfo)"
	cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >"$BUILD/demo-configure.log" 2>&1 || {
		cat "$BUILD/demo-configure.log" >&2
		echo "demo: configuring $BUILD failed (log: $BUILD/demo-configure.log)" >&2
		exit 1
	}
fi
# A tree that builds no router (KORVEX_SYSTEM_LIBS=ON, KORVEX_SIMULATION=OFF)
# has no target to build: say so instead of CMake's "unknown target".
if [ -f "$LIST" ] && none=$(sed -n 's/^none\t//p' "$LIST") && [ -n "$none" ]; then
	echo "demo: $BUILD builds no simulated router ($none); use another KORVEX_BUILD_DIR" >&2
	exit 1
fi
cmake --build "$BUILD" --target korvex-router
exec 8>&-

[ "$BUILD_ONLY" = 1 ] && exit 0
KORVEX_BUILD_DIR=$BUILD exec sim/routersim demo
