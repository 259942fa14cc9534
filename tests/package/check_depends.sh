#!/usr/bin/env bash
# check_depends.sh MAKEFILE BINARY
# check_depends.sh MAKEFILE --needed FILE   (NEEDED names, one a line)
# The package's DEPENDS against what the daemon links: every NEEDED entry of
# the binary must map to a DEPENDS entry and every DEPENDS entry must be
# needed by some NEEDED entry. Prints one line per mismatch; exit 0 when
# the two agree, 1 when they do not, 2 on bad input.
set -uo pipefail

# Sonames to OpenWrt packages. "-" means part of every firmware (the C
# library, the loader, libgcc): no DEPENDS entry. A new library the daemon
# links must be added here and to the Makefile's DEPENDS.
package_of() {
  case $1 in
    libubox.so | libubox.so.*) echo libubox ;;
    libubus.so | libubus.so.*) echo libubus ;;
    libblobmsg_json.so | libblobmsg_json.so.*) echo libblobmsg-json ;;
    libjson-c.so | libjson-c.so.*) echo libjson-c ;;
    libmbedcrypto.so | libmbedcrypto.so.* | libmbedx509.so.* | libmbedtls.so.*) echo libmbedtls ;;
    libstdc++.so.*) echo libstdcpp ;;
    libkorvex.so | libkorvex.so.*) echo libkorvex ;; # the vendor Wi-Fi library
    libpthread.so.*) echo libpthread ;;               # glibc before 2.34
    librt.so.*) echo librt ;;
    libc.so* | libm.so.* | libgcc_s.so.* | libdl.so.*) echo - ;;
    # The loader, by each C library's and architecture's name: glibc
    # (ld-linux*, ld.so.1 on 32-bit MIPS and PowerPC, ld64.so.1 on s390x and
    # 64-bit PowerPC, ld64.so.2 on ppc64le), musl (ld-musl-ARCH.so.1), uClibc.
    ld-linux*.so.* | ld.so.1 | ld64.so.1 | ld64.so.2 | ld-musl-*.so.* | ld-uClibc.so.* | ld-uClibc-*.so) echo - ;;
    *) return 1 ;;
  esac
}

[ $# -eq 2 ] || [ $# -eq 3 ] || { echo "usage: $0 MAKEFILE BINARY | MAKEFILE --needed FILE" >&2; exit 2; }
makefile=$1
interp=""
if [ "$2" = --needed ]; then
  needed=$(cat "$3") || exit 2
else
  out=$(LC_ALL=C readelf -d "$2" 2>&1) || { echo "readelf $2: $out" >&2; exit 2; }
  needed=$(sed -n 's/.*(NEEDED).*\[\(.*\)\]$/\1/p' <<<"$out")
  # The program's own loader, whatever its name: a NEEDED entry naming it
  # is the loader too.
  hdr=$(LC_ALL=C readelf -l "$2" 2>&1) || { echo "readelf $2: $hdr" >&2; exit 2; }
  interp=$(sed -n 's/.*\[Requesting program interpreter: \(.*\)\]$/\1/p' <<<"$hdr")
  interp=${interp##*/}
fi

# A static build (no NEEDED entry, no loader) links every library in: there
# is no shared library to find in DEPENDS, and the package's DEPENDS are for
# the dynamic build the firmware makes.
if [ -z "${needed//[[:space:]]/}" ] && [ -z "$interp" ]; then
  echo "static build: links no shared library; DEPENDS not checked against it"
  exit 0
fi

# DEPENDS of Package/korvex-discovery, continuation lines joined; +PKG and
# +CONDITION:PKG name PKG. A plain (non-+) entry selects nothing at run time.
depends=$(sed -n '/^define Package\/korvex-discovery$/,/^endef$/p' "$makefile" |
  sed -e ':a' -e '/\\$/N; s/\\\n//; ta' | sed -n 's/^[[:space:]]*DEPENDS[[:space:]]*:*=//p')
[ -n "$depends" ] || { echo "no DEPENDS in Package/korvex-discovery of $makefile" >&2; exit 2; }

declare -A want=() have=()
bad=0
for so in $needed; do
  if [ -n "$interp" ] && [ "$so" = "$interp" ]; then
    continue
  fi
  if ! pkg=$(package_of "$so"); then
    echo "NEEDED $so: no package known for it (add it to the table in $0 and to DEPENDS)"
    bad=1
    continue
  fi
  [ "$pkg" = - ] || want[$pkg]+=" $so"
done
for d in $depends; do
  d=${d#+}
  d=${d##*:}
  have[$d]=1
done
for pkg in "${!want[@]}"; do
  [ -n "${have[$pkg]:-}" ] || { echo "DEPENDS lacks +$pkg (the daemon needs${want[$pkg]})"; bad=1; }
done
for pkg in "${!have[@]}"; do
  [ -n "${want[$pkg]:-}" ] || { echo "DEPENDS has +$pkg, which nothing the daemon links needs"; bad=1; }
done
exit $bad
