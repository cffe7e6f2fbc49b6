#!/usr/bin/env bash
# Checks the layering of the source folders: a folder includes only itself and
# the folders below it, in this order (lowest first):
#   lib/model, lib/map, lib/structures, lib/nature, lib/loader, lib/wire,
#   lib/service, lib/host, then server/ and viewer/ (neither includes the other).
# Inside viewer/, traffic/ and engine/ are plain layers that viewer/native
# builds on: they include neither native/ nor each other.
#
# Headers are included as "<folder>/<file>" (lib folders, and traffic/,
# native/, engine/ from viewer/), as "lib/...", "server/...", "viewer/...", or
# by a relative path; all are checked. System headers (<...>) and generated
# headers without a folder are not.
#
# The one known exception, which no include shows and this check leaves alone:
# WorldPatch::level_water is declared with the region record in lib/model and
# defined with the map stages in lib/map, so a program that calls it links the
# map library.
#
# Usage: scripts/check_layers.sh [tree root, default: this checkout]
# Prints one line per include that breaks the order and exits 1 when there is any.
set -euo pipefail
root="${1:-$(dirname "$0")/..}"
root="$(cd "$root" && pwd)"
cd "$root"

dirs=()
for d in lib server viewer; do [ -d "$d" ] && dirs+=("$d"); done
[ ${#dirs[@]} -gt 0 ] || { echo "layers: no source folders under $root"; exit 1; }

files=$(find "${dirs[@]}" -type f \( -name '*.hpp' -o -name '*.h' -o -name '*.cpp' -o -name '*.cc' -o -name '*.inc' \) | sort)
[ -n "$files" ] || { echo "layers: ok (0 files)"; exit 0; }

# One line per quoted include: path:line:text. The file list is fed through
# xargs so that any number of files works; -H keeps the name on every line.
{ printf '%s\n' "$files" | xargs -d '\n' grep -Hn '^[[:space:]]*#[[:space:]]*include[[:space:]]*"' || true; } |
awk -v nfiles="$(printf '%s\n' "$files" | wc -l)" '
function level(layer) {
    if (layer == "model") return 0
    if (layer == "map") return 1
    if (layer == "structures") return 2
    if (layer == "nature") return 3
    if (layer == "loader") return 4
    if (layer == "wire") return 5
    if (layer == "service") return 6
    if (layer == "host") return 7
    if (layer == "server" || layer ~ /^viewer\//) return 8
    return -1
}
# Layer of a path from the root: lib/<f>/... -> f, server/... -> server,
# viewer/<f>/... -> viewer/f; "" for anything else.
function layer_of_path(p,    a, n) {
    n = split(p, a, "/")
    if (a[1] == "lib" && n >= 3) return a[2]
    if (a[1] == "server" && n >= 2) return "server"
    if (a[1] == "viewer" && n >= 3) return "viewer/" a[2]
    return ""
}
# "a/b/../c/./d" -> "a/c/d"; a path climbing above the root gives "".
function normal(p,    a, n, i, out, k, s) {
    n = split(p, a, "/")
    k = 0
    for (i = 1; i <= n; i++) {
        if (a[i] == "" || a[i] == ".") continue
        if (a[i] == "..") { if (k == 0) return ""; k--; continue }
        out[++k] = a[i]
    }
    s = ""
    for (i = 1; i <= k; i++) s = s (i > 1 ? "/" : "") out[i]
    return s
}
function layer_of_include(inc, file,    dir, first) {
    if (inc ~ /^\.\.?\//) {
        dir = file
        sub(/\/[^\/]*$/, "", dir)
        return layer_of_path(normal(dir "/" inc))
    }
    if (inc ~ /^(lib|server|viewer)\//) return layer_of_path(inc)
    if (index(inc, "/") == 0) return ""
    first = substr(inc, 1, index(inc, "/") - 1)
    if (level(first) >= 0 && first != "server") return first
    if (first == "traffic" || first == "native" || first == "engine") return "viewer/" first
    return ""
}
function allowed(from, to,    lf, lt) {
    if (from == to) return 1
    lf = level(from); lt = level(to)
    if (lf == 8 && lt == 8) return from == "viewer/native" && (to == "viewer/traffic" || to == "viewer/engine")
    return lt <= lf
}
{
    file = $0; sub(/:.*/, "", file)
    rest = substr($0, length(file) + 2)
    line = rest; sub(/:.*/, "", line)
    inc = rest; sub(/^[^"]*"/, "", inc); sub(/".*/, "", inc)
    from = layer_of_path(file)
    if (from == "") next
    to = layer_of_include(inc, file)
    if (to == "" || allowed(from, to)) next
    printf "%s:%s: includes \"%s\": %s may not include %s\n", file, line, inc, from, to
    bad = 1
}
END {
    if (bad) {
        print "layers: includes against the order found (order: model, map, structures, nature, loader, wire, service, host, then server and viewer)"
        exit 1
    }
    printf "layers: ok (%d files)\n", nfiles
}'
