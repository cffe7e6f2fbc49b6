# A websockets client run against our server, which echoes every message.
# Prints one JSON object with what it saw. Usage: py_client.py PORT
import asyncio
import json
import sys

try:
    import websockets
except ImportError:
    print("python3-websockets is missing: install it with scripts/install-deps.sh", file=sys.stderr)
    sys.exit(3)


async def main(port):
    uri = "ws://127.0.0.1:%d/session" % port
    out = {}
    a = await websockets.connect(uri, max_size=None, ping_interval=None)
    b = await websockets.connect(uri, max_size=None, ping_interval=None)

    text = "h\u00e9llo, w\u00f6rld"
    await a.send(text)
    out["text"] = (await a.recv()) == text

    blob = bytes(range(256)) * 64
    await a.send(blob)
    got = await a.recv()
    out["binary"] = isinstance(got, bytes) and got == blob

    await a.send(["frag", "ment", "ed"])
    out["fragments"] = (await a.recv()) == "fragmented"
    await a.send([b"\x00\x01", b"\x02"])
    got = await a.recv()
    out["binary_fragments"] = isinstance(got, bytes) and got == b"\x00\x01\x02"

    # The pong waiter resolves only for a pong with this very payload.
    waiter = await a.ping(b"0123456789")
    await asyncio.wait_for(waiter, 5)
    out["pong"] = True

    big = bytes([7]) * (4 * 1024 * 1024)
    await a.send(big)
    out["big"] = (await a.recv()) == big

    try:
        await a.send(big + b"!")
        await asyncio.wait_for(a.recv(), 10)
        out["oversize_code"] = 0
    except websockets.ConnectionClosed:
        out["oversize_code"] = a.close_code
    out["oversize_close_frame"] = a.close_rcvd is not None

    await b.send("still here")
    out["other_goes_on"] = (await b.recv()) == "still here"
    await b.close()
    # An empty close frame from the server carries no status: 1005.
    out["close_code"] = b.close_code
    out["close_frame"] = b.close_rcvd is not None
    print(json.dumps(out), flush=True)


asyncio.run(main(int(sys.argv[1])))
