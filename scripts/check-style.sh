#!/usr/bin/env bash
# The checked habits of the tree:
#   1. clang-format with the repository's .clang-format over every C/C++ file
#      git knows under src/ platform/ tests/ bench/ fuzz/;
#   2. clang-tidy with the repository's .clang-tidy over src/ (the product),
#      through the compile_commands.json of a configured normal build;
#   3. the design rules: no catch outside src/core/c_entry.h; one floor per
#      layer (src/core includes neither discovery/ nor mesh/, src/mesh no
#      discovery/); no circle of includes between the files of src/ (a.h and
#      a.cpp count as one file);
#   4. the documents' paths: every Markdown link and every repository path in
#      backticks of the *.md files git knows names a file or folder git knows
#      (scripts/check-doc-paths.py: the rule, and the paths it leaves out:
#      the router's /etc/..., /var/..., and build trees).
# Usage: scripts/check-style.sh [--fix] [BUILD_DIR]   (BUILD_DIR: default build)
#   --fix  rewrites the drifting files with clang-format -i first; clang-tidy's
#          findings are left to the author.
# Prints the drifting files and every finding (file:line:col, message, check)
# with their counts; exit status 0 when there is neither, 1 when there is,
# 2 when the tools or the build's compile database are missing.
# JOBS sets the parallelism (default: all cores); CLANG_FORMAT and CLANG_TIDY
# name other binaries (the format is the one of clang-format 14, which
# scripts/install-deps.sh installs).
set -uo pipefail
cd "$(dirname "$0")/.." || exit 2
ROOT=$PWD
JOBS=${JOBS:-$(nproc)}
CLANG_FORMAT=${CLANG_FORMAT:-clang-format}
CLANG_TIDY=${CLANG_TIDY:-clang-tidy}

fix=0
build=build
for a in "$@"; do
  case $a in
  --fix) fix=1 ;;
  -h | --help) sed -n '2,15p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
  -*) echo "check-style: unknown option $a" >&2; exit 2 ;;
  *) build=$a ;;
  esac
