#!/usr/bin/env bash
# Builds the server and its sample world in Release (no sanitizers) in the
# serve build folder, build-serve (scripts/serve_build.sh, with its progress),
# and times its start with the sample: from the program's start to its
# session line, and the first region (from "building the region" to
# "ready"), over a few runs.
# Goal: session line within 5 s on 8 cores.
# Usage: scripts/bench_server.sh [runs, default 3]
set -euo pipefail
cd "$(dirname "$0")/.."
runs="${1:-3}"
dir=build-serve
bash scripts/serve_build.sh
# Eight cores where the machine has more.
pin=()
if command -v taskset >/dev/null 2>&1 && [ "$(nproc)" -gt 8 ]; then pin=(taskset -c 0-7); fi
"${pin[@]}" /usr/bin/python3 - "$dir/server/zembrat-world-server" "$PWD/$dir/sample-world" "$runs" <<'PY'
import os, re, signal, statistics, subprocess, sys, time
exe, sample, runs = sys.argv[1], sys.argv[2], int(sys.argv[3])
env = dict(os.environ, KVO_TIMING="1")
rows = []
for _ in range(runs):
    t0 = time.monotonic()
    p = subprocess.Popen([exe, "--place", "47.43,8.56", "--levels", sample, "--port", "0", "--status", "0"],
                         stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env, text=True)
    building = ready = session = None
    for line in p.stdout:
        now = time.monotonic() - t0
        if line.startswith("world: building the region"):
            building = now
        elif line.startswith("world: ready"):
            ready = now
        elif line.startswith("world server 0.2.0: "):
            session = now
            break
    p.send_signal(signal.SIGINT)
    _, err = p.communicate(timeout=60)
    if session is None or p.returncode != 0:
        sys.exit("the server did not start: status %s\n%s" % (p.returncode, err[-2000:]))
    cut = [float(m.group(1)) for m in re.finditer(r"region cut into chunks (\d+) ms", err)]
    rows.append((session, ready - building, cut[0] / 1000 if cut else float("nan")))
print("server start with the sample world (Release, %d cores, %d runs)" % (len(os.sched_getaffinity(0)), runs))
print("%-44s %8s %8s" % ("", "median", "best"))
for i, name in enumerate(("start to session line (goal < 5 s)", "first region: build to ready",
                          "  of which cutting it into chunks")):
    vals = [r[i] for r in rows]
    print("%-44s %7.2fs %7.2fs" % (name, statistics.median(vals), min(vals)))
PY
