#!/usr/bin/env bash
# scripts/check-style.sh on a small tree of its own (a git repository with
# the project's .clang-format and .clang-tidy, and a compile database): what
# it reports and its exit status for a drifting file, a clang-tidy finding
# in a source and in a header two sources include, a source that does not
# compile, --fix, a clean tree, a missing tool, database or git checkout.
# Usage: check_style_test.sh SOURCE_DIR
set -uo pipefail
SRC=$(cd "$1" && pwd)
T=$(mktemp -d)
trap 'rm -rf "$T"' EXIT
fails=0
fail() {
  echo "FAIL: $*"
  fails=$((fails + 1))
}

mkdir -p "$T/scripts" "$T/src" "$T/tests" "$T/build"
cp "$SRC/scripts/check-style.sh" "$SRC/scripts/include-circles.py" "$SRC/scripts/check-doc-paths.py" "$T/scripts/"
cp "$SRC/.clang-format" "$SRC/.clang-tidy" "$T/"
# strerror from a thread: the fault the concurrency check is there for.
cat >"$T/src/worker.cpp" <<'EOF'
#include <cerrno>
#include <cstring>
#include <thread>

#include "shared.h"

int worker_log(char *out, size_t n)
{
    std::thread t([out, n] { std::strncpy(out, std::strerror(errno), n); });
    t.join();
    return shared_half(4);
}
EOF
# A header whose finding shows in both sources that include it.
cat >"$T/src/shared.h" <<'EOF'
#pragma once
#include <cstring>

inline int shared_half(int v)
{
    return std::strerror(v)[0] != 0 ? v / 2 : v;
}
EOF
cat >"$T/src/clean.cpp" <<'EOF'
#include "shared.h"

int clean_value()
{
    return shared_half(8);
}
EOF
# Drifting: a brace on the wrong line, a cramped expression.
printf 'int drifting(int a) {\n  return a+1;\n}\n' >"$T/tests/drift.cpp"
# Untracked files are not the tree's: never checked.
printf 'int untracked(int a) {return a;}\n' >"$T/tests/untracked.cpp"
python3 - "$T" <<'EOF'
import json, sys
t = sys.argv[1]
json.dump([{"directory": t, "file": f"src/{n}.cpp",
            "command": f"c++ -std=gnu++20 -Wall -Wshadow=local -c src/{n}.cpp -o {n}.o"}
           for n in ("worker", "clean")],
          open(f"{t}/build/compile_commands.json", "w"))
