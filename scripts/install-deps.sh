#!/usr/bin/env bash
# Installs what a fresh Debian 12 needs to build and run this project, and
# skips every step whose result is already there, so a second run costs a
# fraction of a second and asks for no password and no network.
#
# Usage: scripts/install-deps.sh [serve|all]   (default: all)
#   serve  what building and running the server in Release needs (no tests,
#          no benchmarks, no Node)
#   all    also the tests, benchmarks and fuzzing: GoogleTest, Google
#          Benchmark, clang with libFuzzer, the outside peers and format tools
#          the tests check against (Python packages, GDAL, Node's ws package
#          from the lock file, Boost for the Beast peer, stress-ng) and a locale
#          with a decimal comma
#
# Runs as root, or as a user with sudo (asked for only when something must be
# installed).
set -euo pipefail
cd "$(dirname "$0")/.."
mode="${1:-all}"

serve_packages=(
  cmake ninja-build g++ pkg-config python3
  zlib1g-dev libzstd-dev libdeflate-dev nlohmann-json3-dev libstb-dev
  libflatbuffers-dev flatbuffers-compiler
  libcurl4-openssl-dev libbullet-dev libsimdjson-dev
)
test_packages=(
  clang libclang-rt-14-dev
  libgtest-dev libgmock-dev libbenchmark-dev libboost-dev
  python3-pil python3-numpy python3-gdal python3-websockets gdal-bin zstd
  npm ca-certificates locales stress-ng
)
case "$mode" in
  serve) packages=("${serve_packages[@]}") ;;
  all) packages=("${serve_packages[@]}" "${test_packages[@]}") ;;
  *)
    echo "usage: scripts/install-deps.sh [serve|all]" >&2
    exit 2
    ;;
esac

# Runs a command as root: directly, or through sudo with the variables it is
# given kept (sudo drops the caller's environment).
as_root() {
  if [ "$(id -u)" -eq 0 ]; then
    env "$@"
  elif command -v sudo >/dev/null 2>&1; then
    sudo "$@"
  else
    echo "install-deps: not root and sudo is missing: run this as root" >&2
    exit 1
  fi
}

# The packages dpkg does not list as installed. One dpkg-query for all of
# them: it lists each package it knows with its state; one it has never seen
# it names only on standard error, which is dropped.
missing=()
declare -A installed=()
while read -r name state; do
  [ "$state" = installed ] && installed["${name%%:*}"]=1
done < <(dpkg-query -W -f='${Package} ${db:Status-Status}\n' "${packages[@]}" 2>/dev/null || true)
for p in "${packages[@]}"; do
  [ -n "${installed[$p]:-}" ] && continue
  # Node from elsewhere (NodeSource's nodejs ships npm and conflicts with
  # Debian's npm) serves as well.
  [ "$p" = npm ] && command -v npm >/dev/null 2>&1 && command -v node >/dev/null 2>&1 && continue
  missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "install-deps: installing ${missing[*]}" >&2
  as_root DEBIAN_FRONTEND=noninteractive apt-get update
  as_root DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends "${missing[@]}"
fi

[ "$mode" = all ] || exit 0

# Node's ws package, an independent WebSocket peer of the transport tests,
# installed into the project's own folder from its lock file; skipped when
# node_modules already holds exactly the locked packages.
peers=tests/host/ws_peers
if ! python3 - "$peers" <<'PY'
import json, os, sys
root = sys.argv[1]
try:
    with open(os.path.join(root, "package-lock.json")) as f:
        locked = {k: v for k, v in json.load(f)["packages"].items() if k}
    with open(os.path.join(root, "node_modules", ".package-lock.json")) as f:
        present = json.load(f)["packages"]
    same = set(locked) == set(present)
    for path, entry in locked.items():
        with open(os.path.join(root, path, "package.json")) as f:
            version = json.load(f).get("version")
        same = same and version == entry.get("version") == present[path].get("version")
except (OSError, ValueError, KeyError, TypeError, AttributeError):
    same = False
sys.exit(0 if same else 1)
PY
then
  (cd "$peers" && npm ci --no-audit --no-fund)
fi

# A locale with a decimal comma, so the tests can show that number text does
# not depend on the host's locale.
if ! locale -a 2>/dev/null | grep -qi '^de_DE\.utf-\?8$'; then
  as_root sed -i 's/^# *de_DE.UTF-8 UTF-8/de_DE.UTF-8 UTF-8/' /etc/locale.gen
  grep -q '^de_DE.UTF-8 UTF-8' /etc/locale.gen || echo 'de_DE.UTF-8 UTF-8' | as_root tee -a /etc/locale.gen >/dev/null
  as_root locale-gen
fi
