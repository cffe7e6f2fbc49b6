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
  python3 python3-pil gdal-bin zstd
