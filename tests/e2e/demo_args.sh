#!/usr/bin/env bash
# The demo commands' arguments: --help prints the usage and exits 0; an
# unknown argument, or one more after --build-only, gets the usage line on
# standard error and exit 2 before anything is installed, built or run.
set -uo pipefail
ROOT=$(cd "$(dirname "$0")/../.." && pwd)
T=$(mktemp -d) || exit 1
trap 'rm -rf "$T"' EXIT
fails=0
# ARGS|STATUS|REGEX of the output's first line (both streams)
cases=(
	"scripts/demo.sh --help|0|^usage: scripts/demo.sh \\[--build-only\\]$"
	"scripts/demo.sh -h|0|^usage: scripts/demo.sh \\[--build-only\\]$"
	"scripts/demo.sh foo|2|^demo: unknown argument: foo$"
	"scripts/demo.sh --build-only extra|2|^demo: unknown arguments: --build-only extra$"
	"scripts/demo.sh --build-only --help|2|^demo: unknown arguments: --build-only --help$"
	"sim/routersim demo --bogus|2|^routersim: demo takes no argument \\(got '--bogus'\\)$"
	"sim/routersim demo --help|0|^usage: routersim demo "
)
for c in "${cases[@]}"; do
	IFS='|' read -r args want re <<<"$c"
	read -ra argv <<<"$args"
	# A call that went on would make the build tree or the simulation.
	out=$(cd "$ROOT" && KORVEX_BUILD_DIR=$T/build ROUTERSIM_DIR=$T/sim timeout 60 "./${argv[0]}" "${argv[@]:1}" 2>&1)
	st=$?
	first=$(head -n 1 <<<"$out")
	if [ "$st" = "$want" ] && [[ $first =~ $re ]]; then
		echo "ok - $args: exit $st, $first"
	else
		echo "FAIL - $args: exit $st (wanted $want), output:"
		sed 's/^/  | /' <<<"$out"
		fails=1
	fi
	if [ "$want" = 2 ]; then
		if grep -q '^usage: ' <<<"$out"; then echo "ok - $args: prints the usage line"; else
			echo "FAIL - $args: no usage line"
			fails=1
		fi
	fi
done
if [ -z "$(ls -A "$T")" ]; then echo "ok - no call made a build tree or a simulation"; else
	echo "FAIL - a call went on: $(ls -A "$T")"
	fails=1
fi
exit "$fails"
