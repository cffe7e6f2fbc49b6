#!/usr/bin/env bash
# Installs what serving needs and builds the server and the sample world in
# Release, without sanitizers, tests or benchmarks, into build-serve. The
# folder is configured once; later runs rebuild only what changed (the build
# itself notices changed CMake files). scripts/serve.sh and
# scripts/bench_server.sh share it.
# Usage: scripts/serve_build.sh
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh serve
dir=build-serve
if [ ! -f "$dir/build.ninja" ]; then
  cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DZW_TESTS=OFF -DZW_BENCH=OFF
fi
# The two samples: the level data and the same place as a catalog.
cmake --build "$dir" --target zembrat-world-server zw_sample_world zw_sample_catalog
