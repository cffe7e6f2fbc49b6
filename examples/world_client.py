#!/usr/bin/env python3
"""A small client of the zembrat-world session protocol (docs/protocol.md).

It joins a running zembrat-world-server, asks for the world around the
session's spawn point, fetches every chunk of the region's chunk index, checks
each chunk frame (its layout, its place in the index, its size and its content
hash) and prints a summary. Exit status 0 when every chunk arrived and checked,
1 otherwise.

    bash scripts/serve.sh                  # in one terminal
    python3 examples/world_client.py       # in another

Usage: world_client.py [URL] [--timeout SECONDS]
    URL defaults to ws://127.0.0.1:9110/, the server's default address.

Needs only Python 3 and Debian's python3-websockets.
"""
import argparse
import asyncio
import json
import struct
import sys
import time
import zlib

try:
    import websockets
except ImportError:
    print("python3-websockets is missing: apt-get install python3-websockets", file=sys.stderr)
    sys.exit(3)

# ---- The content hash that names every chunk ----------------------------

MASK = (1 << 64) - 1


def _mix(z):
    z = ((z ^ (z >> 30)) * 0xBF58476D1CE4E5B9) & MASK
    z = ((z ^ (z >> 27)) * 0x94D049BB133111EB) & MASK
    return z ^ (z >> 31)


def content_hash(data):
    """The 128-bit content hash: two 64-bit lanes over the bytes, finished
    with the splitmix64 mixer, each lane stored most significant byte first."""
    prime = 0x100000001B3
    n = len(data)
    a = 0xCBF29CE484222325
    b = n ^ 0x84222325CBF29CE4
    for c in data:
        a = ((a ^ c) * prime) & MASK
        b = (((c ^ 0x5C) ^ b) * prime) & MASK
        b = ((b << 5) | (b >> 59)) & MASK
    h1 = _mix(n ^ a)
    h2 = _mix((b + h1) & MASK)
    return h1.to_bytes(8, "big") + h2.to_bytes(8, "big")


# ---- Chunk frames --------------------------------------------------------

HEAD = struct.Struct("<4sHBBiiQ16s")  # 40 bytes
SECTION = struct.Struct("<4sHHI")     # 12 bytes in front of each payload


class BadFrame(Exception):
    pass


def read_frame(frame):
    """The head and sections of a chunk frame, checked as the host's own
    reader checks them; raises BadFrame."""
    if len(frame) < HEAD.size:
        raise BadFrame("shorter than the 40-byte head")
    magic, version, level, count, i, j, seed, stored = HEAD.unpack_from(frame, 0)
    if magic != b"ZMWC" or version != 1:
        raise BadFrame("not a version 1 chunk frame")
    if level > 1:
        raise BadFrame("level %d" % level)
    sections = []
    at = HEAD.size
    for _ in range(count):
        if len(frame) - at < SECTION.size:
            raise BadFrame("section head cut short")
        tag, flags, fmt, length = SECTION.unpack_from(frame, at)
        at += SECTION.size
        if flags > 1 or len(frame) - at < length:
            raise BadFrame("section %r damaged" % tag)
        sections.append((tag.decode("latin-1"), flags, fmt, frame[at:at + length]))
        at += length
    if at != len(frame):
        raise BadFrame("%d bytes after the last section" % (len(frame) - at))
    # The hash covers the whole frame with its own 16 bytes zeroed.
    if content_hash(frame[:24] + bytes(16) + frame[40:]) != stored:
        raise BadFrame("content hash does not match")
    return {"level": level, "i": i, "j": j, "seed": seed, "hash": stored.hex(), "sections": sections}


def payload(section):
    """A section's payload as stored: flag bit 0 means zlib-deflated."""
    _tag, flags, _fmt, data = section
    return zlib.decompress(data) if flags & 1 else data


# ---- The session ---------------------------------------------------------

class Session:
    def __init__(self, ws, timeout):
        self.ws = ws
        self.deadline = time.monotonic() + timeout
        self.index = None     # the latest "chunks" message
        self.frames = {}      # hash text -> checked frame
        self.asked = set()    # hash texts asked for
        self.next_id = 100

    async def receive(self):
        left = self.deadline - time.monotonic()
        if left <= 0:
            raise TimeoutError("time is up")
        return await asyncio.wait_for(self.ws.recv(), left)

    async def request(self, message):
        """Sends a request with an id and waits for its reply, taking in
        whatever else arrives meanwhile."""
        rid = message["id"]
        await self.ws.send(json.dumps(message))
        while True:
            reply = await self.take(await self.receive())
            if reply is not None and reply.get("re") == rid:
                if reply["type"] == "error":
                    raise RuntimeError("%s: %s (%s)" % (message["type"], reply["message"], reply["code"]))
                return reply

    async def take(self, raw):
        """Handles one incoming message; answers it when it is a JSON text."""
        if isinstance(raw, bytes):
            if raw[:4] == b"ZMWC":
                frame = read_frame(raw)
                self.frames[frame["hash"]] = (frame, len(raw))
            # Pose frames ("ZMWP") of other participants are not needed here.
            return None
        message = json.loads(raw)
        if message.get("type") == "chunks":
            # A newer revision (the far ground joined, a rebuilt region)
            # replaces the index; its new chunks are asked for in turn.
            self.index = message
        elif message.get("type") == "error" and "re" not in message:
            raise RuntimeError("host error: %s (%s)" % (message["message"], message["code"]))
        return message

    def outstanding(self):
        return [c["hash"] for c in self.index["chunks"] if c["hash"] not in self.frames]

    async def fetch_all(self):
        while True:
            wanted = [h for h in self.outstanding() if h not in self.asked]
            for k in range(0, len(wanted), 256):  # at most 256 hashes per "want"
                batch = wanted[k:k + 256]
                self.asked.update(batch)
                self.next_id += 1
                reply = await self.request({"type": "want", "id": self.next_id, "hashes": batch})
                if reply["missing"]:
                    raise RuntimeError("the host no longer holds %d of the chunks" % reply["missing"])
            if not self.outstanding():
                return
            await self.take(await self.receive())