done
case $build in /*) ;; *) build=$ROOT/$build ;; esac

missing=()
for tool in "$CLANG_FORMAT" "$CLANG_TIDY"; do
  command -v "$tool" >/dev/null || missing+=("$tool")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "check-style: not found: ${missing[*]} (scripts/install-deps.sh installs clang-format and clang-tidy)"
  exit 2
fi
db=$build/compile_commands.json
if [ ! -r "$db" ]; then
  echo "check-style: no $db (configure a normal build first: cmake -S . -B ${build#"$ROOT"/} -G Ninja)"
  exit 2
fi
fmt_version=$("$CLANG_FORMAT" --version | grep -oE 'version [0-9]+' | head -n 1)
[ "$fmt_version" = "version 14" ] ||
  echo "note: the tree's format is clang-format 14's; this is $("$CLANG_FORMAT" --version)"

work=$(mktemp -d) || exit 2
trap 'rm -rf "$work"' EXIT
failed=0

# run_each SCRIPT: runs `sh -c SCRIPT` for each NUL-separated file of stdin,
# JOBS at a time, with $0 the tool ($TOOL), $1 the work folder, $2 the file
# and $3 a name for its outputs.
run_each() {
  local n=0 f
  while IFS= read -r -d '' f; do
    n=$((n + 1))
    printf '%s\0%s\0%s\0%s\0' "$TOOL" "$work" "$f" "$n"
  done | xargs -0 -r -P "$JOBS" -n 4 sh -c "$1"
}

# 1. Formatting. A clang-format that fails on a file for another reason
# (unreadable, a bad style file) marks it drifting too and shows its message.
git ls-files -z -- src platform tests bench fuzz >"$work/all" ||
  { echo "check-style: git ls-files failed: the check needs the git checkout"; exit 2; }
grep -zE '\.(c|cc|cpp|cxx|h|hh|hpp)$' "$work/all" >"$work/files"
nfiles=$(tr -cd '\0' <"$work/files" | wc -c)
[ "$nfiles" -gt 0 ] || { echo "check-style: git knows no C/C++ file under src platform tests bench fuzz"; exit 2; }
mkdir -p "$work/fmt"
TOOL=$CLANG_FORMAT run_each '
  "$0" --dry-run -Werror "$2" >/dev/null 2>"$1/fmt/$3.err" && exit 0
  echo "$2" >"$1/fmt/$3.drift"
  grep -q -- -Wclang-format-violations "$1/fmt/$3.err" || mv "$1/fmt/$3.err" "$1/fmt/$3.msg"' <"$work/files"
cat "$work"/fmt/*.drift 2>/dev/null | sort >"$work/drift"
ndrift=$(grep -c . "$work/drift")
for m in "$work"/fmt/*.msg; do
  [ -e "$m" ] && echo "clang-format failed: $(head -n 3 "$m")"
done
if [ "$ndrift" -eq 0 ]; then
  echo "clang-format: $nfiles files, none drifting"
elif [ "$fix" = 1 ]; then
  tr '\n' '\0' <"$work/drift" | xargs -0 -r -P "$JOBS" -n 8 "$CLANG_FORMAT" -i
  echo "clang-format: $nfiles files, $ndrift rewritten:"
  sed 's/^/  /' "$work/drift"
  rm -rf "$work/fmt" && mkdir -p "$work/fmt"
  tr '\n' '\0' <"$work/drift" | TOOL=$CLANG_FORMAT run_each '
    "$0" --dry-run -Werror "$2" >/dev/null 2>&1 || echo "$2" >"$1/fmt/$3.drift"'
  if cat "$work"/fmt/*.drift >"$work/still" 2>/dev/null; then
    echo "clang-format: still drifting after the fix:"
    sed 's/^/  /' "$work/still"
    failed=1
  fi
  ndrift=$(grep -c . "$work/still" 2>/dev/null)
else
  echo "clang-format: $nfiles files, $ndrift drifting:"
  sed 's/^/  /' "$work/drift"
  echo "  fix: clang-format -i $(paste -sd' ' "$work/drift")"
  echo "   or: scripts/check-style.sh --fix"
  failed=1
fi

# 2. clang-tidy over the product's sources the build compiles, each once
# though several targets may compile it.
list_sources() {
  python3 -c '
import json, os, sys
seen = set()
for e in json.load(open(sys.argv[1])):
    f = os.path.normpath(os.path.join(e["directory"], e["file"]))
    if f.startswith(sys.argv[2]) and f not in seen:
        seen.add(f)
        sys.stdout.write(f + "\0")' "$db" "$ROOT/src/"
}
list_sources >"$work/tidy_files" || exit 2
ntidy=$(tr -cd '\0' <"$work/tidy_files" | wc -c)
if [ "$ntidy" -eq 0 ]; then
  echo "check-style: $db names no file under src/"
  exit 2
fi
mkdir -p "$work/tidy"
TIDY_BUILD=$build TOOL=$CLANG_TIDY run_each '
  "$0" -p "$TIDY_BUILD" --quiet "$2" >"$1/tidy/$3.out" 2>&1
  echo "$? $2" >"$1/tidy/$3.rc"' <"$work/tidy_files"
# A header's finding shows in every file that includes it: listed once.
finding='^([^ :]+:[0-9]+:[0-9]+): (warning|error): (.*) \[([^]]+)\]$'
cat "$work"/tidy/*.out | sed -E "s#^$ROOT/##" | grep -E "$finding" |
  sed -E "s#$finding#\\1: \\3 [\\4]#; s/,-warnings-as-errors\\]\$/]/" |
  sort -t: -k1,1 -k2,2n -k3,3n -u >"$work/findings"
nfind=$(grep -c . "$work/findings")
# A run that failed without a finding (a crash, a file that does not
# compile, a bad .clang-tidy) is a failure of its own, shown with its output.
broken=0
for rc in "$work"/tidy/*.rc; do
  read -r code file <"$rc"
  [ "$code" -eq 0 ] && continue
  if ! grep -qE "$finding" "${rc%.rc}.out"; then
    echo "clang-tidy failed on ${file#"$ROOT"/} (exit $code) without a finding:"
    tail -n 10 "${rc%.rc}.out" | sed 's/^/  | /'
    broken=$((broken + 1))
  fi
done
if [ "$nfind" -eq 0 ] && [ "$broken" -eq 0 ]; then
  echo "clang-tidy: $ntidy files of src/, no finding"
else
  echo "clang-tidy: $ntidy files of src/, $nfind findings, $broken failed runs:"
  sed 's/^/  /' "$work/findings"
  if [ "$nfind" -gt 0 ]; then
    echo "  by check:"
    sed -E 's/.* \[([^]]+)\]$/\1/' "$work/findings" | sort | uniq -c | sort -rn | sed 's/^/  /'
  fi
  failed=1
fi

# 3. The rules of the design a grep can hold: no exception handler outside
# the one C boundary (src/core/c_entry.h); the floors core < mesh <
# discovery < main.cpp, each including only from below; and no two files
# that need each other.
git grep -n -E '\bcatch *\(' -- 'src/*.cpp' 'src/*.h' ':!src/core/c_entry.h' >"$work/rules"
git grep -n -E '#include +"(discovery|mesh)/' -- 'src/core/*' >>"$work/rules"
git grep -n -E '#include +"discovery/' -- 'src/mesh/*' >>"$work/rules"
git grep -n -E '^#include +"(core|discovery|mesh)/' -- 'src/core/*' 'src/discovery/*' 'src/mesh/*' |
  python3 scripts/include-circles.py >>"$work/rules"
nrules=$(grep -c . "$work/rules")
if [ "$nrules" -eq 0 ]; then
  echo "design rules: no catch outside src/core/c_entry.h, each floor includes only from below, no include circle"
else
  echo "design rules: $nrules lines break them (catch only in src/core/c_entry.h; core < mesh < discovery; no circle):"
  sed 's/^/  /' "$work/rules"
  failed=1
fi

# 4. What the documents point at is in the tree.
python3 "$ROOT/scripts/check-doc-paths.py" "$ROOT" >"$work/docs"
rc=$?
[ "$rc" -le 1 ] || { cat "$work/docs"; exit 2; }
grep '^doc paths: ' "$work/docs"
grep -v '^doc paths: ' "$work/docs" | sed 's/^/  /'
ndocs=$(grep -vc '^doc paths: ' "$work/docs")
[ "$rc" -eq 0 ] || failed=1

if [ "$failed" = 0 ]; then
  echo "style: clean"
else
  echo "style: $ndrift drifting files, $nfind clang-tidy findings, $broken failed clang-tidy runs, $nrules design-rule lines, $ndocs missing document paths"
fi
exit $failed
