#!/usr/bin/python3
"""A scriptable session host for the session client's tests, on
python3-websockets.

It listens on 127.0.0.1 with a port the system chooses and prints
"port N" as its first line. Then it reports, one line each, flushed:
  open N            connection N (counted from 1) was accepted
  text N <json>     a text message arrived on it (the text as a JSON string)
  binary N <hex>    a binary message arrived on it
  closed N          it ended
  done <tag>        the command with "done": tag has run
The test drives it through standard input, one JSON object per line, run
in order on the newest connection:
  {"text": "..."}        send a text message exactly as given
  {"json": {...}}        send compact JSON of the value
  {"binary": "hex"}      send bytes
  {"pose": {"time": t, "entities": [{"id": 1, "pos": [n, e, d],
            "quat": [w, x, y, z], "joints": [...]}]}}
                         send a pose frame built here with struct
  {"drop": true}         close the connection (the client reconnects)
  {"wait_open": k}       wait until connection k has been accepted
Any command may carry "done": tag. End of input ends the program.
"""
import asyncio
import json
import struct
import sys
import threading

import websockets


def pose_frame(spec):
    """The pose frame: "ZMWP", u16 version 1, u16 count, f64 time, then per
    entity u32 id, u16 flags, u16 joint count, 3 x f64 position, 4 x f32
    quaternion w, x, y, z and the f32 joint values (little endian)."""
    entities = spec.get("entities", [])
    out = struct.pack("<4sHHd", b"ZMWP", 1, len(entities), float(spec["time"]))
    for e in entities:
        joints = e.get("joints", [])
        out += struct.pack("<IHH", e["id"], 0, len(joints))
        out += struct.pack("<3d", *e.get("pos", [0.0, 0.0, 0.0]))
        out += struct.pack("<4f", *e.get("quat", [1.0, 0.0, 0.0, 0.0]))
        out += struct.pack("<%df" % len(joints), *joints)
    return out


def say(line):
    sys.stdout.write(line + "\n")
    sys.stdout.flush()


class Host:
    def __init__(self):
        self.count = 0
        self.connections = {}
        self.opened = asyncio.Condition()

    async def serve(self, ws, path=None):
        async with self.opened:
            self.count += 1
            n = self.count
            self.connections[n] = ws
            self.opened.notify_all()
        say("open %d" % n)
        try:
            async for message in ws:
                if isinstance(message, bytes):
                    say("binary %d %s" % (n, message.hex()))
                else:
                    say("text %d %s" % (n, json.dumps(message)))
        except websockets.ConnectionClosed:
            pass
        say("closed %d" % n)

    async def run(self, command):
        if "wait_open" in command:
            async with self.opened:
                await self.opened.wait_for(lambda: self.count >= command["wait_open"])
        ws = self.connections.get(self.count)
        try:
            if ws is None:
                pass
            elif "text" in command:
                await ws.send(command["text"])
            elif "json" in command:
                await ws.send(json.dumps(command["json"], separators=(",", ":")))
            elif "binary" in command:
                await ws.send(bytes.fromhex(command["binary"]))
            elif "pose" in command:
                await ws.send(pose_frame(command["pose"]))
            elif command.get("drop"):
                await ws.close()
        except websockets.ConnectionClosed:
            pass
        if "done" in command:
            say("done %s" % command["done"])


async def main():
    host = Host()
    loop = asyncio.get_running_loop()
    commands = asyncio.Queue()

    def read_input():
        for line in sys.stdin:
            if line.strip():
                loop.call_soon_threadsafe(commands.put_nowait, json.loads(line))
        loop.call_soon_threadsafe(commands.put_nowait, None)

    async with websockets.serve(host.serve, "127.0.0.1", 0, max_size=None) as server:
        say("port %d" % server.sockets[0].getsockname()[1])
        threading.Thread(target=read_input, daemon=True).start()
        while True:
            command = await commands.get()
            if command is None:
                break
            await host.run(command)


if __name__ == "__main__":
    asyncio.run(main())