async def fetch_world(url, timeout):
    """Joins, fetches the region at the spawn point and returns the welcome,
    the chunk index and the checked frames."""
    # No Origin header (a browser's page would be refused), no compression
    # (the server offers none); frames up to the server's 16 MiB output cap.
    async with websockets.connect(url, max_size=1 << 24, compression=None) as ws:
        s = Session(ws, timeout)
        welcome = await s.request({"type": "hello", "id": 1, "protocol": "zembrat/world", "version": 2,
                                   "name": "example", "roles": ["viewer"]})
        spawn = welcome["session"]["spawn"]
        await s.request({"type": "interest", "id": 2, "pos": [spawn["n"], spawn["e"], 0.0], "radius": 4000.0})
        while s.index is None:
            await s.take(await s.receive())
        await s.fetch_all()
        await ws.send(json.dumps({"type": "bye"}))
        return welcome, s.index, s.frames


def check_against_index(index, frames, seed):
    """Every index entry has its frame, at its key and of its size."""
    for item in index["chunks"]:
        frame, size = frames[item["hash"]]
        level, i, j = item["key"]
        if (frame["level"], frame["i"], frame["j"]) != (level, i, j):
            raise BadFrame("chunk %s sits at %r, the index says %r" %
                           (item["hash"], (frame["level"], frame["i"], frame["j"]), item["key"]))
        if size != item["bytes"]:
            raise BadFrame("chunk %s has %d bytes, the index says %d" % (item["hash"], size, item["bytes"]))
        if frame["seed"] != seed:
            raise BadFrame("chunk %s has world seed %d, the session %d" % (item["hash"], frame["seed"], seed))


def summary(welcome, index, frames):
    session = welcome["session"]
    origin = session["origin"]
    region = index["region"]
    lines = ["session %s: participant %d, origin %.6f, %.6f at %.1f m, seed %d" %
             (session["id"], welcome["participant"], origin["lat"], origin["lon"], origin["alt"],
              session["world_seed"]),
             "region %d: %d x %d near chunks from (%d, %d), centre n %.0f e %.0f" %
             (region["rev"], region["count"], region["count"], region["i0"], region["j0"], region["n"], region["e"])]
    if "far" in index:
        far = index["far"]
        lines.append("far ground: %d x %d far chunks from (%d, %d)" % (far["count"], far["count"], far["i0"], far["j0"]))
    levels = [0, 0]
    total = 0
    tags = {}
    buildings = 0
    lowest, highest = None, None
    for item in index["chunks"]:
        frame, size = frames[item["hash"]]
        levels[frame["level"]] += 1
        total += size
        for section in frame["sections"]:
            data = payload(section)
            count, unpacked = tags.get(section[0], (0, 0))
            tags[section[0]] = (count + 1, unpacked + len(data))
            if frame["level"] == 0 and section[0] == "BLDG":
                buildings += struct.unpack_from("<I", data, 0)[0]  # each building in exactly one chunk
            if frame["level"] == 0 and section[0] == "HGT ":
                nodes = struct.unpack_from("<H", data, 0)[0]
                downs = struct.unpack_from("<%dd" % (nodes * nodes), data, 4)
                lo, hi = origin["alt"] - max(downs), origin["alt"] - min(downs)
                lowest = lo if lowest is None else min(lowest, lo)
                highest = hi if highest is None else max(highest, hi)
    lines.append("%d chunk frames verified (%d near, %d far), %d bytes" % (len(index["chunks"]), levels[0], levels[1],
                                                                          total))
    lines.append("sections: " + ", ".join("%s %d (%d bytes unpacked)" % (t.strip(), n, b)
                                           for t, (n, b) in sorted(tags.items())))
    if lowest is not None:
        lines.append("near ground from %.1f to %.1f m above sea; %d buildings" % (lowest, highest, buildings))
    return lines


def main():
    parser = argparse.ArgumentParser(description="Fetch and check the world of a zembrat-world session.")
    parser.add_argument("url", nargs="?", default="ws://127.0.0.1:9110/")
    parser.add_argument("--timeout", type=float, default=300.0, help="seconds for the whole fetch (default 300)")
    args = parser.parse_args()
    try:
        welcome, index, frames = asyncio.run(fetch_world(args.url, args.timeout))
        check_against_index(index, frames, welcome["session"]["world_seed"])
    except (OSError, RuntimeError, TimeoutError, ValueError, KeyError, BadFrame, websockets.WebSocketException,
            zlib.error) as e:
        print("world_client: %s" % (e or type(e).__name__), file=sys.stderr)
        return 1
    for line in summary(welcome, index, frames):
        print(line)
    return 0


if __name__ == "__main__":
    sys.exit(main())
