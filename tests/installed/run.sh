#!/bin/bash
# run.sh CMAKE UBOX_BUILD_DIR UBUS_BUILD_DIR PROJECT_SRC WORK_DIR GENERATOR [FLAGS]
set -eu
cmake_bin=$1 ubox_dir=$2 ubus_dir=$3 project=$4 work=$5 generator=$6 flags=${7:-}

rm -rf "$work"
mkdir -p "$work"
prefix=$work/prefix
# Socket paths are limited to 108 bytes; build trees can be deeper than that.
sockdir=$(mktemp -d /tmp/ubus-installed-XXXXXX)
sock=$sockdir/ubus.sock
pids=()
cleanup() {
    for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
    wait 2>/dev/null || true
    rm -rf "$sockdir"
}
trap cleanup EXIT

fail() { echo "FAIL: $*" >&2; exit 1; }

# Polls for a condition with a deadline; never a fixed sleep.
wait_until() {
    local what=$1; shift
    for _ in $(seq 1 1000); do
        if "$@"; then return 0; fi
        sleep 0.01
    done
    fail "timed out waiting for $what"
}

"$cmake_bin" --install "$ubox_dir" --prefix "$prefix" >/dev/null
"$cmake_bin" --install "$ubus_dir" --prefix "$prefix" >/dev/null
for f in include/libubox/uloop.h include/libubox/blobmsg_json.h include/libubus.h \
         include/ubusmsg.h include/ubus_common.h sbin/ubusd bin/ubus; do
    [ -e "$prefix/$f" ] || fail "$f not installed"
done
libdir=$(dirname "$(find "$prefix" -name libubus.so | head -n1)")
for l in libubox.so libblobmsg_json.so libubus.so; do
    [ -e "$libdir/$l" ] || fail "$l not installed"
done

"$cmake_bin" -S "$project" -B "$work/build" -G "$generator" \
    -DSTANDIN_PREFIX="$prefix" -DCMAKE_C_FLAGS="$flags" -DCMAKE_CXX_FLAGS="$flags" >"$work/configure.log" 2>&1 ||
    { cat "$work/configure.log"; fail "configure against the prefix"; }
"$cmake_bin" --build "$work/build" >"$work/build.log" 2>&1 ||
    { cat "$work/build.log"; fail "build against the prefix"; }

# The project must have used the prefix and nothing of the build tree.
if grep -rq -e "$ubox_dir" -e "$ubus_dir" "$work/build/CMakeCache.txt"; then
    fail "project configuration refers to the build tree"
fi

export LD_LIBRARY_PATH=$libdir
"$prefix/sbin/ubusd" -s "$sock" &
pids+=($!)
wait_until "the socket" test -S "$sock"

"$work/build/installed_sample_server" -s "$sock" >"$work/server.out" 2>&1 &
pids+=($!)
wait_until "the server" grep -qx ready "$work/server.out"

out=$("$prefix/bin/ubus" -s "$sock" call sample hello '{"name":"prefix"}')
expect=$(printf '{\n\t"message": "Hello, prefix",\n\t"n": 1,\n\t"l": [\n\t\tfalse,\n\t\ttrue\n\t],\n\t"t": {\n\t\t\n\t}\n}')
[ "$out" = "$expect" ] || fail "unexpected reply: $out"

rc=0
"$prefix/bin/ubus" -s "$sock" call sample err '{"code":9}' 2>"$work/err.txt" || rc=$?
[ "$rc" = 247 ] || fail "exit code $rc for status 9"

out=$("$work/build/installed_json_tool" '{"a":[1,"x"],"b":{"c":true}}')
[ "$out" = '{"a":[1,"x"],"b":{"c":true}}' ] || fail "json tool printed: $out"

out=$("$work/build/installed_json_tool" --call "$sock" sample multi)
[ "$out" = $'{"part":1}\n{"part":2}' ] || fail "json tool call printed: $out"

echo "installed stand-ins OK"
