#!/usr/bin/env bash
# Installs the Debian 12 packages that building, testing and the simulation
# need, skipping those already present. Run as root (or through sudo).
set -euo pipefail

PACKAGES=(
  build-essential cmake ninja-build pkg-config clang libclang-rt-14-dev
  # the musl stage: llvm-objcopy, dpkg-source and Debian's keys for its sources
  llvm dpkg-dev debian-archive-keyring xz-utils
  clang-format clang-tidy
  libjson-c-dev libmbedtls-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  busybox-static iproute2 util-linux procps psmisc python3
)

missing=()
for p in "${PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
# The musl stage's Zig comes from the npm registry. A Node.js of another
# origin brings its own npm; Debian's npm would fight it.
command -v npm >/dev/null || missing+=(npm)
[ ${#missing[@]} -eq 0 ] && exit 0

SUDO=""
if [ "$(id -u)" -ne 0 ]; then
  command -v sudo >/dev/null || { echo "install-deps: need root to install: ${missing[*]}" >&2; exit 1; }
  SUDO=sudo
fi
echo "install-deps: installing ${missing[*]}"
$SUDO apt-get update -qq
DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
