# Runs zembrat-world-server as a child and talks to it with Python's
# websockets, an independent WebSocket peer. Each case prints "ok" and exits
# 0, or prints what went wrong and exits 1.
# Usage: server_session.py CASE SERVER [SAMPLE_DIR [ARGS_JSON]]
#   usage       --help: the usage text, UTF-8, 26 lines, line 21 with U+2026
#   flat        no place: session line, hello/welcome, status block, a second
#               server on the same port fails; stopped by ARGS_JSON["signal"];
#               ARGS_JSON["origin"] [lat, lon] is given as --origin
#   statuses    --status 0 prints no status, --status 0.05 one per turn
#   sample      the sample world: start-up lines, welcome with the origin and
#               credits, chunk index and chunks, a falling body at rest,
#               the physics status line, SIGINT
#   solids      a participant subscribed to the world's solids, then SIGINT
#   early_stop  SIGINT while the first region of ARGS_JSON["levels"] (a level
#               set whose build takes seconds) is built
#   places      lattice place, --exact-origin, a southern place, a place
#               outside the sample
#   catalog     the sample catalog ARGS_JSON["catalog"] without --levels and
#               without a default level folder: the region's chunks with its
#               roads and buildings, the data tiles in --data
#   no_world    no level data and no height source: the one failure line;
#               level data in the default folder serve without --levels and
#               --providers, and do not win over a catalog given alone
#   start_lines what start-up says of a catalog ARGS_JSON["catalog"] made
#               unreadable, broken or wrongly written, and of a missing
#               --levels folder
#   second_stop a second signal while the stop waits on a region build that
#               cannot end (its elevation tiles are named pipes): status 130
#   origins     --allow-origin: pages of the origins named join, others and
#               every page without the option are refused with 403
#
# Every server runs with its data and cache directories in a scratch folder,
# never the user's.
import asyncio
import atexit
import json
import os
import queue
import re
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import threading
import time

try:
    import websockets
except ImportError:
    print("python3-websockets is missing: install it with scripts/install-deps.sh", file=sys.stderr)
    sys.exit(3)

SESSION = re.compile(r"^world server 0\.2\.0: ws://127\.0\.0\.1:(\d+)/ session s-(\d+), seed (\d+)$")
SANITIZER = re.compile(r"AddressSanitizer|LeakSanitizer|UndefinedBehaviorSanitizer|runtime error:")


class Failed(Exception):
    pass


def scratch(name):
    """A fresh folder under the tests' scratch folder, removed at exit."""
    base = os.environ.get("ZW_TEST_TMP") or tempfile.gettempdir()
    os.makedirs(base, exist_ok=True)
    path = tempfile.mkdtemp(prefix="server-%s-" % name, dir=base)
    atexit.register(shutil.rmtree, path, True)
    return path


def server_env(home=None):
    """The environment of a server: data and cache directories in a scratch
    folder; with `home`, only HOME names them (the XDG variables unset)."""
    env = dict(os.environ)
    if home is None:
        root = scratch("dirs")
        env["XDG_DATA_HOME"] = os.path.join(root, "data")
        env["XDG_CACHE_HOME"] = os.path.join(root, "cache")
    else:
        env.pop("XDG_DATA_HOME", None)
        env.pop("XDG_CACHE_HOME", None)
        env["HOME"] = home
    return env


def check(cond, what):
    if not cond:
        raise Failed(what)


