#!/usr/bin/env bash
# Builds the libraries of lib/ and viewer/ with clang's thread-safety check
# (-Wthread-safety, its findings errors) in build-tsa: an access to a member
# GUARDED_BY a mutex without that mutex held fails here. No tests are built.
set -euo pipefail
cd "$(dirname "$0")/.."
cc=$(command -v clang-14 || command -v clang || true)
cxx=$(command -v clang++-14 || command -v clang++ || true)
if [ -z "$cc" ] || [ -z "$cxx" ]; then
  echo "thread safety: clang not found" >&2
  exit 1
fi
cmake -S . -B build-tsa -G Ninja -DCMAKE_C_COMPILER="$cc" -DCMAKE_CXX_COMPILER="$cxx" \
  -DCMAKE_BUILD_TYPE=Debug -DZW_THREAD_SAFETY=ON -DZW_TESTS=OFF -DZW_BENCH=OFF >/dev/null
cmake --build build-tsa --target zw_thread_safety -j "$(nproc)"
