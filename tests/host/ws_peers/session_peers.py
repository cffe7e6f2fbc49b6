# Participants of a hosted session under faults, run against our host server.
# Each case prints one JSON object with what it saw.
# Usage: session_peers.py CASE PORT
#   relay        two clients exchange pose frames while a third sends half a
#                frame and disconnects
#   slow_reader  one client stops reading while another spawns entities with
#                large descriptions and a third (the pinger case, in a process
#                of its own) keeps pinging
#   bad_input    text that is not JSON, and a frame above the message limit
import asyncio
import base64
import json
import os
import socket
import struct
import sys
import time

try:
    import websockets
except ImportError:
    print("python3-websockets is missing: install it with scripts/install-deps.sh", file=sys.stderr)
    sys.exit(3)


def hello(name):
    return json.dumps({"type": "hello", "protocol": "zembrat/world", "version": 2, "name": name})


def pose_frame(entity_id, t, north):
    head = struct.pack("<4sHHd", b"ZMWP", 1, 1, t)
    return head + struct.pack("<IHH3d4f", entity_id, 0, 0, north, 0.0, -2.0, 1.0, 0.0, 0.0, 0.0)


async def connect(port):
    return await websockets.connect("ws://127.0.0.1:%d/" % port, max_size=None, ping_interval=None,
                                    max_queue=None, compression=None)


async def recv_type(ws, kind, timeout=5.0):
    end = time.monotonic() + timeout
    while True:
        m = await asyncio.wait_for(ws.recv(), max(0.01, end - time.monotonic()))
        if isinstance(m, str):
            j = json.loads(m)
            if j.get("type") == kind:
                return j


async def join(port, name):
    ws = await connect(port)
    await ws.send(hello(name))
    welcome = await recv_type(ws, "welcome")
    return ws, welcome["participant"]


async def spawn(ws, name, extra=None, rid=1):
    item = {"name": name}
    item.update(extra or {})
    await ws.send(json.dumps({"type": "spawn", "id": rid, "entities": [item]}))
    while True:
        j = await recv_type(ws, "result")
        if j.get("re") == rid:
            return j["entity_ids"][0]


def raw_upgrade(port, rcvbuf=None):
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    if rcvbuf:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
    s.connect(("127.0.0.1", port))
    key = base64.b64encode(os.urandom(16)).decode()
    s.sendall(("GET / HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
               "Sec-WebSocket-Key: %s\r\nSec-WebSocket-Version: 13\r\n\r\n" % (port, key)).encode())
    head = b""
    while b"\r\n\r\n" not in head:
        head += s.recv(1)
    return s


def masked(opcode, payload):
    mask = os.urandom(4)
    n = len(payload)
    if n < 126:
        head = struct.pack("!BB", 0x80 | opcode, 0x80 | n)
    elif n < 65536:
        head = struct.pack("!BBH", 0x80 | opcode, 0xFE, n)
    else:
        head = struct.pack("!BBQ", 0x80 | opcode, 0xFF, n)
    return head + mask + bytes(b ^ mask[i % 4] for i, b in enumerate(payload))


