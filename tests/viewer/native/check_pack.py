"""Checks building packs "ZMBB" with the standard library's struct and zlib.

Usage: check_pack.py REVISION FILE...
Prints one line "FILE N V I" per pack (chunks, total vertices, total indices)
and exits 0, or prints the first fault and exits 1.
"""
import math
import struct
import sys
import zlib


def check(path, revision):
    data = open(path, "rb").read()
    if len(data) < 16:
        raise ValueError("shorter than the header")
    magic, version, rev, count = struct.unpack_from("<4sIII", data, 0)
    if magic != b"ZMBB":
        raise ValueError("magic %r" % magic)
    if version != 1:
        raise ValueError("version %d" % version)
    if rev != revision:
        raise ValueError("revision %d, expected %d" % (rev, revision))
    at = 16
    last = None
    total_v = total_i = 0
    for k in range(count):
        if at + 24 > len(data):
            raise ValueError("record %d: head cut short" % k)
        ix, iz, crc, v, i, length = struct.unpack_from("<iiIIII", data, at)
        at += 24
        if last is not None and (ix, iz) <= last:
            raise ValueError("record %d: (%d, %d) not after %r" % (k, ix, iz, last))
        last = (ix, iz)
        stream = data[at:at + length]
        if len(stream) != length:
            raise ValueError("record %d: stream cut short" % k)
        at += length
        payload = zlib.decompress(stream)
        if zlib.crc32(payload) != crc:
            raise ValueError("record %d: crc" % k)
        if len(payload) != v * 40 + i * 4:
            raise ValueError("record %d: payload %d bytes for V %d, I %d" % (k, len(payload), v, i))
        if i % 3:
            raise ValueError("record %d: %d indices" % (k, i))
        if zlib.compress(payload, 1) != stream:
            raise ValueError("record %d: not the level-1 stream of its payload" % k)
        normals = struct.unpack_from("<%df" % (3 * v), payload, 12 * v)
        for n in range(v):
            x, y, z = normals[3 * n:3 * n + 3]
            if not abs(math.sqrt(x * x + y * y + z * z) - 1.0) <= 1e-5:
                raise ValueError("record %d: normal %d (%g, %g, %g) not unit" % (k, n, x, y, z))
        indices = struct.unpack_from("<%dI" % i, payload, 40 * v)
        if indices and max(indices) >= v:
            raise ValueError("record %d: index %d of %d vertices" % (k, max(indices), v))
        total_v += v
        total_i += i
    if at != len(data):
        raise ValueError("%d bytes after the last record" % (len(data) - at))
    return count, total_v, total_i


def main():
    revision = int(sys.argv[1])
    for path in sys.argv[2:]:
        try:
            count, v, i = check(path, revision)
        except (ValueError, zlib.error, struct.error) as e:
            print("%s: %s" % (path, e))
            return 1
        print("%s %d %d %d" % (path, count, v, i))
    return 0


if __name__ == "__main__":
    sys.exit(main())
