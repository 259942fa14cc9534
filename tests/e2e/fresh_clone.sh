#!/usr/bin/env bash
# The README's quick start as a new user meets it: a fresh clone of this
# checkout's HEAD in a scratch folder, with the working tree's uncommitted
# changes applied (tracked and untracked files; the output says which),
# nothing built, and there the README's main command exactly as written,
# twice at once (the README says demos started together from a fresh
# checkout take turns on the build). Each must end with "Demo complete".
# It relies on what the test command's install step installed: the demo's
# own install step then has nothing to fetch, and the clone is local, so no
# network is needed.
# Usage: fresh_clone.sh SOURCE_DIR
set -uo pipefail
SRC=$(cd "${1:-$(dirname "$0")/../..}" && pwd)
COMMAND=./scripts/demo.sh # as the README's quick start writes it

if [ "$(id -u)" != 0 ] || ! unshare --mount --net --pid --uts --fork true 2>/dev/null; then
	echo "skipped: the demo's simulated routers need root and namespaces"
	exit 77
fi
head=$(git -C "$SRC" rev-parse --verify -q HEAD) || {
	echo "skipped: $SRC is not a git checkout with a commit"
	exit 77
}
grep -qF "$COMMAND " "$SRC/README.md" || {
	echo "FAIL - the README's quick start no longer runs $COMMAND"
	exit 1
}
SCRATCH=$(mktemp -d "${TMPDIR:-/tmp}/fresh-clone.XXXXXX") || exit 1
CLONE=$SCRATCH/korvex-discovery
keep=0
# shellcheck disable=SC2317 # run by the EXIT trap
cleanup() {
	if [ "$keep" = 1 ]; then
		echo "the clone and its build stay in $SCRATCH for inspection"
	else
		rm -rf "$SCRATCH"
	fi
}
trap cleanup EXIT
fails=0
ok() { echo "ok - $*"; }
bad() {
	echo "FAIL - $*"
	fails=1
	keep=1
}

if ! git clone -q --no-checkout "$SRC" "$CLONE" || ! git -C "$CLONE" checkout -q --detach "$head"; then
	echo "FAIL - git clone of $SRC"
	exit 1
fi
echo "fresh clone of $SRC at $head in $CLONE"
# What the working tree has that HEAD has not: the changes of tracked files
# as one patch, untracked files (those .gitignore does not exclude) copied.
changed=$(git -C "$SRC" diff --name-only HEAD)
untracked=$(git -C "$SRC" ls-files --others --exclude-standard)
if [ -z "$changed$untracked" ]; then
	echo "uncommitted changes applied: none (the working tree is HEAD)"
else
	echo "uncommitted changes applied to the clone:"
	if [ -n "$changed" ]; then
		git -C "$SRC" diff --binary HEAD | git -C "$CLONE" apply --binary - || {
			echo "FAIL - the working tree's changes do not apply to HEAD"
			exit 1
		}
		sed 's/^/  changed:   /' <<<"$changed"
	fi
	if [ -n "$untracked" ]; then
		(cd "$SRC" && tr '\n' '\0' <<<"$untracked" | xargs -0 cp --parents -P -t "$CLONE") || {
			echo "FAIL - copying the untracked files"
			exit 1
		}
		sed 's/^/  untracked: /' <<<"$untracked"
	fi
fi
[ ! -e "$CLONE/build" ] || bad "the clone has a build tree before the demo"

# A new user's environment: none of the test run's build or simulation
# settings. Two demos side by side on a shared machine: a few jobs each. The
# demos' directories and charts go to a TMPDIR in the scratch folder.
mkdir -p "$SCRATCH/tmp"
run_demo() {
	(cd "$CLONE" && exec env -u KORVEX_BUILD_DIR -u ROUTERSIM_DIR TMPDIR="$SCRATCH/tmp" \
		CMAKE_BUILD_PARALLEL_LEVEL="${CMAKE_BUILD_PARALLEL_LEVEL:-3}" $COMMAND) >"$1" 2>&1
}
echo "running $COMMAND twice at once in $CLONE"
run_demo "$SCRATCH/1.out" &
p1=$!
run_demo "$SCRATCH/2.out" &
p2=$!
wait "$p1"
st1=$?
wait "$p2"
st2=$?
if [ "$st1" = 77 ] && [ "$st2" = 77 ]; then
	tail -n 1 "$SCRATCH/1.out"
	exit 77
fi
for i in 1 2; do
	st=$((i == 1 ? st1 : st2))
	echo "--- demo $i"
	sed 's/^/  | /' "$SCRATCH/$i.out"
	last=$(tail -n 1 "$SCRATCH/$i.out")
	outcome=$(grep -E '^Demo (complete|FAILED)' "$SCRATCH/$i.out" | tail -n 1)
	if [ "$st" = 0 ]; then ok "demo $i exit status 0"; else bad "demo $i exit status $st"; fi
	case $last in
	"Demo complete: "*) ok "demo $i ends with Demo complete" ;;
	*) bad "demo $i's last line: $last${outcome:+ (its outcome: $outcome)}" ;;
	esac
done
if [ -f "$CLONE/build/korvex-router.list" ]; then
	ok "the demos built in the clone's own build/"
else
	bad "the clone has no build/korvex-router.list"
fi
builders=$(grep -l 'Linking CXX executable src/korvex-discovery$' "$SCRATCH/1.out" "$SCRATCH/2.out" | wc -l)
if [ "$builders" = 1 ]; then ok "one demo built, the other found it built"; else bad "the daemon was linked by $builders demos"; fi
exit "$fails"