class Server:
    """The program as a child; its standard output read line by line."""

    def __init__(self, exe, args, env=None):
        self.started_ms = int(time.time() * 1000)
        self.proc = subprocess.Popen([exe] + args, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                     env=env or server_env())
        self.lines = []
        self.queue = queue.Queue()
        self.err = b""
        threading.Thread(target=self._read, daemon=True).start()
        threading.Thread(target=self._read_err, daemon=True).start()

    def _read(self):
        for raw in self.proc.stdout:
            self.queue.put(raw.decode("utf-8").rstrip("\n"))
        self.queue.put(None)

    def _read_err(self):
        self.err = self.proc.stderr.read()

    def next_line(self, timeout):
        try:
            line = self.queue.get(timeout=timeout)
        except queue.Empty:
            raise Failed("no line within %.0f s; so far: %r" % (timeout, self.lines[-8:]))
        if line is None:
            self.queue.put(None)
            raise Failed("output ended; so far: %r; stderr: %r" % (self.lines[-8:], self.err[-2000:]))
        self.lines.append(line)
        return line

    def wait_for(self, pattern, timeout=60.0):
        end = time.monotonic() + timeout
        rx = re.compile(pattern)
        while True:
            line = self.next_line(max(0.01, end - time.monotonic()))
            m = rx.search(line)
            if m:
                return m

    def session_port(self, timeout):
        m = self.wait_for(SESSION.pattern, timeout)
        now = int(time.time() * 1000)
        t = int(m.group(2))
        check(self.started_ms - 5 <= t <= now, "session id time %d outside %d..%d" % (t, self.started_ms, now))
        return int(m.group(1))

    def stop(self, sig=signal.SIGINT, timeout=30.0):
        self.proc.send_signal(sig)
        status = self.proc.wait(timeout)
        # The rest of standard output.
        while True:
            try:
                line = self.queue.get(timeout=5.0)
            except queue.Empty:
                break
            if line is None:
                break
            self.lines.append(line)
        time.sleep(0.1)
        return status

    def finish(self, timeout=60.0):
        status = self.proc.wait(timeout)
        while True:
            line = self.queue.get(timeout=5.0)
            if line is None:
                break
            self.lines.append(line)
        time.sleep(0.1)
        return status

    def clean_stderr(self):
        text = self.err.decode("utf-8", "replace")
        check(not SANITIZER.search(text), "sanitizer report: " + text[-3000:])
        return text

    def stop_cleanly(self, sig=signal.SIGINT, timeout=60.0):
        """The orderly stop: status 0, the "stopped" line last, no sanitizer report."""
        status = self.stop(sig, timeout)
        check(status == 0, "exit status %d" % status)
        check(self.lines[-1] == "world server: stopped", "last line %r" % self.lines[-1])
        self.clean_stderr()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
        return False


def hello(name, physics=None):
    m = {"type": "hello", "id": 1, "protocol": "zembrat/world", "version": 2, "name": name}
    if physics:
        m["physics"] = physics
    return json.dumps(m)


async def connect(port):
    return await websockets.connect("ws://127.0.0.1:%d/" % port, max_size=None, ping_interval=None,
                                    max_queue=None, compression=None)


class Client:
    """One participant: text messages by type, binary messages kept aside."""

    def __init__(self, ws):
        self.ws = ws
        self.texts = []
        self.binaries = []

    async def pump(self, until, timeout, what):
        end = time.monotonic() + timeout
        while True:
            for m in self.texts:
                if until(m):
                    self.texts.remove(m)
                    return m
            left = end - time.monotonic()
            if left <= 0:
                raise Failed("no %s within %.0f s; texts: %r" % (what, timeout, [t.get("type") for t in self.texts]))
            try:
                raw = await asyncio.wait_for(self.ws.recv(), left)
            except asyncio.TimeoutError:
                continue
            if isinstance(raw, str):
                self.texts.append(json.loads(raw))
            else:
                self.binaries.append(raw)

    async def of_type(self, kind, timeout=30.0):
        return await self.pump(lambda m: m.get("type") == kind, timeout, repr(kind))

    async def reply(self, rid, timeout=30.0):
        m = await self.pump(lambda m: m.get("re") == rid and m.get("type") in ("result", "error"), timeout,
                            "reply to %d" % rid)
        check(m["type"] == "result", "error reply: %r" % m)
        return m


async def join(port, name, physics=None):
    c = Client(await connect(port))
    await c.ws.send(hello(name, physics))
    return c, await c.of_type("welcome")


def pose_frames(blobs):
    """The pose frames among binary messages: (time, {id: (n, e, d, has_velocity, vn, ve, vd)})."""
    out = []
    for b in blobs:
        if b[:4] != b"ZMWP":
            continue
        version, count, t = struct.unpack_from("<HHd", b, 4)
        at = 16
        ents = {}
        for _ in range(count):
            eid, flags, joints = struct.unpack_from("<IHH", b, at)
            n, e, d = struct.unpack_from("<3d", b, at + 8)
            at += 48
            vel = (0.0, 0.0, 0.0)
            if flags & 1:
                vel = struct.unpack_from("<3f", b, at)
                at += 12
            if flags & 2:
                at += 12
            at += 4 * joints
            ents[eid] = (n, e, d) + tuple(vel)
        check(at == len(b), "pose frame of %d bytes read as %d" % (len(b), at))
        out.append((t, ents))
    return out


