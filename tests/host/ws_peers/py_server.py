# A websockets server that our client connects to. Prints the port, then one
# JSON line per upgrade request and per closed connection; echoes messages.
# Usage: py_server.py
import asyncio
import base64
import json
import sys

try:
    import websockets
except ImportError:
    print("python3-websockets is missing: install it with scripts/install-deps.sh", file=sys.stderr)
    sys.exit(3)


def report(obj):
    print(json.dumps(obj), flush=True)


async def process_request(path, headers):
    key = headers.get("Sec-WebSocket-Key", "")
    try:
        raw = base64.b64decode(key, validate=True)
    except Exception:
        raw = b""
    report({"path": path, "host": headers.get("Host"), "key": key, "key_bytes": len(raw),
            "version": headers.get("Sec-WebSocket-Version")})
    return None


def closed(ws):
    # protocol_error: this server refused a frame (and sent close code 1002).
    sent = ws.close_sent.code if ws.close_sent is not None else None
    report({"closed": ws.close_code, "protocol_error": sent == 1002})


async def handler(ws, path=None):
    try:
        async for message in ws:
            await ws.send(message)
    except websockets.ConnectionClosed:
        pass
    closed(ws)


async def main():
    async with websockets.serve(handler, "127.0.0.1", 0, process_request=process_request,
                                max_size=None, ping_interval=None, compression=None) as server:
        port = next(iter(server.sockets)).getsockname()[1]
        report({"port": port})
        await asyncio.Future()


asyncio.run(main())
