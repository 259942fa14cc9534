#!/usr/bin/env bash
# The README's demo (`sim/routersim demo`) still works: exit 0, its closing
# line, and none of the stand-ins' passwords or the init-sync configuration
# in what it prints.
set -uo pipefail
RS=$(cd "$(dirname "$0")/../.." && pwd)/sim/routersim
out=$(mktemp)
trap 'rm -f "$out"' EXIT

"$RS" demo >"$out" 2>&1
st=$?
if [ "$st" = 77 ]; then
	tail -1 "$out"
	exit 77
fi
sed 's/^/  | /' "$out"
fails=0
last=$(tail -1 "$out")
if [ "$st" = 0 ]; then
	echo "ok - demo exit status 0"
else
	echo "FAIL - demo exit status $st"
	fails=1
fi
if [[ $last =~ ^Demo\ complete:\ RE\ [0-9a-f:]{17}\ joined\ CAP\ [0-9a-f:]{17}\; ]]; then
	echo "ok - demo's closing line"
else
	echo "FAIL - demo's closing line: $last"
	fails=1
fi
# The stand-ins' passwords all hold "not-a-secret"; the JSON's members start "pswd_".
if grep -Eq 'not-a-secret|"pswd_|"initbuf"' "$out"; then
	echo "FAIL - demo printed a password or the init-sync configuration"
	fails=1
else
	echo "ok - no password or configuration printed"
fi
exit "$fails"