def chunk_sections(frame):
    """The section tags of a chunk frame: a 40-byte head, then per section its
    tag, flags, format and length (12 bytes) and the payload."""
    tags = set()
    at = 40
    for _ in range(frame[7]):
        tag, _flags, _format, length = struct.unpack_from("<4sHHI", frame, at)
        tags.add(tag)
        at += 12 + length
    check(at == len(frame), "chunk frame of %d bytes read as %d" % (len(frame), at))
    return tags


# ---- Cases ----

def case_usage(exe, sample, args):
    r = subprocess.run([exe, "--help"], capture_output=True, timeout=60, env=server_env())
    check(r.returncode == 0, "--help status %d" % r.returncode)
    text = r.stdout.decode("utf-8")  # strict: raises on anything that is not UTF-8
    lines = text.split("\n")
    check(lines[-1] == "" and len(lines) == 27, "usage has %d lines" % (len(lines) - 1))
    check(lines[20].endswith("(DIR/level0/*.zmb \u2026), no network (lesson 131)"), "line 21: %r" % lines[20])
    check(text.count("\u2026") == 1, "one ellipsis")
    with open(args["golden"], "rb") as f:
        check(f.read() == r.stdout, "usage differs from the golden file")
    check(r.stderr == b"", "stderr: %r" % r.stderr)


async def flat_session(exe, sig, origin):
    # "--origin LAT,LON" moves the flat session and keeps the altitude of 488 m.
    extra = ["--origin", "%g,%g" % tuple(origin)] if origin else []
    lat, lon = origin or (47.3977, 8.5456)
    with Server(exe, extra + ["--port", "0", "--status", "0.3"]) as s:
        port = s.session_port(60)
        c, welcome = await join(port, "pilot")
        check(welcome["participant"] == 1, "participant %r" % welcome.get("participant"))
        check(welcome["session"]["origin"] == {"lat": lat, "lon": lon, "alt": 488.0},
              "origin %r" % welcome["session"]["origin"])
        check(welcome["session"]["data_version"] == "dev", "data version")
        check(welcome["session"]["credits"] == [], "credits")
        # The next status block that has seen the participant.
        end = time.monotonic() + 20
        while True:
            check(time.monotonic() < end, "no status block with the participant")
            s.wait_for(r"^status: ", 20)
            if s.lines[-1] == "status: 1 participant(s), 0 entities":
                break
        nxt = s.next_line(5)
        check(nxt.startswith("  #1 pilot (") and nxt.endswith("): 0 entities, 0 pose frames, focus 0"),
              "participant line %r" % nxt)

        # A second server on the same port cannot listen.
        r = subprocess.run([exe, "--port", str(port)], capture_output=True, timeout=60, env=server_env())
        check(r.returncode == 1, "second server status %d" % r.returncode)
        err = r.stderr.decode()
        check(err.startswith("world server: cannot listen on 127.0.0.1:%d: " % port) and len(err.strip()) >
              len("world server: cannot listen on 127.0.0.1:%d:" % port), "second server stderr %r" % err)
        check(b"world server 0.2.0" not in r.stdout, "second server printed a session line")
        await c.ws.close()
        s.stop_cleanly(sig)
        check(not any(l.startswith("world:") for l in s.lines), "a world line without a place")
        check(not any(l.startswith("  world: ") for l in s.lines), "a world status line without a place")


def case_flat(exe, sample, args):
    sig = {"SIGINT": signal.SIGINT, "SIGTERM": signal.SIGTERM}[args.get("signal", "SIGINT")]
    asyncio.run(flat_session(exe, sig, args.get("origin")))


def case_statuses(exe, sample, args):
    # "--version x" is no version request: x is dropped and the session starts.
    for interval, lo, hi in (("0", 0, 0), ("0.05", 6, 40)):
        with Server(exe, ["--version", "x", "--port", "0", "--status", interval]) as s:
            s.session_port(60)
            time.sleep(1.5)
            s.stop_cleanly()
            n = sum(1 for l in s.lines if l.startswith("status: "))
            check(lo <= n <= hi, "--status %s printed %d status lines" % (interval, n))


BOX = {"convexes": [[[1, 0, 0, 0.5], [-1, 0, 0, 0.5], [0, 1, 0, 0.5], [0, -1, 0, 0.5], [0, 0, 1, 0.5],
                     [0, 0, -1, 0.5]]], "mass_kg": 50.0}


def ready_line(s):
    """The "ready" line, after any number of stage lines."""
    while True:
        line = s.next_line(600)
        if line.startswith("world: ready, origin ground "):
            return line
        check(line.startswith("world: "), "unexpected line %r" % line)