async def relay(port):
    a, na = await join(port, "a")
    b, nb = await join(port, "b")
    ea = await spawn(a, "a-plane")
    eb = await spawn(b, "b-plane")
    got = {"a": [0, 0], "b": [0, 0]}  # frames of the other's entity before and after the half frame
    phase = [0]
    out = {"numbers": [na, nb]}

    async def reader(ws, who, other_entity):
        try:
            while True:
                m = await ws.recv()
                if isinstance(m, bytes) and len(m) >= 20 and struct.unpack_from("<I", m, 16)[0] == other_entity:
                    got[who][phase[0]] += 1
        except websockets.ConnectionClosed:
            pass

    async def writer(ws, entity):
        t = 0.0
        while phase[0] < 2:
            await ws.send(pose_frame(entity, t, t))
            t += 0.02
            await asyncio.sleep(0.02)

    tasks = [asyncio.ensure_future(x) for x in (reader(a, "a", eb), reader(b, "b", ea), writer(a, ea), writer(b, eb))]
    await asyncio.sleep(1.0)
    # The third participant: hello, then half of a text frame, then gone.
    raw = raw_upgrade(port)
    raw.sendall(masked(1, hello("half").encode()))
    await asyncio.sleep(0.3)
    frame = masked(1, json.dumps({"type": "ping", "id": 1, "pad": "x" * 200}).encode())
    raw.sendall(frame[: len(frame) // 2])
    await asyncio.sleep(0.1)
    raw.close()
    phase[0] = 1
    await asyncio.sleep(1.5)
    phase[0] = 2
    await asyncio.sleep(0.1)
    for t in tasks:
        t.cancel()
    out["a_before"], out["a_after"] = got["a"]
    out["b_before"], out["b_after"] = got["b"]
    await a.close()
    await b.close()
    print(json.dumps(out), flush=True)


async def pinger(port):
    # Its own process, so that the spawner's work never delays its pings:
    # pings every 10 ms until its standard input closes, then prints the
    # round trips.
    ws, _ = await join(port, "pinger")
    print("ready", flush=True)
    loop = asyncio.get_event_loop()
    stdin_closed = loop.run_in_executor(None, sys.stdin.read)
    rtts = []
    i = 0
    while not stdin_closed.done():
        i += 1
        t0 = time.monotonic()
        await ws.send(json.dumps({"type": "ping", "id": i}))
        while True:
            m = await asyncio.wait_for(ws.recv(), 10)
            # The large announcements are not worth parsing.
            if isinstance(m, str) and len(m) < 1000 and json.loads(m).get("re") == i:
                break
        rtts.append(time.monotonic() - t0)
        await asyncio.sleep(0.01)
    await ws.close()
    rtts.sort()
    print(json.dumps({"pings": len(rtts), "max_rtt_ms": rtts[-1] * 1000.0 if rtts else 1e9,
                      "p50_rtt_ms": rtts[len(rtts) // 2] * 1000.0 if rtts else 1e9}), flush=True)


async def slow_reader(port):
    # The slow one reads nothing after its upgrade, through a small buffer.
    slow = raw_upgrade(port, rcvbuf=65536)
    slow.sendall(masked(1, hello("slow").encode()))
    await asyncio.sleep(0.2)
    spawner, _ = await join(port, "spawner")
    pings = await asyncio.create_subprocess_exec(sys.executable, os.path.abspath(__file__), "pinger", str(port),
                                                 stdin=asyncio.subprocess.PIPE, stdout=asyncio.subprocess.PIPE)
    if (await pings.stdout.readline()).strip() != b"ready":
        sys.exit("the pinger did not join")

    # Each spawn waits for its result, as a client that wants its ids does:
    # the pings then measure the host's turns, not a backlog of our own.
    label = "L" * (32 * 1024)
    spawned = 0
    for k in range(int(sys.argv[3]) if len(sys.argv) > 3 else 800):
        await spawn(spawner, "big%d" % k, {"label": label}, rid=k + 1)
        spawned += 1
    await asyncio.sleep(0.5)
    pings.stdin.close()
    out = json.loads((await asyncio.wait_for(pings.stdout.readline(), 20)).decode())
    await pings.wait()
    slow_gone = False
    try:
        slow.setblocking(False)
        while True:
            d = slow.recv(1 << 20)
            if not d:
                slow_gone = True
                break
    except BlockingIOError:
        pass
    except OSError:
        slow_gone = True
    out.update({"spawned": spawned, "slow_gone": slow_gone})
    print(json.dumps(out), flush=True)
    await spawner.close()


async def bad_input(port):
    out = {}
    a, _ = await join(port, "a")
    other, _ = await join(port, "other")
    await a.send("this is { not json")
    err = await recv_type(a, "error")
    out["code"] = err.get("code")
    out["message"] = err.get("message")
    out["re"] = "re" in err
    await a.send(json.dumps({"type": "ping", "id": 2}))
    out["a_stays"] = (await recv_type(a, "pong")).get("re") == 2

    big, _ = await join(port, "big")
    try:
        await big.send("x" * 4194305)
        await asyncio.wait_for(big.recv(), 10)
        out["big_code"] = 0
    except websockets.ConnectionClosed:
        out["big_code"] = big.close_code
    for name, ws in (("a", a), ("other", other)):
        await ws.send(json.dumps({"type": "ping", "id": 3}))
        out[name + "_served"] = (await recv_type(ws, "pong")).get("re") == 3
    await a.close()
    await other.close()
    print(json.dumps(out), flush=True)


CASES = {"relay": relay, "slow_reader": slow_reader, "pinger": pinger, "bad_input": bad_input}

if __name__ == "__main__":
    asyncio.get_event_loop().run_until_complete(CASES[sys.argv[1]](int(sys.argv[2])))
