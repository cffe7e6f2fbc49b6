#!/usr/bin/env bash
# Installs every system package the build, the tests and the benchmarks need.
# Safe to run more than once.
set -euo pipefail
SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update
$SUDO apt-get install -y --no-install-recommends \
  cmake ninja-build g++ pkg-config \
  clang libclang-rt-14-dev \
  libgtest-dev libgmock-dev libbenchmark-dev \
  zlib1g-dev libzstd-dev nlohmann-json3-dev libstb-dev \
  libflatbuffers-dev flatbuffers-compiler \
  libcurl4-openssl-dev libbullet-dev \
  libdeflate-dev \
  python3 python3-pil python3-numpy python3-gdal python3-websockets gdal-bin zstd locales
# Node's ws package, an independent WebSocket peer of the transport tests,
# installed into the project's own folder from its lock file.
if ! command -v npm >/dev/null 2>&1; then
  echo "install-deps: npm is missing: install Node.js with npm" >&2
  exit 1
fi
(cd "$(dirname "$0")/../tests/host/ws_peers" && npm ci --no-audit --no-fund)
# A locale with a decimal comma, so the tests can show that number text does
# not depend on the host's locale.
if ! locale -a 2>/dev/null | grep -qi '^de_DE\.utf-\?8$'; then
  $SUDO sed -i 's/^# *de_DE.UTF-8 UTF-8/de_DE.UTF-8 UTF-8/' /etc/locale.gen
  grep -q '^de_DE.UTF-8 UTF-8' /etc/locale.gen || echo 'de_DE.UTF-8 UTF-8' | $SUDO tee -a /etc/locale.gen >/dev/null
  $SUDO locale-gen
fi