async def fetch_region(c, spawn):
    """The chunk index of the region at the spawn point and all its chunks."""
    await c.ws.send(json.dumps({"type": "interest", "pos": [spawn[0], spawn[1], 0.0], "radius": 3840.0}))
    index = await c.of_type("chunks", 60)
    items = index["chunks"]
    hashes = [x["hash"] for x in items]
    for i in range(0, len(hashes), 256):
        await c.ws.send(json.dumps({"type": "want", "id": 100 + i, "hashes": hashes[i:i + 256]}))
    end = time.monotonic() + 120
    while True:
        chunks = [b for b in c.binaries if b[:4] == b"ZMWC"]
        if len(chunks) >= len(items):
            break
        check(time.monotonic() < end, "%d of %d chunks arrived" % (len(chunks), len(items)))
        try:
            raw = await asyncio.wait_for(c.ws.recv(), 1.0)
        except asyncio.TimeoutError:
            continue
        (c.texts if isinstance(raw, str) else c.binaries).append(json.loads(raw) if isinstance(raw, str) else raw)
    c.binaries = [b for b in c.binaries if b[:4] != b"ZMWC"]
    sizes, got = {}, {}
    for x in items:
        sizes[x["bytes"]] = sizes.get(x["bytes"], 0) + 1
    for b in chunks:
        got[len(b)] = got.get(len(b), 0) + 1
    check(got == sizes, "chunk lengths differ from the index")
    return index, chunks


def near_sections(chunks):
    """The section tags of the near chunks (level 0) together."""
    tags = set()
    for b in chunks:
        if b[6] == 0:
            tags |= chunk_sections(b)
    return tags


async def sample_session(exe, sample, args):
    with Server(exe, ["--place", "47.43,8.56", "--levels", sample, "--port", "0", "--status", "0.5",
                     "--data-version", "v9"]) as s:
        check(s.next_line(60) == "world: session origin 47.4, 8.6 (0.1 degree lattice); the place is the spawn "
                                 "point n 3339.58 e -3013.98", "origin line %r" % s.lines[-1])
        check(s.next_line(60) == "world: level data from " + sample, "source line %r" % s.lines[-1])
        check(s.next_line(60) == "world: building the region at 47.4, 8.6", "building line %r" % s.lines[-1])
        # Stage lines come only while the build lasts: a fast build may print none.
        line = ready_line(s)
        check(line == "world: ready, origin ground %s m above sea" % args["origin_ground"], "ready line %r" % line)
        port = s.session_port(30)

        c, welcome = await join(port, "pilot", "server")
        ses = welcome["session"]
        check(ses["origin"]["lat"] == 47.4 and ses["origin"]["lon"] == 8.6, "origin %r" % ses["origin"])
        check(abs(ses["origin"]["alt"] - args["origin_alt"]) < 1e-9, "altitude %r" % ses["origin"]["alt"])
        check(abs(ses["spawn"]["n"] - 3339.5847) < 0.01 and abs(ses["spawn"]["e"] + 3013.98) < 0.01,
              "spawn %r" % ses["spawn"])
        check(ses["data_version"] == "v9", "data version %r" % ses["data_version"])
        check([[x["layer"], x["text"], x["license"]] for x in ses["credits"]] == args["credits"],
              "credits %r" % ses["credits"])
        check(ses["chunks"] == {"size_m": 960.0, "far_size_m": 3840.0}, "chunks %r" % ses["chunks"])

        # The chunk index of the region at the spawn point, then every chunk of it.
        sn, se = ses["spawn"]["n"], ses["spawn"]["e"]
        index, chunks = await fetch_region(c, (sn, se))
        check(index["region"]["count"] == 8, "region %r" % index["region"])
        near = [x for x in index["chunks"] if x["key"][0] == 0]
        check(len(near) == 64, "%d near chunks" % len(near))
        # The sample's map reached the region: its near chunks carry road lines,
        # buildings, pylons and structures.
        tags = near_sections(chunks)
        check({b"HGT ", b"CLS ", b"LINE", b"BLDG", b"POWR", b"STRC"} <= tags, "near chunk sections %r" % tags)

        # A box dropped from 10 m above the ground at the spawn point falls and comes to rest.
        drop = -(args["place_ground"] - args["origin_alt"]) - 10.0
        await c.ws.send(json.dumps({"type": "spawn", "id": 9, "entities": [{
            "name": "box", "solid": BOX, "physics": {"mode": "server"},
            "pose": {"pos": [sn, se, drop], "quat": [1, 0, 0, 0]}}]}))
        eid = (await c.reply(9))["entity_ids"][0]
        end = time.monotonic() + 30
        track = []
        while time.monotonic() < end:
            try:
                raw = await asyncio.wait_for(c.ws.recv(), 0.5)
            except asyncio.TimeoutError:
                continue
            if isinstance(raw, str):
                c.texts.append(json.loads(raw))
                continue
            for t, ents in pose_frames([raw]):
                if eid in ents:
                    track.append((t,) + ents[eid])
            if len(track) > 120 and abs(track[-1][3] - track[-60][3]) < 0.01:
                break
        check(len(track) > 60, "%d poses of the body" % len(track))
        first, last = track[0], track[-1]
        check(last[3] > first[3] + 5.0, "the body did not fall: down %.2f -> %.2f" % (first[3], last[3]))
        check(abs(track[-1][3] - track[-60][3]) < 0.01, "the body is not at rest: %r" % (track[-60:],))
        ground_down = -(args["place_ground"] - args["origin_alt"])
        check(abs(last[3] - (ground_down - 0.5)) < 3.0, "rests at down %.2f, ground %.2f" % (last[3], ground_down))
        print("body fell from down %.2f to %.2f in %.1f s; ground at down %.2f" %
              (first[3], last[3], last[0] - first[0], ground_down))

        # The status block counts the body.
        s.wait_for(r"^  physics: 1 bodies, \d+ world objects around them, \d+ ground\(s\), step [0-9.e+-]+ ms$", 30)
        s.stop_cleanly(signal.SIGINT, 60)


