#!/usr/bin/env bash
# docs/bus-api.md against the daemon: its method table must be what the
# object publishes (methods, argument names and types, in order), and every
# example marked for replay must give what the page shows when it runs again
# in a fresh CAP and RE: the same text, or for replies the same members, types
# and values, uptimes aside (they are the router's clock).
. "$(dirname "$0")/../sim/lib.sh"
require_routersim

DOC=$(cd "$(dirname "$0")/../.." && pwd)/docs/bus-api.md
[ -f "$DOC" ] || {
	echo "FAIL - no $DOC"
	exit 1
}
WORK=$(mktemp -d "/tmp/bus_api_doc.XXXXXX") || exit 1
# cleanup keeps the routers' files after a failure: it must see the status.
end() {
	local st=$?
	rm -rf "$WORK"
	(exit "$st")
	cleanup
}
trap end EXIT

# doc_py SUBCOMMAND ARGS...: the page's parser.
#   table DOC             the method table as "method[ arg type]" lines
#   published             `ubus -v list` (stdin) as the same lines
#   examples DOC DIR      writes DIR/N.router, N.cmd, N.out per replayed command
#   shape FILE            a ubus reply (tables may hold unnamed members) as a
#                         canonical form with uptimes masked; other text as it
#                         stands with broker ids masked
#   strict FILE           valid JSON whose "agents" holds "count" tables
cat >"$WORK/doc.py" <<'EOF'
import json, os, re, sys

def table(doc):
    text = open(doc).read()
    m = re.search(r"<!-- method-table:begin -->\n(.*?)<!-- method-table:end -->", text, re.S)
    if not m:
        sys.exit("no method table in " + doc)
    for row in m.group(1).splitlines()[2:]:
        cells = [c.strip().strip("`") for c in row.strip().strip("|").split("|")]
        print(cells[0] if cells[1] == "-" else " ".join(cells[:3]))

def published():
    for line in sys.stdin:
        if line.startswith("\t"):
            for method, args in json.loads("{" + line.strip() + "}").items():
                if not args:
                    print(method)
                for name, kind in args.items():
                    print(method, name, kind)

def examples(doc, out):
    lines = open(doc).read().splitlines()
    n, i = 0, 0
    while i < len(lines):
        m = re.match(r"\s*<!-- replay: (\w+) -->$", lines[i])
        i += 1
        if not m:
            continue
        fence = re.match(r"(\s*)```", lines[i])
        indent = len(fence.group(1))
        i += 1
        cur = None
        while not lines[i].strip().startswith("```"):
            line = lines[i][indent:]
            if line.startswith("$ "):
                n += 1
                cur = os.path.join(out, "%03d" % n)
                open(cur + ".router", "w").write(m.group(1))
                open(cur + ".cmd", "w").write(line[2:])
                open(cur + ".out", "w").write("")
            else:
                open(cur + ".out", "a").write(line + "\n")
            i += 1

TOKEN = re.compile(r'\s*("(?:[^"\\]|\\.)*"|-?\d+|true|false|null|[{}\[\],:])')

def parse(s):
    toks, pos = [], 0
    while pos < len(s.rstrip()):
        m = TOKEN.match(s, pos)
        if not m:
            raise ValueError("not a reply at %d" % pos)
        toks.append(m.group(1))
        pos = m.end()
    def value(k):
        t = toks[k]
        if t in "{[":
            close, items, k = "}" if t == "{" else "]", [], k + 1
            while toks[k] != close:
                name = None
                if t == "{" and toks[k].startswith('"') and toks[k + 1] == ":":
                    name, k = json.loads(toks[k]), k + 2
                v, k = value(k)
                items.append((name, v) if t == "{" else v)
                if toks[k] == ",":
                    k += 1
            return (t, items), k + 1
        return json.loads(t), k + 1
    v, k = value(0)
    if k != len(toks):
        raise ValueError("trailing text")
    return v

def masked(v, name=None):
    if isinstance(v, tuple):
        kind, items = v
        if kind == "{":
            return {"table": [[n, masked(x, n)] for n, x in items]}
        return {"array": [masked(x) for x in items]}
    if name and name.endswith("uptime"):
        return "<%s>" % type(v).__name__
    return [type(v).__name__, v]

def shape(path):
    s = open(path).read().rstrip()
    if s.startswith("{"):
        try:
            print(json.dumps(masked(parse(s))))
            return
        except (ValueError, IndexError):
            pass
    print(re.sub(r"@[0-9a-f]{8}\b", "@ID", s))

def strict(path):
    r = json.loads(open(path).read())
    print(isinstance(r["agents"], list) and len(r["agents"]) == r["count"]
          and all(isinstance(a, dict) for a in r["agents"]))

cmd = sys.argv[1]
if cmd == "table": table(sys.argv[2])
elif cmd == "published": published()
elif cmd == "examples": examples(sys.argv[2], sys.argv[3])
elif cmd == "shape": shape(sys.argv[2])
elif cmd == "strict":
    try: strict(sys.argv[2])
    except (ValueError, KeyError, TypeError) as e: print("not JSON: %s" % e)
EOF
doc_py() { python3 "$WORK/doc.py" "$@"; }

# The routers the page's examples name, booted as the page says.
up cap
up re --netmode whc_re
up small --uci korvex-discovery.main.max_agents=2

# The method table, both ways: a method or argument added, removed, renamed,
# moved or retyped on either side shows here.
"$RS" exec cap -- ubus -v list korvex-discovery >"$WORK/list"
check_eq "method table is what korvex-discovery publishes" \
	"$(doc_py table "$DOC")" "$(doc_py published <"$WORK/list")"

# Every example, in the page's order, on the router it names.
doc_py examples "$DOC" "$WORK" || exit 1
for f in "$WORK"/*.cmd; do
	n=${f%.cmd}
	"$RS" exec "$(cat "$n.router")" -- sh -c "$(cat "$f")" >"$n.act" 2>&1
	check_eq "example $(basename "$n") on $(cat "$n.router"): $(cat "$f")" \
		"$(doc_py shape "$n.out")" "$(doc_py shape "$n.act")"
done

# Every published method has an example.
for m in $(doc_py published <"$WORK/list" | cut -d' ' -f1 | uniq); do
	check "example of $m" grep -qE "ubus (-S )?call korvex-discovery $m( |\$)" "$WORK"/*.cmd
done

# The page's recipe for the status reply gives valid JSON holding every
# agent, for a list with agents (CAP) and for an empty one (RE).
recipe=$(grep -l '| sed' "$WORK"/*.cmd | head -n 1)
if [ -z "$recipe" ]; then
	bad "no status recipe among the examples"
else
	for r in cap re; do
		"$RS" exec "$r" -- sh -c "$(cat "$recipe")" >"$WORK/recipe.$r" 2>&1
		check_eq "status recipe on $r gives JSON with count agents" True "$(doc_py strict "$WORK/recipe.$r")"
	done
fi

finish_with_logs
