# Raw-socket cases against our server (which echoes every message unless the
# test says otherwise). Frames and requests are built here, byte by byte.
# Prints one JSON object. Usage: raw_client.py CASE PORT [ARGS...]
import base64
import hashlib
import json
import socket
import struct
import sys
import time

GUID = b"258EAFA5-E914-47DA-95CA-C5AB0DC85B11"
KEY = "dGhlIHNhbXBsZSBub25jZQ=="
MASK = b"\x11\x22\x33\x44"


def accept_of(key):
    return base64.b64encode(hashlib.sha1(key.encode() + GUID).digest()).decode()


def connect(port):
    s = socket.create_connection(("127.0.0.1", port))
    s.settimeout(10)
    return s


def request(port, key=KEY, first="GET / HTTP/1.1", extra=()):
    lines = [first, "Host: 127.0.0.1:%d" % port, "Upgrade: websocket", "Connection: Upgrade"]
    if key is not None:
        lines.append("Sec-WebSocket-Key: " + key)
    lines.append("Sec-WebSocket-Version: 13")
    lines.extend(extra)
    return ("\r\n".join(lines) + "\r\n\r\n").encode()


def masked(payload, key):
    if key == b"\0\0\0\0":
        return payload
    n = len(payload)
    k = (key * (n // 4 + 1))[:n]
    return (int.from_bytes(payload, "little") ^ int.from_bytes(k, "little")).to_bytes(n, "little")


def frame(op, payload=b"", fin=True, mask=True, key=MASK):
    b0 = (0x80 if fin else 0) | op
    n = len(payload)
    m = 0x80 if mask else 0
    if n <= 125:
        head = struct.pack("!BB", b0, m | n)
    elif n <= 65535:
        head = struct.pack("!BBH", b0, m | 126, n)
    else:
        head = struct.pack("!BBQ", b0, m | 127, n)
    if not mask:
        return head + payload
    return head + key + masked(payload, key)


class Reader:
    def __init__(self, s):
        self.s = s
        self.buf = b""

    def fill(self, n):
        while len(self.buf) < n:
            chunk = self.s.recv(1 << 20)
            if not chunk:
                raise EOFError
            self.buf += chunk

    def head(self):
        while b"\r\n\r\n" not in self.buf:
            chunk = self.s.recv(65536)
            if not chunk:
                raise EOFError
            self.buf += chunk
        head, self.buf = self.buf.split(b"\r\n\r\n", 1)
        return head.decode("latin-1")

    def frame(self):
        self.fill(2)
        b0, b1 = self.buf[0], self.buf[1]
        n = b1 & 0x7F
        hl = 2
        if n == 126:
            self.fill(4)
            n = struct.unpack("!H", self.buf[2:4])[0]
            hl = 4
        elif n == 127:
            self.fill(10)
            n = struct.unpack("!Q", self.buf[2:10])[0]
            hl = 10
        if b1 & 0x80:
            hl += 4
        self.fill(hl + n)
        payload = self.buf[hl:hl + n]
        self.buf = self.buf[hl + n:]
        return {"fin": bool(b0 & 0x80), "rsv": b0 & 0x70, "op": b0 & 0x0F, "masked": bool(b1 & 0x80),
                "header": hl, "payload": payload}

    def end(self, timeout=5):
        """How the stream ends: 'eof', 'reset' or 'open', and any bytes seen."""
        self.s.settimeout(timeout)
        data = self.buf
        self.buf = b""
        try:
            while True:
                chunk = self.s.recv(65536)
                if not chunk:
                    return "eof", data
                data += chunk
        except socket.timeout:
            return "open", data
        except ConnectionResetError:
            return "reset", data

    def quiet(self, seconds):
        """True when nothing arrives and the connection stays open for that long."""
        self.s.settimeout(seconds)
        try:
            chunk = self.s.recv(65536)
        except socket.timeout:
            return True
        finally:
            self.s.settimeout(10)
        self.buf += chunk
        return False


def upgraded(port, key=KEY):
    s = connect(port)
    s.sendall(request(port, key))
    r = Reader(s)
    head = r.head()
    assert head.startswith("HTTP/1.1 101"), head
    assert accept_of(key) in head, head
    return s, r


def status(head):
    return head.split("\r\n", 1)[0]


def case_split(port, args):
    s = connect(port)
    r = Reader(s)
    req = request(port)
    cuts = [0, 10, len(req) - 3, len(req)]
    early = False
    for a, b in zip(cuts, cuts[1:]):
        s.sendall(req[a:b])
        if b < len(req) and not r.quiet(0.3):
            early = True
    head = r.head()
    return {"early": early, "status": status(head), "accept_ok": ("Sec-WebSocket-Accept: " + accept_of(KEY)) in head}


def padded_request(port, total):
    start = request(port)[:-2]  # up to the CR LF of the last header line
    pad = b"X-Pad: " + b"a" * (total - len(start) - 7)
    return start + pad


def case_wait16383(port, args):
    s = connect(port)
    r = Reader(s)
    s.sendall(padded_request(port, 16383))
    waited = r.quiet(0.5)
    s.sendall(b"\r\n\r\n")
    head = r.head()
    return {"waited": waited, "status": status(head)}


def case_drop16384(port, args):
    s = connect(port)
    r = Reader(s)
    s.sendall(padded_request(port, 16384))
    end, data = r.end()
    return {"end": end, "data": data.hex()}


def case_bad(port, args):
    kind = args[0]
    s = connect(port)
    if kind == "lower":
        req = request(port, first="get / HTTP/1.1")
    elif kind == "nokey":
        req = request(port, key=None)
    else:
        req = request(port, key="")
    s.sendall(req)
    end, data = Reader(s).end()
    return {"end": end, "response": data.decode("latin-1")}


def case_caps(port, args):
    s = connect(port)
    req = request(port, key=None, extra=["SEC-WEBSOCKET-KEY:   " + KEY + "   "])
    s.sendall(req)
    head = Reader(s).head()
    return {"status": status(head), "accept_ok": ("Sec-WebSocket-Accept: " + accept_of(KEY) + "\r\n") in head + "\r\n"}


def case_early_frames(port, args):
    s = connect(port)
    s.sendall(request(port) + frame(1, b"early") + frame(2, b"\x01\x02"))
    r = Reader(s)
    head = r.head()
    a = r.frame()
    b = r.frame()
    return {"status": status(head), "echo": [[a["op"], a["payload"].hex()], [b["op"], b["payload"].hex()]]}


def case_unmasked(port, args):
    s, r = upgraded(port)
    s.sendall(frame(1, b"plain", mask=False))
    end, data = r.end()
    return {"end": end, "data": data.hex()}


def case_two_fragments(port, args):
    s, r = upgraded(port)
    part = b"f" * (3 * 1024 * 1024)
    s.sendall(frame(1, part, fin=False))
    s.sendall(frame(9, b"alive"))
    pong = r.frame()
    s.sendall(frame(0, part, fin=True))
    end, data = r.end()
    return {"pong": [pong["op"], pong["payload"].decode()], "end": end, "data": data.hex()}


def case_kinds(port, args):
    s, r = upgraded(port)
    s.sendall(frame(1, b"abc", fin=False) + frame(2, b"xyz") + frame(0, b"cont"))
    got = [r.frame(), r.frame()]
    s2, r2 = upgraded(port)
    s2.sendall(frame(0, b"first"))
    got.append(r2.frame())
    return {"echo": [[f["op"], f["payload"].decode()] for f in got]}


def case_ping_close(port, args):
    s, r = upgraded(port)
    s.sendall(frame(9, b"0123456789"))
    r.fill(12)
    pong = r.buf[:12]
    r.buf = r.buf[12:]
    s.sendall(frame(8, struct.pack("!H", 1000)))
    end, data = r.end()
    return {"pong": pong.hex(), "end": end, "after_close": data.hex()}


def case_sizes(port, args):
    s, r = upgraded(port)
    out = []
    for n in (0, 125, 126, 65535, 65536):
        payload = bytes(i * 7 & 255 for i in range(n))
        s.sendall(frame(2, payload))
        f = r.frame()
        out.append({"size": n, "header": f["header"], "ok": f["payload"] == payload and f["op"] == 2,
                    "fin": f["fin"], "rsv": f["rsv"], "masked": f["masked"]})
    return {"frames": out}


def case_request(port, args):
    s = connect(port)
    lines = ["GET / HTTP/1.1", "Upgrade: websocket", "Connection: Upgrade", "Sec-WebSocket-Key: " + KEY,
             "Sec-WebSocket-Version: 13"]
    lines.extend(a.replace("{port}", str(port)) for a in args)
    s.sendall(("\r\n".join(lines) + "\r\n\r\n").encode())
    return {"status": status(Reader(s).head())}


def case_flood(port, args):
    s, r = upgraded(port)
    count = 16
    one = frame(2, bytes([5]) * (4 * 1024 * 1024), key=b"\0\0\0\0")
    s.sendall(one * count + frame(1, b"done"))
    end, data = r.end(timeout=20)
    return {"sent": count, "end": end}


def main():
    case, port = sys.argv[1], int(sys.argv[2])
    result = globals()["case_" + case](port, sys.argv[3:])
    print(json.dumps(result), flush=True)


main()
