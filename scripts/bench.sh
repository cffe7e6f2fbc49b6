#!/usr/bin/env bash
# Builds the benchmarks in Release (no sanitizers), runs every one of them and
# prints one table: operation, size, time on 1 and on 8 threads, throughput.
# Usage: scripts/bench.sh [benchmark name filter regex]
set -euo pipefail
cd "$(dirname "$0")/.."
filter="${1:-.}"
cmake -S . -B build-release -G Ninja -DCMAKE_BUILD_TYPE=Release -DZW_TESTS=OFF >/dev/null
cmake --build build-release >/dev/null
out=build-release/bench-results
rm -rf "$out"
mkdir -p "$out"
for b in build-release/bench/bench_*; do
  [ -x "$b" ] || continue
  n=$(basename "$b")
  echo "running $n" >&2
  "$b" --benchmark_filter="$filter" --benchmark_min_time=0.2 \
    --benchmark_out="$out/$n.json" --benchmark_out_format=json >/dev/null 2>"$out/$n.log" ||
    { echo "$n failed:" >&2; cat "$out/$n.log" >&2; exit 1; }
done
python3 scripts/bench_table.py "$out"/*.json
