#!/usr/bin/env bash
# Installs what the build and the tests need (scripts/install-deps.sh all,
# which skips what is there), checks the lock marks with clang, builds
# everything under AddressSanitizer and UndefinedBehaviorSanitizer and runs
# every test.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh all
# No folder includes one above it; fails before anything is built.
bash scripts/check_layers.sh
# Every mutex carries the lock marks; no fault log outlives its session.
bash scripts/check_seams.sh
# Lock marks checked by clang on the libraries (lib/, viewer/), tests not built.
bash scripts/thread_safety.sh
cmake -S . -B build -G Ninja -DZW_SANITIZE=ON
cmake --build build
# Every reader of outside bytes is fuzzed for a bounded time on its seed corpus.
bash scripts/fuzz.sh "${ZW_FUZZ_SECONDS:-25}"
ctest --test-dir build --output-on-failure -j "$(nproc)"
