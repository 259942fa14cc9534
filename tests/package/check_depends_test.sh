#!/usr/bin/env bash
# check_depends_test.sh MAKEFILE BINARY: the package's DEPENDS agree with
# what the built daemon links, and the check catches each kind of mismatch
# (Makefiles and NEEDED lists derived from the real ones).
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
makefile=$1 binary=$2
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
fail=0

# expect NAME RC PATTERN ARGS...: the check exits RC and, unless PATTERN is
# empty, prints a line matching it.
expect() {
  local name=$1 rc=$2 pattern=$3; shift 3
  local out got=0
  out=$(bash "$here/check_depends.sh" "$@" 2>&1) || got=$?
  if [ "$got" -ne "$rc" ] || { [ -n "$pattern" ] && ! grep -qE -- "$pattern" <<<"$out"; }; then
    echo "FAIL $name: exit $got (want $rc), output:"
    printf '%s\n' "$out" | sed 's/^/  | /'
    fail=1
  else
    echo "ok   $name"
  fi
}

# The real package against the real binary.
expect "openwrt/Makefile matches $(basename "$binary")" 0 "" "$makefile" "$binary"

LC_ALL=C readelf -d "$binary" | sed -n 's/.*(NEEDED).*\[\(.*\)\]$/\1/p' >"$tmp/needed"
grep -q '^libstdc++\.so' "$tmp/needed" || { echo "FAIL: $binary does not need libstdc++"; fail=1; }

# Makefile variants: one DEPENDS entry missing, one too many, conditional
# and continued forms of the same list.
sed 's/ +libstdcpp//' "$makefile" >"$tmp/no-stdcpp.mk"
sed 's/DEPENDS:=+libubox/DEPENDS:=+libubox +libblobmsg-json/' "$makefile" >"$tmp/extra.mk"
sed 's/DEPENDS:=+libubox +libubus/DEPENDS:=+libubox \\\n    +USE_FOO:libubus/' "$makefile" >"$tmp/continued.mk"
sed '/^define Package\/korvex-discovery$/,/^endef$/ s/^\(  DEPENDS:=\).*/\1+libubox/' "$makefile" >"$tmp/short.mk"
expect "a missing +libstdcpp is reported with its soname" 1 '^DEPENDS lacks \+libstdcpp \(the daemon needs libstdc\+\+\.so\.6\)$' "$tmp/no-stdcpp.mk" "$binary"
expect "an entry nothing links is reported" 1 '^DEPENDS has \+libblobmsg-json, which nothing' "$tmp/extra.mk" "$binary"
expect "continued and conditional entries are read" 0 "" "$tmp/continued.mk" --needed "$tmp/needed"
expect "every missing package is reported" 1 'DEPENDS lacks \+libmbedtls' "$tmp/short.mk" "$binary"

# NEEDED variants: a library the table does not know; base libraries that
# need no entry; the vendor library gone from the binary.
{ cat "$tmp/needed"; echo libfoo.so.1; } >"$tmp/unknown"
{ cat "$tmp/needed"; echo libm.so.6; echo ld-musl-mipsel.so.1; } >"$tmp/base"
grep -v '^libkorvex' "$tmp/needed" >"$tmp/no-vendor"
expect "an unknown library fails the check" 1 '^NEEDED libfoo\.so\.1: no package known' "$makefile" --needed "$tmp/unknown"
expect "libc, libm and the loader need no entry" 0 "" "$makefile" --needed "$tmp/base"
expect "+libkorvex without the vendor library linked" 1 '^DEPENDS has \+libkorvex' "$makefile" --needed "$tmp/no-vendor"

# The loader under each name it has: glibc on x86-64, 32-bit ARM, 32-bit
# MIPS and PowerPC (ld.so.1), s390x and ppc64 (ld64.so.1), ppc64le
# (ld64.so.2); musl; uClibc. A name that only looks like one is unknown.
while read -r loader rc; do
  { grep -v '^ld' "$tmp/needed"; echo "$loader"; } >"$tmp/loader"
  pattern=""
  [ "$rc" = 0 ] || pattern="^NEEDED $loader: no package known"
  expect "loader $loader" "$rc" "$pattern" "$makefile" --needed "$tmp/loader"
done <<'LOADERS'
ld-linux-x86-64.so.2 0
ld-linux-armhf.so.3 0
ld-linux.so.2 0
ld.so.1 0
ld64.so.1 0
ld64.so.2 0
ld-musl-mips-sf.so.1 0
ld-musl-armhf.so.1 0
ld-musl-x86_64.so.1 0
ld-uClibc.so.0 0
ld-uClibc.so.1 0
ld-uClibc-1.0.45.so 0
ld-foo.so.1 1
ld.so.2x 1
LOADERS

# A static build: no NEEDED entry and no loader. Said as such, not failed
# for every DEPENDS entry.
: >"$tmp/none"
expect "no NEEDED entry at all: a static build" 0 '^static build: links no shared library' "$makefile" --needed "$tmp/none"
printf 'int main(void) { return 0; }\n' >"$tmp/s.c"
if ${CC:-cc} -static -o "$tmp/static" "$tmp/s.c" 2>/dev/null; then
  expect "a static binary is recognised" 0 '^static build: links no shared library' "$makefile" "$tmp/static"
else
  echo "skip a static binary: no static C library here (the NEEDED-list case above still runs)"
fi
if ${CC:-cc} -o "$tmp/dynamic" "$tmp/s.c" 2>/dev/null; then
  expect "a dynamic binary needing only libc is no static build" 1 '^DEPENDS has \+libubox' "$makefile" "$tmp/dynamic"
fi
exit $fail
