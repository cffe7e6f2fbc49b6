#!/usr/bin/env bash
# Checks two seams of lib/, server/ and viewer/ that the compiler cannot:
# - every mutex is the annotated one of util/mutex.hpp, so that clang's
#   thread-safety check (scripts/thread_safety.sh) sees every lock: a bare
#   std::mutex, std::recursive_mutex or std::shared_mutex fails;
# - no fault log lives for the whole process: each is made from its session's
#   env and held by the session part it serves, so that a session's clock and
#   sink reach it. A FaultLog that is static, global or made with `new` fails.
# Prints one line per finding ("file:line: ...") and exits 1 when there is any.
#
# Usage: scripts/check_seams.sh [tree root, default: this checkout]
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
root="$(cd "${1:-$here}" && pwd)"
exec python3 - "$root" <<'PY'
import os
import re
import sys

root = sys.argv[1]
allowed_mutex = {"lib/util/mutex.hpp"}
bare_mutex = re.compile(r"\bstd::(recursive_|shared_|timed_|recursive_timed_)?mutex\b")
static_log = re.compile(r"\b(static|thread_local)\b[^;(]*\bFaultLog\b|\bnew\s+(kvo::)?FaultLog\b")
global_log = re.compile(r"^(kvo::)?FaultLog\s+\w+\s*[({=]")


def code(text):
    # Comments and string literals say nothing about the code.
    text = re.sub(r'"(\\.|[^"\\])*"', '""', text)
    return text.split("//", 1)[0]


files = []
for top in ("lib", "server", "viewer"):
    for dirpath, dirnames, filenames in os.walk(os.path.join(root, top)):
        dirnames.sort()
        for n in filenames:
            if n.endswith((".hpp", ".h", ".cpp", ".cc", ".inc")):
                files.append(os.path.relpath(os.path.join(dirpath, n), root).replace(os.sep, "/"))
files.sort()
if not files:
    sys.exit(f"seams: no source files under {root}")

bad = 0
for file in files:
    with open(os.path.join(root, file), encoding="utf-8", errors="replace") as f:
        for number, text in enumerate(f, 1):
            line = code(text)
            if file not in allowed_mutex and bare_mutex.search(line):
                print(f"{file}:{number}: a bare standard mutex: use kvo::Mutex (util/mutex.hpp) and mark what it guards")
                bad += 1
            if static_log.search(line) or global_log.search(line):
                print(f"{file}:{number}: a process-wide FaultLog: make it from the session's env and hold it where it serves")
                bad += 1
if bad:
    print(f"seams: {bad} finding(s)")
    sys.exit(1)
print(f"seams: ok ({len(files)} files)")
PY
