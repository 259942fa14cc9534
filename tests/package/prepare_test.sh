#!/usr/bin/env bash
# prepare_test.sh SOURCE_DIR: openwrt/Makefile's source handling, run by
# make with just enough of an SDK around it (the few names the Makefile
# takes from the SDK): reached through a link, as in package/ or a feed, it
# copies the repository's build files; a copied folder with no repository
# next to it stops with a message naming KORVEX_SOURCE_DIR.
set -uo pipefail
src=$(cd "$1" && pwd -P)
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
fail=0
ok() { echo "ok   $1"; }
bad() { echo "FAIL $1"; fail=1; }

sdk=$tmp/sdk
mkdir -p "$sdk/include" "$sdk/package" "$sdk/build"
: >"$sdk/rules.mk"
: >"$sdk/include/cmake.mk"
# BuildPackage gives the package a "prepare" target running its Build/Prepare.
cat >"$sdk/include/package.mk" <<'MK'
CP:=cp -fpR
PKG_BUILD_DIR:=$(TOPDIR)/build/$(PKG_NAME)-$(PKG_VERSION)
define BuildPackage
prepare:
	$$(Build/Prepare)
endef
MK
mk() { make --no-print-directory -C "$1" TOPDIR="$sdk" INCLUDE_DIR="$sdk/include" prepare 2>&1; }

ln -s "$src/openwrt" "$sdk/package/korvex-discovery"
out=$(mk "$sdk/package/korvex-discovery") || bad "prepare through a link: $out"
b=$sdk/build/korvex-discovery-0.1.0
for f in CMakeLists.txt LICENSE cmake/KorvexDeps.cmake src/CMakeLists.txt src/main.cpp; do
  [ -f "$b/$f" ] || bad "prepare through a link: $f not copied"
done
for d in platform tests openwrt build; do
  [ ! -e "$b/$d" ] || bad "prepare through a link: $d copied too"
done
if cmp -s "$src/src/main.cpp" "$b/src/main.cpp"; then
  ok "prepare through a link copies the build files only"
else
  bad "prepare through a link: main.cpp differs"
fi

mkdir -p "$tmp/copied" && cp -R "$src/openwrt" "$tmp/copied/korvex-discovery"
rm -rf "$b"
if out=$(mk "$tmp/copied/korvex-discovery"); then
  bad "a copied folder prepared without a source tree: $out"
elif grep -q "no source tree at '.*'; set KORVEX_SOURCE_DIR" <<<"$out"; then
  ok "a copied folder without a repository stops and names KORVEX_SOURCE_DIR"
else
  bad "a copied folder: unexpected message: $out"
fi
if out=$(make --no-print-directory -C "$tmp/copied/korvex-discovery" TOPDIR="$sdk" \
  INCLUDE_DIR="$sdk/include" KORVEX_SOURCE_DIR="$src" prepare 2>&1) && [ -f "$b/src/main.cpp" ]; then
  ok "a copied folder prepares with KORVEX_SOURCE_DIR given"
else
  bad "KORVEX_SOURCE_DIR given: $out"
fi

# A daemon needs no staging install: the package takes the binary where the
# build tree has it (cmake.mk builds in PKG_BUILD_DIR, the daemon's target
# is src/korvex-discovery there).
mf=$src/openwrt/Makefile
if grep -q '^[[:space:]]*CMAKE_INSTALL' "$mf"; then
  bad "the Makefile still asks for a staging install (CMAKE_INSTALL)"
elif grep -q 'PKG_INSTALL_DIR' "$mf"; then
  bad "the Makefile installs from PKG_INSTALL_DIR, which nothing fills"
elif grep -q '^[[:space:]]*\$(INSTALL_BIN) \$(PKG_BUILD_DIR)/src/korvex-discovery ' "$mf" &&
  grep -q '^add_executable(korvex-discovery ' "$src/src/CMakeLists.txt" &&
  ! grep -q 'RUNTIME_OUTPUT_DIRECTORY' "$src/src/CMakeLists.txt"; then
  ok "no staging install; the daemon is installed from the build tree"
else
  bad "the Makefile's install does not take src/korvex-discovery of the build tree"
fi
exit $fail