def case_sample(exe, sample, args):
    asyncio.run(sample_session(exe, sample, args))


async def solids_session(exe, sample):
    with Server(exe, ["--place", "47.43,8.56", "--levels", sample, "--port", "0", "--status", "0"]) as s:
        port = s.session_port(600)
        c, welcome = await join(port, "pilot")
        sn, se = welcome["session"]["spawn"]["n"], welcome["session"]["spawn"]["e"]
        await c.ws.send(json.dumps({"type": "interest", "pos": [sn, se, 0.0], "radius": 3840.0}))
        await c.of_type("chunks", 60)
        # The world's solids around the origin.
        await c.ws.send(json.dumps({"type": "solids", "id": 7, "world": True, "radius": 300}))
        r = await c.reply(7)
        check(r.get("world") is True, "solids reply %r" % r)
        first = await c.of_type("solids", 60)
        check(first["update"].get("clear") is True, "first solids message %r" % first)
        # Stopped while the feed may still be deriving solids.
        s.stop_cleanly(signal.SIGINT, 60)


def case_solids(exe, sample, args):
    asyncio.run(solids_session(exe, sample))


def case_early_stop(exe, sample, args):
    # The level set's first region takes seconds to build; the stop comes
    # right after the build began, so the world is never ready.
    with Server(exe, ["--place", "47.43,8.56", "--levels", args["levels"], "--port", "0", "--status", "0.05"]) as s:
        s.wait_for(r"^world: building the region at ", 60)
        s.proc.send_signal(signal.SIGINT)
        sent = time.monotonic()
        s.wait_for(r"^world server: stopped$", 600)
        said = time.monotonic() - sent
        status = s.finish(600)
        print("stopped line %.3f s and exit %.3f s after SIGINT" % (said, time.monotonic() - sent))
        check(status == 0, "exit status %d" % status)
        check(s.lines[-1] == "world server: stopped", "last line %r" % s.lines[-1])
        check(not any(l.startswith("world: ready") or SESSION.match(l) for l in s.lines),
              "the stop waited for the region: %r" % s.lines)
        check(not any(l.startswith("status: ") for l in s.lines), "a status print after the stop")
        s.clean_stderr()


