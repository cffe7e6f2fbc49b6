#!/usr/bin/env bash
# Builds the libFuzzer harnesses with clang and runs each one for a bounded
# time on a scratch copy of its checked-in seed corpus, all in parallel.
# Usage: scripts/fuzz.sh [seconds per harness, default 25]
set -euo pipefail
cd "$(dirname "$0")/.."
secs="${1:-25}"
cmake -S . -B build-fuzz -G Ninja -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZW_FUZZ=ON -DZW_TESTS=OFF -DZW_BENCH=OFF >/dev/null
cmake --build build-fuzz
shopt -s nullglob
harnesses=(build-fuzz/fuzz/fuzz_*)
if [ ${#harnesses[@]} -eq 0 ]; then
  echo "fuzz: no harnesses"
  exit 0
fi
work=build-fuzz/runs
rm -rf "$work"
mkdir -p "$work"
pids=()
names=()
for h in "${harnesses[@]}"; do
  n=$(basename "$h")
  n=${n#fuzz_}
  mkdir -p "$work/$n/corpus" "$work/$n/artifacts"
  seeds="fuzz/corpus/$n"
  mkdir -p "$seeds"
  # fuzz/<name>.flags adds the harness's own flags, one a line (a later
  # flag wins: -timeout=1 makes an input slower than a second a finding).
  extra=()
  if [ -f "fuzz/$n.flags" ]; then
    while IFS= read -r flag; do
      case "$flag" in '' | '#'*) ;; *) extra+=("$flag") ;; esac
    done <"fuzz/$n.flags"
  fi
  # A single allocation above 64 MB means a size was trusted before it was checked.
  "$h" -max_total_time="$secs" -timeout=30 -rss_limit_mb=2048 -malloc_limit_mb=64 "${extra[@]}" \
    -artifact_prefix="$work/$n/artifacts/" "$work/$n/corpus" "$seeds" \
    >"$work/$n/log" 2>&1 &
  pids+=($!)
  names+=("$n")
done
failed=0
for i in "${!pids[@]}"; do
  if wait "${pids[$i]}"; then
    echo "fuzz: ${names[$i]} ok ($(grep -o 'cov: [0-9]*' "$work/${names[$i]}/log" | tail -1))"
  else
    echo "fuzz: ${names[$i]} FAILED; log follows"
    tail -60 "$work/${names[$i]}/log"
    failed=1
  fi
done
exit $failed
