#!/usr/bin/env bash
# Installs the system packages, builds the server and its sample world in
# Release and serves the sample region at 47.43, 8.56. Further arguments go
# to the server, for example: bash scripts/serve.sh --port 0 --status 5
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
cmake -S . -B build-serve -G Ninja -DCMAKE_BUILD_TYPE=Release -DZW_TESTS=OFF -DZW_BENCH=OFF
cmake --build build-serve --target zembrat-world-server zw_sample_world
exec build-serve/server/zembrat-world-server --place 47.43,8.56 --levels "$PWD/build-serve/sample-world" "$@"