def case_places(exe, sample, args):
    # Outside the sample: the first build fails and nothing listens.
    for place, first in (("10,10", "world: session origin 10, 10 (0.1 degree lattice); the place is the spawn "
                                    "point n 0 e 0"),
                         ("-33.45,8.6", "world: session origin -33.5, 8.6 (0.1 degree lattice); the place is the "
                                        "spawn point n 5565.97 e 0")):
        r = subprocess.run([exe, "--place", place, "--levels", sample, "--port", "0"], capture_output=True,
                           timeout=600, env=server_env())
        out = r.stdout.decode().splitlines()
        check(r.returncode == 1, "%s: status %d" % (place, r.returncode))
        check(out[:1] == [first], "%s: first line %r" % (place, out[:1]))
        check(r.stderr.decode() == "world: no world at the session place: no data at the start point\n",
              "%s: stderr %r" % (place, r.stderr))
        check(not any(l.startswith("world server") for l in out), "%s: a session line" % place)
    # On the lattice the origin and spawn stay and the line is still printed; the exact origin prints none.
    for extra, first, building in (
            (["--place", "47.4,8.6"], "world: session origin 47.4, 8.6 (0.1 degree lattice); the place is the "
                                      "spawn point n 0 e 0", "world: building the region at 47.4, 8.6"),
            (["--place", "47.43,8.56", "--exact-origin"], None, "world: building the region at 47.43, 8.56")):
        with Server(exe, extra + ["--levels", sample, "--port", "0", "--status", "0"]) as s:
            if first:
                check(s.next_line(60) == first, "origin line %r" % s.lines[-1])
            check(s.next_line(60) == "world: level data from " + sample, "source line %r" % s.lines[-1])
            check(s.next_line(60) == building, "building line %r" % s.lines[-1])
            s.session_port(600)
            s.stop_cleanly()


async def catalog_session(exe, catalog):
    # No --levels and a home without level data: the world comes from the catalog.
    home = scratch("home")
    data = os.path.join(scratch("data"), "tiles")
    env = server_env(home)
    with Server(exe, ["--place", "47.43,8.56", "--providers", catalog, "--data", data, "--port", "0", "--status",
                      "0.5"], env) as s:
        check(s.next_line(60).startswith("world: session origin 47.4, 8.6 "), "origin line %r" % s.lines[-1])
        check(s.next_line(60) == "world: sources from the catalog " + catalog, "source line %r" % s.lines[-1])
        check(s.next_line(60) == "world: building the region at 47.4, 8.6", "building line %r" % s.lines[-1])
        ready_line(s)
        port = s.session_port(30)
        c, welcome = await join(port, "pilot")
        ses = welcome["session"]
        check(ses["origin"]["lat"] == 47.4 and ses["origin"]["lon"] == 8.6, "origin %r" % ses["origin"])
        check(ses["credits"] == [], "credits %r" % ses["credits"])
        index, chunks = await fetch_region(c, (ses["spawn"]["n"], ses["spawn"]["e"]))
        check(index["region"]["count"] >= 1, "region %r" % index["region"])
        tags = near_sections(chunks)
        check({b"HGT ", b"CLS ", b"LINE", b"BLDG"} <= tags, "near chunk sections %r" % tags)
        # The region holds every building of the catalog's map and its roads.
        m = s.wait_for(r"^  world: 1 region\(s\) at .* map tiles \d+ \(\+\d+ downloaded, 0 missing\), "
                       r"(\d+) roads, (\d+) buildings", 30)
        check(int(m.group(1)) >= 13 and int(m.group(2)) == 86, "status %r" % s.lines[-1])
        await c.ws.close()
        s.stop_cleanly(signal.SIGINT, 60)
    made = [f for _, _, files in os.walk(os.path.join(data, "zmbd1", "12")) for f in files if f.endswith(".zmbd")]
    check(len(made) >= 9, "%d data tiles in --data" % len(made))
    check(not os.path.exists(os.path.join(home, ".local")), "something in the data directory")


def case_catalog(exe, sample, args):
    asyncio.run(catalog_session(exe, args["catalog"]))


