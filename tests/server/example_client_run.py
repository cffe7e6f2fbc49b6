# Runs the example client (examples/world_client.py) as a user would against
# zembrat-world-server serving the sample world, so the example cannot rot,
# and checks that its frame checker refuses damaged frames. Prints "ok" and
# exits 0, or prints what went wrong and exits 1.
# Usage: example_client_run.py SERVER SAMPLE_DIR EXAMPLE
import os
import re
import signal
import struct
import subprocess
import sys
import zlib

from server_session import Failed, Server, check


def frame_checks(example):
    """A frame of one deflated section, sealed with the example's hash, reads;
    each kind of damage is refused."""
    sys.path.insert(0, os.path.dirname(example))
    import world_client as w

    payload = zlib.compress(struct.pack("<HH", 65, 0) + bytes(8 * 65 * 65), 6)
    body = struct.pack("<4sHHI", b"HGT ", 1, 2, len(payload)) + payload
    head = struct.pack("<4sHBBiiQ", b"ZMWC", 1, 0, 1, 3, -4, 1)
    frame = head + w.content_hash(head + bytes(16) + body) + body
    got = w.read_frame(frame)
    check((got["level"], got["i"], got["j"], got["seed"]) == (0, 3, -4, 1), "read back %r" % got)
    check([s[0] for s in got["sections"]] == ["HGT "], "sections %r" % got["sections"])
    check(len(w.payload(got["sections"][0])) == 4 + 8 * 65 * 65, "payload size")
    damaged = {
        "a flipped seed byte": frame[:16] + bytes([frame[16] ^ 1]) + frame[17:],
        "a flipped hash byte": frame[:24] + bytes([frame[24] ^ 1]) + frame[25:],
        "a flipped payload byte": frame[:-1] + bytes([frame[-1] ^ 1]),
        "a byte more": frame + b"\0",
        "a byte less": frame[:-1],
        "another version": frame[:4] + b"\x02" + frame[5:],
        "level 2": frame[:6] + b"\x02" + frame[7:],
        "the head alone": frame[:40],
    }
    for what, bad in damaged.items():
        try:
            w.read_frame(bad)
        except w.BadFrame:
            continue
        raise Failed("a frame with %s was taken" % what)


def main():
    exe, sample, example = sys.argv[1], sys.argv[2], sys.argv[3]
    try:
        frame_checks(example)
        with Server(exe, ["--place", "47.43,8.56", "--levels", sample, "--port", "0", "--status", "0"]) as s:
            port = s.session_port(600)
            r = subprocess.run([sys.executable, example, "ws://127.0.0.1:%d/" % port, "--timeout", "600"],
                               capture_output=True, text=True, timeout=900)
            print(r.stdout, end="")
            check(r.returncode == 0, "example exit status %d: %s" % (r.returncode, r.stderr[-2000:]))
            m = re.search(r"^(\d+) chunk frames verified \((\d+) near, (\d+) far\), (\d+) bytes$", r.stdout, re.M)
            check(m, "no verified line")
            total, near, far = int(m.group(1)), int(m.group(2)), int(m.group(3))
            check(near == 64 and far in (0, 144) and total == near + far, "chunks %d = %d + %d" % (total, near, far))
            sections = re.search(r"^sections: (.*)$", r.stdout, re.M)
            check(sections and all(t in sections.group(1) for t in ("HGT 208" if far else "HGT 64", "LINE 64",
                                                                      "BLDG 64", "POWR 64")),
                  "sections line %r" % (sections and sections.group(0)))
            ground = re.search(r"^near ground from ([0-9.]+) to ([0-9.]+) m above sea; (\d+) buildings$",
                               r.stdout, re.M)
            check(ground and 300 < float(ground.group(1)) < float(ground.group(2)) < 700 and int(ground.group(3)) > 0,
                  "ground line %r" % (ground and ground.group(0)))
            s.stop_cleanly(signal.SIGINT, 60)
    except Failed as e:
        print("failed:", e)
        sys.exit(1)
    print("ok")


if __name__ == "__main__":
    main()
