#!/usr/bin/env python3
"""Reads `git grep -n '#include "..."'` lines of src/ on stdin and prints
every circle of includes between its files (a.h and a.cpp count as one)."""
import collections
import sys

graph = collections.defaultdict(set)
for line in sys.stdin:
    path, _, text = line.split(":", 2)
    unit = path[len("src/"):].rsplit(".", 1)[0]
    dep = text.split('"')[1].rsplit(".", 1)[0]
    if dep != unit:
        graph[unit].add(dep)

done, stack = set(), []


def walk(unit):
    if unit in stack:
        circle = stack[stack.index(unit):] + [unit]
        print("src/%s: include circle: %s" % (unit, " -> ".join(circle)))
        return
    if unit in done:
        return
    stack.append(unit)
    for dep in sorted(graph[unit]):
        walk(dep)
    stack.pop()
    done.add(unit)


for unit in sorted(graph):
    walk(unit)
