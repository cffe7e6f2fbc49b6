#!/usr/bin/env bash
# Checks every quoted include of lib/, server/, viewer/ and the test support
# folder tests/testing against the layer
# table cmake/layers.txt, the table CMake builds the libraries from: a file
# of a layer includes only its own layer's files, those of the layers its row
# lists, and through each of them that layer's public layers in turn (what
# the link graph lets it see).
#
# Headers are included as "<name>/<file>" (model/..., traffic/...,
# server/sample/...), as "lib/...", "viewer/...", or by a relative path; all
# are checked, each against the row that owns the file it names (the rows of
# one folder own the files their patterns name, the "*" row the rest).
# System headers (<...>), generated headers without a folder and names no row
# owns are not. Files of a folder without a row are not checked. A file
# pattern of a row that names no file of its folder fails the check too, when
# the tree has its own table.
#
# The one known exception, which no include shows and this check leaves alone:
# WorldPatch::level_water is declared with the region record in lib/model and
# defined with the map stages in lib/map, so a program that calls it links the
# map library.
#
# Usage: scripts/check_layers.sh [tree root, default: this checkout]
# The table is the tree's cmake/layers.txt, or this checkout's when the tree
# has none. Prints one line per include the table does not allow
# ("file:line: includes "name": layer may not include layer") and exits 1
# when there is any.
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
root="${1:-$here}"
root="$(cd "$root" && pwd)"
table="$root/cmake/layers.txt"
[ -f "$table" ] || table="$here/cmake/layers.txt"
exec python3 - "$root" "$table" <<'PY'
import fnmatch
import os
import re
import sys

root, table = sys.argv[1], sys.argv[2]

rows = []  # dicts: layer, folder, patterns (None for "*"), public, private
with open(table, encoding="utf-8") as f:
    for number, text in enumerate(f, 1):
        text = text.split("#", 1)[0].strip()
        if not text:
            continue
        head, sep, deps = text.partition(":")
        words = head.split()
        if not sep or len(words) < 4:
            sys.exit(f"layers: {table}:{number}: a row is: layer target folder files : layers [| layers]")
        public, _, private = deps.partition("|")
        files = words[3:]
        rows.append({"layer": words[0], "folder": words[2].strip("/"),
                     "patterns": None if files == ["*"] else files,
                     "public": public.split(), "private": private.split()})
by_layer = {r["layer"]: r for r in rows}
for r in rows:
    for d in r["public"] + r["private"]:
        if d not in by_layer:
            sys.exit(f"layers: {table}: layer {r['layer']} lists unknown layer {d}")


def include_name(folder):
    for lead in ("lib/", "viewer/", "tests/"):
        if folder.startswith(lead):
            return folder[len(lead):]
    return folder


def owner(path):
    """The row owning a path from the tree root, or None."""
    best = None
    for r in rows:
        if path.startswith(r["folder"] + "/") and (best is None or len(r["folder"]) > len(best)):
            best = r["folder"]
    if best is None:
        return None
    rest = path[len(best) + 1:]
    candidates = [r for r in rows if r["folder"] == best]
    if "/" not in rest:
        for r in candidates:
            if r["patterns"] and any(fnmatch.fnmatchcase(rest, p) for p in r["patterns"]):
                return r
    for r in candidates:
        if r["patterns"] is None:
            return r
    return None


def visible(layer):
    """The layers whose files `layer` may include."""
    seen = {layer}
    todo = list(by_layer[layer]["public"] + by_layer[layer]["private"])
    while todo:
        d = todo.pop()
        if d in seen:
            continue
        seen.add(d)
        todo.extend(by_layer[d]["public"])
    return seen


def normal(path):
    out = []
    for part in path.split("/"):
        if part in ("", "."):
            continue
        if part == "..":
            if not out:
                return None
            out.pop()
            continue
        out.append(part)
    return "/".join(out)


names = sorted(((include_name(r["folder"]), r["folder"]) for r in rows), key=lambda p: -len(p[0]))


def target_path(inc, file):
    if inc.startswith("./") or inc.startswith("../"):
        return normal(os.path.dirname(file) + "/" + inc)
    if inc.startswith("lib/") or inc.startswith("viewer/"):
        return normal(inc)
    for name, folder in names:
        if inc.startswith(name + "/"):
            return folder + inc[len(name):]
    return None


include = re.compile(r'^\s*#\s*include\s*"([^"]*)"')
files = []
for top in ("lib", "server", "viewer", "tests/testing"):
    for dirpath, dirnames, filenames in os.walk(os.path.join(root, top)):
        dirnames.sort()
        for n in filenames:
            if n.endswith((".hpp", ".h", ".cpp", ".cc", ".inc")):
                files.append(os.path.relpath(os.path.join(dirpath, n), root).replace(os.sep, "/"))
if not files:
    sys.exit(f"layers: no source files under {root}")
files.sort()

bad = 0
# A pattern that names no file is a stale row: it would silently own
# nothing, and a file added later under that name would change layer. Only
# a tree's own table is held to its files: a scratch tree checked against
# this checkout's table holds just the files it plants.
own_table = os.path.isfile(os.path.join(root, "cmake", "layers.txt"))
for r in rows if own_table else []:
    folder = os.path.join(root, r["folder"])
    names_here = sorted(os.listdir(folder)) if os.path.isdir(folder) else []
    for p in r["patterns"] or []:
        if not any(fnmatch.fnmatchcase(n, p) for n in names_here):
            print(f'{os.path.relpath(table, root) if table.startswith(root) else table}: layer {r["layer"]}: '
                  f'pattern "{p}" names no file in {r["folder"]}')
            bad += 1
cache = {}
for file in files:
    row = owner(file)
    if row is None:
        continue
    if row["layer"] not in cache:
        cache[row["layer"]] = visible(row["layer"])
    allowed = cache[row["layer"]]
    with open(os.path.join(root, file), encoding="utf-8", errors="replace") as f:
        for number, text in enumerate(f, 1):
            m = include.match(text)
            if not m:
                continue
            inc = m.group(1)
            path = target_path(inc, file)
            to = owner(path) if path else None
            if to is None or to["layer"] in allowed:
                continue
            print(f'{file}:{number}: includes "{inc}": {row["layer"]} may not include {to["layer"]}')
            bad += 1
if bad:
    print(f"layers: {bad} include(s) the layer table does not allow ({os.path.relpath(table, root) if table.startswith(root) else table})")
    sys.exit(1)
print(f"layers: ok ({len(files)} files)")
PY