EOF
# A document whose links and paths are all in the tree, or left out by the
# rule (the router's paths, build trees, commands, fenced examples).
cat >"$T/README.md" <<'EOF'
# tree
See [the worker](src/worker.cpp), [its line](src/worker.cpp#L3), [up](#tree),
[a site](https://example.org/x), `src/`, `tests/drift.cpp`, `scripts/check-style.sh`,
`/etc/config/gone`, `/var/run/gone.pid`, `build/gone.log`, `build-musl/gone`,
`cmake --build build --target gone`, `tests/<name>.cpp`, `tests/*.cpp`, `clean.cpp`.
```sh
cat src/fenced-gone.cpp
```
EOF
# A document in a folder: links from there, paths from there or the top.
mkdir -p "$T/lib/src"
: >"$T/lib/src/lib.c"
printf 'Up: [worker](../src/worker.cpp), `src/lib.c` (here), `src/shared.h` (top), `sub/`.\n' >"$T/lib/NOTES.md"
(cd "$T" && git init -q && git add .clang-format .clang-tidy scripts src tests/drift.cpp README.md lib &&
  git -c user.name=t -c user.email=t@t commit -qm tree) || { echo "git failed"; exit 1; }

# run NAME EXPECTED_STATUS [ARGS...]: runs the check, keeps its output in $out.
run() {
  local name=$1 want=$2
  shift 2
  out=$(cd "$T" && JOBS=2 "$@" 2>&1)
  local rc=$?
  [ "$rc" -eq "$want" ] || fail "$name: exit $rc, wanted $want; output:"$'\n'"$out"
}
has() { grep -qF -- "$2" <<<"$out" || fail "$1: no line '$2' in:"$'\n'"$out"; }
hasnt() { ! grep -qF -- "$2" <<<"$out" || fail "$1: unexpected '$2' in:"$'\n'"$out"; }

run "faults" 1 scripts/check-style.sh
has "faults" "clang-format: 4 files, 1 drifting:"
has "faults" "  tests/drift.cpp"
has "faults" "fix: clang-format -i tests/drift.cpp"
hasnt "faults" "untracked.cpp"
has "faults" "src/worker.cpp:9:48: function is not thread safe [concurrency-mt-unsafe]"
# The header's finding once, though both sources include it.
[ "$(grep -c 'src/shared.h:6:12: function is not thread safe \[concurrency-mt-unsafe\]' <<<"$out")" = 1 ] ||
  fail "faults: the header's finding is not listed exactly once:"$'\n'"$out"
has "faults" "clang-tidy: 2 files of src/, 2 findings, 0 failed runs:"
has "faults" "style: 1 drifting files, 2 clang-tidy findings, 0 failed clang-tidy runs"

# --fix rewrites the drifting file; the findings still fail the check.
run "fix" 1 scripts/check-style.sh --fix
has "fix" "clang-format: 4 files, 1 rewritten:"
clang-format --dry-run -Werror "$T/tests/drift.cpp" 2>/dev/null || fail "fix: tests/drift.cpp still drifts"
has "fix" "style: 0 drifting files, 2 clang-tidy findings"

# A source that does not compile is a finding, not a pass.
printf 'int broken( {\n' >>"$T/src/clean.cpp"
run "broken" 1 scripts/check-style.sh
has "broken" "[clang-diagnostic-error]"

# Without the faults: clean.
printf '#pragma once\n\ninline int shared_half(int v)\n{\n    return v / 2;\n}\n' >"$T/src/shared.h"
printf '#include "shared.h"\n\nint worker_log()\n{\n    return shared_half(4);\n}\n' >"$T/src/worker.cpp"
(cd "$T" && git checkout -q src/clean.cpp)
run "clean" 0 scripts/check-style.sh
has "clean" "clang-format: 4 files, none drifting"
has "clean" "clang-tidy: 2 files of src/, no finding"
has "clean" "style: clean"

# The design rules: a catch outside src/core/c_entry.h, mesh including discovery.
mkdir -p "$T/src/mesh" "$T/src/core"
printf '#include "discovery/agent_list.h"\n' >"$T/src/mesh/up.h"
printf 'void f() noexcept\n{\n    try {\n    } catch (...) {\n    }\n}\n' >"$T/src/mesh/guard.cpp"
cp "$T/src/mesh/guard.cpp" "$T/src/core/c_entry.h"
(cd "$T" && git add src/mesh src/core)
run "rules" 1 scripts/check-style.sh
has "rules" "design rules: 2 lines break them"
has "rules" "  src/mesh/guard.cpp:4:    } catch (...) {"
has "rules" '  src/mesh/up.h:1:#include "discovery/agent_list.h"'
hasnt "rules" "c_entry.h:"
(cd "$T" && git rm -q -r --cached src/mesh src/core && rm -rf src/mesh src/core)
run "rules gone" 0 scripts/check-style.sh

# The documents: links and repository paths that are not in the tree, a
# file git does not know among them (a fresh clone would not have it); a
# link written inside a code span is code.
has "rules gone" "doc paths: 2 documents, 3 links and 5 paths in backticks, none missing"
cat >>"$T/README.md" <<'EOF'
Gone: [a document](docs/gone.md), ![a picture](docs/gone.png "title"),
[untracked](tests/untracked.cpp), `src/gone.cpp`, `tests/sub/gone/`,
`elsewhere/notes.md`, `[not a link](gone.md)`.

[ref]: src/gone.h
EOF
run "docs" 1 scripts/check-style.sh
has "docs" "doc paths: 2 documents, 7 links and 8 paths in backticks, 7 missing"
has "docs" "  README.md:9: link to docs/gone.md, which is not in the tree"
has "docs" "  README.md:9: link to docs/gone.png, which is not in the tree"
has "docs" "  README.md:10: link to tests/untracked.cpp, which is not in the tree"
has "docs" "  README.md:10: \`src/gone.cpp\` is not in the tree"
has "docs" "  README.md:10: \`tests/sub/gone/\` is not in the tree"
has "docs" "  README.md:11: \`elsewhere/notes.md\` is not in the tree"
has "docs" "  README.md:13: link to src/gone.h, which is not in the tree"
hasnt "docs" "fenced-gone"
hasnt "docs" "gone.md)"
has "docs" "style: 0 drifting files, 0 clang-tidy findings, 0 failed clang-tidy runs, 0 design-rule lines, 7 missing document paths"
(cd "$T" && git checkout -q README.md)
run "docs fixed" 0 scripts/check-style.sh

# A missing tool or database fails (exit 2), it never passes.
run "no clang-tidy" 2 env CLANG_TIDY=/nonexistent/clang-tidy scripts/check-style.sh
has "no clang-tidy" "check-style: not found: /nonexistent/clang-tidy"
run "no clang-format" 2 env CLANG_FORMAT=/nonexistent/clang-format scripts/check-style.sh
has "no clang-format" "not found: /nonexistent/clang-format"
run "no database" 2 scripts/check-style.sh elsewhere
has "no database" "no $T/elsewhere/compile_commands.json"

# Outside a git checkout there is nothing to list: a failure, not a pass.
rm -rf "$T/.git"
run "no git" 2 scripts/check-style.sh
has "no git" "check-style: git ls-files failed"

[ "$fails" -eq 0 ] && echo "all cases passed"
exit $((fails > 0))
