#!/usr/bin/env python3
"""Every Markdown link and every repository path in backticks of the tree's
documents (the *.md files git knows) names something the tree has.

- A link [text](target) or ![alt](target), or a reference [name]: target,
  whose target has no scheme (http:, mailto:, ...) and is not a #fragment
  alone: the target, relative to the document's folder, without its
  #fragment, is a file or folder git knows.
- A code span `...` outside fenced code blocks is a repository path when it
  is one relative word of path characters (letters, digits, . _ - /) with a
  slash, and either its first part is a top-level file or folder git knows
  (`sim/routersim`, `docs/testing.md`, `tests/field/`) or it names a
  document (ends in .md). It must be a file or folder git knows, from the
  top of the tree or from the document's folder.
- So the paths of a router (`/etc/config/...`, `/var/run/...`: they start
  with a slash) and what a build makes (`build/...`, `build-musl/...`: no
  tracked top-level folder) are never checked, nor spans with spaces,
  wildcards or placeholders (<...>, $VAR).

Prints each missing target as FILE:LINE: ... and a summary line; exit 0
when nothing is missing, 1 when something is, 2 outside a git checkout.
Usage: check-doc-paths.py [ROOT]   (default: the current folder)
"""
import os
import re
import subprocess
import sys

FENCE = re.compile(r"^ {0,3}(`{3,}|~{3,})")
CODE_SPAN = re.compile(r"(`+)(.+?)(?<!`)\1(?!`)", re.S)
LINK = re.compile(r"!?\[(?:[^\[\]]|\[[^\[\]]*\])*\]\(\s*<?([^()\s<>]+)>?(?:\s+\"[^\"]*\")?\s*\)")
REFERENCE = re.compile(r"^ {0,3}\[[^\]]+\]:\s*<?(\S+?)>?(?:\s+.*)?$", re.M)
PATH = re.compile(r"[A-Za-z0-9._-]+(/[A-Za-z0-9._-]+)*/?")
SCHEME = re.compile(r"^[A-Za-z][A-Za-z0-9+.-]*:")


def tracked(root):
    out = subprocess.run(["git", "-C", root, "ls-files", "-z"], capture_output=True, check=False)
    if out.returncode != 0:
        return None
    files = set(out.stdout.decode("utf-8", "surrogateescape").split("\0")) - {""}
    folders = set()
    for f in files:
        parts = f.split("/")[:-1]
        for i in range(1, len(parts) + 1):
            folders.add("/".join(parts[:i]))
    return files, folders


def main():
    root = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else ".")
    known = tracked(root)
    if known is None:
        print("doc paths: git ls-files failed: the check needs the git checkout")
        return 2
    files, folders = known
    top = {p.split("/")[0] for p in files}

    def exists(path):
        path = os.path.normpath(path)
        return path in files or path in folders

    missing = []
    ndocs = nlinks = npaths = 0
    for doc in sorted(f for f in files if f.endswith(".md")):
        try:
            with open(os.path.join(root, doc), encoding="utf-8") as fh:
                lines = fh.read().split("\n")
        except (OSError, UnicodeDecodeError) as e:
            missing.append(f"{doc}: cannot read: {e}")
            continue
        ndocs += 1
        # Fenced blocks are examples and commands: blanked, lines kept.
        fence = None
        for i, line in enumerate(lines):
            m = FENCE.match(line)
            if fence:
                if m and m.group(1)[0] == fence[0] and len(m.group(1)) >= len(fence):
                    fence = None
                lines[i] = ""
            elif m:
                fence = m.group(1)
                lines[i] = ""
        text = "\n".join(lines)
        here = os.path.dirname(doc)

        def line_of(pos):
            return text.count("\n", 0, pos) + 1

        prose = list(text)
        for m in CODE_SPAN.finditer(text):
            # A link inside a code span is code, not a link.
            for j in range(m.start(), m.end()):
                if prose[j] != "\n":
                    prose[j] = " "
            span = m.group(2).strip()
            if not PATH.fullmatch(span) or "/" not in span:
                continue
            if span.split("/")[0] not in top and not span.endswith(".md"):
                continue
            npaths += 1
            if not (exists(span) or exists(os.path.join(here, span))):
                missing.append(f"{doc}:{line_of(m.start())}: `{span}` is not in the tree")
        prose = "".join(prose)
        targets = [(m.group(1), m.start(1)) for m in LINK.finditer(prose)]
        targets += [(m.group(1), m.start(1)) for m in REFERENCE.finditer(prose)]
        for target, pos in targets:
            if SCHEME.match(target) or target.startswith("#"):
                continue
            nlinks += 1
            path = target.split("#", 1)[0]
            if path.startswith("/") or not exists(os.path.join(here, path)):
                missing.append(f"{doc}:{line_of(pos)}: link to {target}, which is not in the tree")
    for m in missing:
        print(m)
    if missing:
        print(f"doc paths: {ndocs} documents, {nlinks} links and {npaths} paths in backticks, {len(missing)} missing")
        return 1
    print(f"doc paths: {ndocs} documents, {nlinks} links and {npaths} paths in backticks, none missing")
    return 0


if __name__ == "__main__":
    sys.exit(main())
