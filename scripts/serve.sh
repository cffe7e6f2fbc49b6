#!/usr/bin/env bash
# Installs what serving needs, builds the server and its sample world in
# Release (scripts/serve_build.sh) and serves the sample region at 47.43,
# 8.56 until Ctrl-C. Further arguments go to the server, for example:
#   bash scripts/serve.sh --port 0 --status 5
# With --providers FILE the world comes from that data-source catalog instead
# of the sample's level data, for example the sample as a catalog:
#   bash scripts/serve.sh --providers build-serve/sample-catalog/providers.json
# Relative paths in the arguments are taken from the folder the command runs in.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
bash "$root/scripts/serve_build.sh"
world=(--levels "$root/build-serve/sample-world")
for a in "$@"; do
  if [ "$a" = --providers ]; then world=(); fi
done
exec "$root/build-serve/server/zembrat-world-server" --place 47.43,8.56 "${world[@]}" "$@"