def case_no_world(exe, sample, args):
    home = scratch("home")
    catalog = os.path.join(home, "vector-only.json")
    with open(catalog, "w") as f:
        f.write('{"vector": [{"id": "v", "url": "file:///nowhere/{z}/{x}/{y}.pbf", "zoom": 14}]}')
    levels = os.path.join(home, ".local", "share", "zembrat", "world", "w2")
    # Neither --levels nor --providers: the default level folder and the default catalog (which names no source).
    fails = re.compile(r"^world: no level data in (.*) and no height source in (/.*/data/maps/providers\.json)\n$")
    for env, folder in ((server_env(home), levels),
                        (dict(server_env(home), XDG_DATA_HOME=os.path.join(home, "xdg")),
                         os.path.join(home, "xdg", "zembrat", "world", "w2"))):
        r = subprocess.run([exe, "--place", "47.43,8.56", "--port", "0"], capture_output=True, timeout=600, env=env)
        check(r.returncode == 1, "status %d" % r.returncode)
        m = fails.match(r.stderr.decode())
        check(m and m.group(1) == folder, "stderr %r" % r.stderr)
        check(b"world server" not in r.stdout, "a session line: %r" % r.stdout)
    # A catalog given alone is the world's source: no level folder is looked at.
    r = subprocess.run([exe, "--place", "47.43,8.56", "--providers", catalog, "--port", "0"], capture_output=True,
                       timeout=600, env=server_env(home))
    check(r.returncode == 1, "status %d" % r.returncode)
    check(r.stderr.decode() == "world: no height source in %s\n" % catalog, "stderr %r" % r.stderr)
    check("world: sources from the catalog %s\n" % catalog in r.stdout.decode(), "stdout %r" % r.stdout)
    # Level data in the default folder serve without --levels and --providers ...
    shutil.copytree(sample, levels)
    with Server(exe, ["--place", "47.43,8.56", "--port", "0", "--status", "0"], server_env(home)) as s:
        s.wait_for("^world: level data from " + re.escape(levels) + "$", 60)
        ready_line(s)
        s.session_port(30)
        s.stop_cleanly()
    # ... but not over a catalog named on the command line.
    r = subprocess.run([exe, "--place", "47.43,8.56", "--providers", catalog, "--port", "0"], capture_output=True,
                       timeout=600, env=server_env(home))
    check(r.returncode == 1, "with level data in the default folder: status %d" % r.returncode)
    check(r.stderr.decode() == "world: no height source in %s\n" % catalog, "stderr %r" % r.stderr)


def sample_catalog_copy(catalog, name):
    """The sample catalog's text and a copy of its folder in a scratch folder,
    with the text naming the copy: (folder, text)."""
    src = os.path.dirname(catalog)
    root = os.path.join(scratch(name), "catalog")
    shutil.copytree(src, root)
    with open(catalog) as f:
        text = f.read().replace("file://" + src + "/", "file://" + root + "/")
    return root, text


def case_start_lines(exe, sample, args):
    home = scratch("lines")
    missing = os.path.join(home, "none.json")
    broken = os.path.join(home, "broken.json")
    with open(broken, "w") as f:
        f.write('{"elevation": [{"id": "e",\n')
    bare = os.path.join(home, "bare.json")
    with open(bare, "w") as f:
        f.write('{"elevation": [{"id": "e", "url": "%s/{z}/{x}/{y}.png"}]}' % home)
    no_url = ('world: the elevation source "e" has the location %s/{z}/{x}/{y}.png, which is no URL: locations are '
              'file:// URLs (file://%s/{z}/{x}/{y}.png)' % (home, home))
    # (arguments, a line standard output holds, what standard error begins with)
    cases = (
        (["--providers", missing], "world: sources from the catalog " + missing,
         "world: no height source in %s: the file cannot be read: No such file or directory\n" % missing),
        (["--providers", broken], None,
         "world: no height source in %s: the file is not JSON: parse error at line 2, column 1: " % broken),
        (["--providers", home], None, "world: no height source in %s: the file is a folder, not a file\n" % home),
        (["--providers", bare], no_url, "world: no world at the session place: "),
        (["--levels", os.path.join(home, "nowhere")], None,
         "world: the level folder %s does not exist\n" % os.path.join(home, "nowhere")),
    )
    for extra, out_line, err in cases:
        r = subprocess.run([exe, "--place", "47.43,8.56", "--port", "0"] + extra, capture_output=True, timeout=600,
                           env=server_env(home))
        out, text = r.stdout.decode().splitlines(), r.stderr.decode()
        check(r.returncode == 1, "%r: status %d" % (extra, r.returncode))
        check(text.startswith(err), "%r: stderr %r" % (extra, text))
        check(text.count("\n") == 1, "%r: stderr %r" % (extra, text))
        check(out_line is None or out_line in out, "%r: stdout %r" % (extra, out))
        check(not any(l.startswith("world server") for l in out), "%r: a session line" % extra)
    # The level folder is named before any build begins.
    check(not any(l.startswith("world: building") for l in out), "a build without its level folder: %r" % out)

    # A catalog whose land cover folder does not exist and whose map is on the
    # network still serves its heights; start-up names both sources.
    root, text = sample_catalog_copy(args["catalog"], "lines-catalog")
    shutil.rmtree(os.path.join(root, "landcover"))
    text = re.sub(r'"file://[^"]*/tiles/\{z\}/\{x\}/\{y\}\.pbf"', '"https://tiles.example.org/{z}/{x}/{y}.pbf"', text)
    changed = os.path.join(root, "changed.json")
    with open(changed, "w") as f:
        f.write(text)
    with Server(exe, ["--place", "47.43,8.56", "--providers", changed, "--data", os.path.join(home, "data"),
                      "--port", "0", "--status", "0"], server_env(home)) as s:
        s.wait_for(r"^world: sources from the catalog ", 60)
        check(s.next_line(60) == 'world: the land cover source "sample-cover" reads file://%s/landcover/{cell}.tif, '
              'but the folder %s/landcover does not exist' % (root, root), "land cover line %r" % s.lines[-1])
        check(s.next_line(60) == 'world: the vector source "sample-map" cannot be read: tiles.example.org: this '
              'build takes world data from its own files only', "vector line %r" % s.lines[-1])
        check(s.next_line(60) == "world: building the region at 47.4, 8.6", "building line %r" % s.lines[-1])
        ready_line(s)
        s.session_port(30)
        s.stop_cleanly()


