#!/usr/bin/env bash
# The README's fast loop runs what it shows: each single test its commands
# name (`ctest --test-dir build -R '^NAME$'`) is a test of this tree and is
# not labelled slow, so `-LE slow` runs it as well.
# Usage: readme_examples.sh BUILD_DIR SOURCE_DIR
set -uo pipefail
BUILD=$1
README=$2/README.md
fails=0
block=$(awk '/^The fast loop/ { f = 1 } f && /^```/ { if (b) exit; b = 1; next } b' "$README")
names=$(sed -nE "s/.*ctest --test-dir build -R '\^([^'\$]+)\\$'.*/\1/p" <<<"$block")
if [ -z "$names" ]; then
	echo "FAIL - no single test named in the README's fast loop (the block starts 'The fast loop')"
	exit 1
fi
count() { ctest --test-dir "$BUILD" -N "$@" | sed -nE 's/^Total Tests: ([0-9]+)$/\1/p'; }
while read -r re; do
	name=${re//\\/}
	if [ "$(count -R "^$re\$")" != 1 ]; then
		echo "FAIL - the README's fast loop names $name, which is not a test of $BUILD"
		fails=1
	elif [ "$(count -R "^$re\$" -LE slow)" != 1 ]; then
		echo "FAIL - the README's fast loop names $name, which is labelled slow: -LE slow leaves it out"
		fails=1
	else
		echo "ok - $name is in the fast loop"
	fi
done <<<"$names"
exit "$fails"
