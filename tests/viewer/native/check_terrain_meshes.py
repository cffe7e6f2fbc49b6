"""Checks every terrain chunk mesh of one call with numpy, independently of
the C++ code: the chunk layout and mesh order, each vertex against the grid
point it stands on (position and normal recomputed here from the heights),
projected area, coverage of a fine sub-grid (exactly once), clockwise winding
seen from above, and byte-identical shared borders between neighbouring
chunks of every pair of levels of detail.

Input file (little-endian): u32 size, u32 chunk, f64 n0, e0, step, u32 L,
L x (u32 stride, f32 begin, f32 end), size*size f32 down, u32 M, then per
mesh f32 pos[3], begin, end, u32 V, u32 I, V*3 f32 verts, V*3 f32 normals,
I i32 indices."""
import struct
import sys

import numpy as np


def fail(msg):
    print("FAIL:", msg)
    sys.exit(1)


def main():
    data = open(sys.argv[1], "rb").read()
    off = 0

    def take(fmt):
        nonlocal off
        v = struct.unpack_from("<" + fmt, data, off)
        off += struct.calcsize("<" + fmt)
        return v

    def arr(dtype, count):
        nonlocal off
        a = np.frombuffer(data, dtype=dtype, count=count, offset=off)
        off += a.nbytes
        return a

    size, chunk = take("II")
    n0, e0, step = take("ddd")
    (nl,) = take("I")
    lods = [take("Iff") for _ in range(nl)]
    down = arr("<f4", size * size).reshape(size, size)
    (count,) = take("I")
    meshes = []
    for _ in range(count):
        pos = np.array(take("3f"), dtype=np.float32)
        begin, end = take("ff")
        nv, ni = take("II")
        verts = arr("<f4", nv * 3).reshape(nv, 3)
        normals = arr("<f4", nv * 3).reshape(nv, 3)
        idx = arr("<i4", ni).reshape(-1, 3)
        meshes.append((pos, begin, end, verts, normals, idx))
    if off != len(data):
        fail("trailing bytes")

    # The grid's own positions and normals: height differences in f32, the rest in f64.
    h = (size - 1) * 0.5 * step
    j = np.arange(size)
    gx_pos = (e0 - h + j * step).astype(np.float32)
    gz_pos = (-(n0 - h + j * step)).astype(np.float32)
    jm = np.maximum(j - 1, 0)
    jp = np.minimum(j + 1, size - 1)
    dx = (down[:, jm] - down[:, jp]).astype(np.float64)  # f32 differences
    dz = (down[jm, :] - down[jp, :]).astype(np.float64)
    gx = dx / ((jp - jm)[None, :] * step)
    gz = dz / ((jp - jm)[:, None] * step)
    L = np.sqrt(gx * gx + 1.0 + gz * gz)
    ref_normal = np.stack([-gx / L, 1.0 / L, gz / L], axis=-1).astype(np.float32)

    # Chunk layout in mesh order: chunk rows south to north, columns west to east, levels inside.
    starts = list(range(0, size - 1, chunk))
    spans = [(s, min(chunk, size - 1 - s)) for s in starts]
    if count != len(spans) ** 2 * nl:
        fail("mesh count %d" % count)
    world = {}  # (chunk row, chunk col, level) -> (world verts f32, normals)
    rng_x = 0.2718281828
    rng_z = 0.6931471806
    for mi, (pos, begin, end, verts, normals, idx) in enumerate(meshes):
        ci, rest = divmod(mi, len(spans) * nl)
        cj, li = divmod(rest, nl)
        row0, rows = spans[ci]
        col0, cols = spans[cj]
        stride, lb, le = lods[li]
        if (begin, end) != (np.float32(lb), np.float32(le)):
            fail("mesh %d: begin/end" % mi)
        centre_j, centre_k = row0 + rows // 2, col0 + cols // 2
        if not (pos[0] == gx_pos[centre_k] and pos[1] == 0 and pos[2] == gz_pos[centre_j]):
            fail("mesh %d: pos %s" % (mi, pos))
        wv = verts.copy()
        wv[:, 0] = (verts[:, 0] + pos[0]).astype(np.float32)
        wv[:, 2] = (verts[:, 2] + pos[2]).astype(np.float32)
        # Each vertex stands on a grid point of the chunk with its height and normal.
        kk = np.rint((wv[:, 0].astype(np.float64) - (e0 - h)) / step).astype(int)
        jj = np.rint((-wv[:, 2].astype(np.float64) - (n0 - h)) / step).astype(int)
        if kk.min() < col0 or kk.max() > col0 + cols or jj.min() < row0 or jj.max() > row0 + rows:
            fail("mesh %d: vertex outside its chunk" % mi)
        if not (np.array_equal(wv[:, 0], gx_pos[kk]) and np.array_equal(wv[:, 2], gz_pos[jj])):
            fail("mesh %d: vertex off the grid" % mi)
        if not np.array_equal(wv[:, 1], -down[jj, kk]):
            fail("mesh %d: heights" % mi)
        if normals.tobytes() != ref_normal[jj, kk].tobytes():
            fail("mesh %d: normals differ from the grid's" % mi)
        if len(set(zip(jj.tolist(), kk.tolist()))) != len(jj):
            fail("mesh %d: repeated vertex" % mi)
        # Every border point of the chunk is a vertex.
        border = sum(1 for a, b in zip(jj, kk) if a in (row0, row0 + rows) or b in (col0, col0 + cols))
        if border != 2 * (rows + cols):
            fail("mesh %d: %d border vertices" % (mi, border))
        if idx.size == 0 or idx.min() < 0 or idx.max() >= len(verts):
            fail("mesh %d: indices" % mi)
        # Winding and area, in the horizontal plane (x east, z south).
        p = verts[idx][:, :, [0, 2]].astype(np.float64)
        cross = (p[:, 1, 1] - p[:, 0, 1]) * (p[:, 2, 0] - p[:, 0, 0]) - (p[:, 2, 1] - p[:, 0, 1]) * (
            p[:, 1, 0] - p[:, 0, 0])
        if not np.all(cross < 0):
            fail("mesh %d: a triangle not clockwise from above (or flat)" % mi)
        area = np.sum(-cross) / 2
        if abs(area - rows * cols * step * step) > 1e-6 * rows * cols * step * step:
            fail("mesh %d: area %g for %dx%d cells" % (mi, area, rows, cols))
        # Two sample points in every cell each way, off every edge a triangle can have.
        sx = (e0 - h + (col0 + np.add.outer(np.arange(cols), [rng_x, rng_x + 0.5]).ravel()) * step) - pos[0]
        sz = -(n0 - h + (row0 + np.add.outer(np.arange(rows), [rng_z, rng_z - 0.5 + 0.03]).ravel()) * step) - pos[2]
        X, Z = np.meshgrid(sx, sz)
        X = X.ravel()[:, None]
        Z = Z.ravel()[:, None]
        a, b, c = p[:, 0], p[:, 1], p[:, 2]

        def side(u, v):
            return (v[None, :, 1] - u[None, :, 1]) * (X - u[None, :, 0]) - (Z - u[None, :, 1]) * (
                v[None, :, 0] - u[None, :, 0])

        inside = (side(a, b) <= 0) & (side(b, c) <= 0) & (side(c, a) <= 0)
        hits = inside.sum(axis=1)
        if not np.all(hits == 1):
            fail("mesh %d: sample points covered %s times" % (mi, sorted(set(hits.tolist()))))
        world[(ci, cj, li)] = (wv, normals)

    # Neighbours share their common border exactly, whatever their levels.
    def edge(key, axis, value):
        wv, nv = world[key]
        sel = wv[:, axis] == value
        pts = wv[sel]
        order = np.lexsort((pts[:, 0], pts[:, 2]))
        return pts[order].tobytes(), nv[sel][order].tobytes(), int(sel.sum())

    pairs = 0
    for ci in range(len(spans)):
        for cj in range(len(spans)):
            for la in range(nl):
                for lb_ in range(nl):
                    if cj + 1 < len(spans):
                        x = gx_pos[spans[cj + 1][0]]
                        A = edge((ci, cj, la), 0, x)
                        B = edge((ci, cj + 1, lb_), 0, x)
                        if A != B or A[2] != spans[ci][1] + 1:
                            fail("east border of chunk %d,%d differs (levels %d, %d)" % (ci, cj, la, lb_))
                        pairs += 1
                    if ci + 1 < len(spans):
                        z = gz_pos[spans[ci + 1][0]]
                        A = edge((ci, cj, la), 2, z)
                        B = edge((ci + 1, cj, lb_), 2, z)
                        if A != B or A[2] != spans[cj][1] + 1:
                            fail("north border of chunk %d,%d differs (levels %d, %d)" % (ci, cj, la, lb_))
                        pairs += 1
    print("checked %d meshes, %d border pairs" % (count, pairs))


main()