def case_second_stop(exe, sample, args):
    # Every elevation tile is a named pipe nobody writes to: the first
    # region's build waits on its first read for good, and so does the stop.
    root, text = sample_catalog_copy(args["catalog"], "held")
    for folder, _, files in os.walk(os.path.join(root, "elevation")):
        for name in files:
            path = os.path.join(folder, name)
            os.remove(path)
            os.mkfifo(path)
    held = os.path.join(root, "held.json")
    with open(held, "w") as f:
        f.write(text)
    for first, second, code in ((signal.SIGINT, signal.SIGINT, 130), (signal.SIGTERM, signal.SIGINT, 130),
                                (signal.SIGINT, signal.SIGTERM, 130)):
        data = os.path.join(scratch("held-data"), "tiles")
        with Server(exe, ["--place", "47.43,8.56", "--providers", held, "--data", data, "--port", "0",
                          "--status", "0.05"]) as s:
            s.wait_for(r"^world: building the region at ", 60)
            s.proc.send_signal(first)
            s.wait_for(r"^world server: stopped$", 600)
            check(s.proc.poll() is None, "the held build ended")
            s.proc.send_signal(second)
            status = s.proc.wait(600)
            check(status == code, "%s then %s: exit status %d" % (first.name, second.name, status))
            check(not any(l.startswith("world: ready") or SESSION.match(l) for l in s.lines), "lines %r" % s.lines)
            s.clean_stderr()


async def origins_session(exe):
    page = "http://localhost:8000"
    with Server(exe, ["--port", "0", "--status", "0", "--allow-origin", "http://viewer.test", "--allow-origin",
                      page]) as s:
        port = s.session_port(60)
        # (Origin header or None, joins)
        for origin, joins in ((None, True), (page, True), ("http://viewer.test", True),
                              ("http://localhost:8001", False), ("https://localhost:8000", False),
                              ("http://localhost", False), ("http://evil.test", False)):
            await origin_try(port, origin, joins)
        s.stop_cleanly()
    # Without the option no page may join; native clients still do.
    with Server(exe, ["--port", "0", "--status", "0"]) as s:
        port = s.session_port(60)
        await origin_try(port, None, True)
        await origin_try(port, page, False)
        s.stop_cleanly()


async def origin_try(port, origin, joins):
    try:
        ws = await websockets.connect("ws://127.0.0.1:%d/" % port, origin=origin, ping_interval=None,
                                      compression=None)
    except websockets.exceptions.InvalidStatusCode as e:
        check(not joins and e.status_code == 403, "%r: refused with %d" % (origin, e.status_code))
        return
    check(joins, "%r: a page of that origin joined" % origin)
    c = Client(ws)
    await c.ws.send(hello("page"))
    await c.of_type("welcome")
    await c.ws.close()


def case_origins(exe, sample, args):
    asyncio.run(origins_session(exe))


CASES = {"usage": case_usage, "flat": case_flat, "statuses": case_statuses, "sample": case_sample,
         "solids": case_solids, "early_stop": case_early_stop, "places": case_places, "catalog": case_catalog,
         "no_world": case_no_world, "start_lines": case_start_lines, "second_stop": case_second_stop,
         "origins": case_origins}


def main():
    name, exe = sys.argv[1], sys.argv[2]
    sample = sys.argv[3] if len(sys.argv) > 3 else ""
    args = json.loads(sys.argv[4]) if len(sys.argv) > 4 else {}
    try:
        CASES[name](exe, sample, args)
    except Failed as e:
        print("failed:", e)
        sys.exit(1)
    print("ok")


if __name__ == "__main__":
    main()
