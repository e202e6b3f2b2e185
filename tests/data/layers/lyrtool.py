#!/usr/bin/env python3
"""An independent reader and writer of layers streams ("VIZIDADLAYERS").

check FILE OUTDIR
    Parses the 25-byte header and every layer header (the fields each version
    has), follows each block position and writes a JSON report to stdout.
    Raw blocks (-2) and zlib blocks (-1) are checked to start with
    "TIEBITMAPRAW"; image blocks are decoded with Pillow and written to
    OUTDIR/layerI.ppm (RGB) and OUTDIR/layerI_a.ppm (alpha, when present).
    Exits 1 with a message on any inconsistency.

build VERSION OUT IMAGE[:X,Y[:NAME]] ...
    Writes a stream of that version with PNG blocks (encoding 8) from image
    files; layer i at (X, Y) with NAME (versions above 2 only).
"""
import io
import os
import struct
import sys
import zlib

from PIL import Image

SIG = b"VIZIDADLAYERS"


def fail(msg):
    sys.stderr.write(msg + "\n")
    sys.exit(1)


def check(path, outdir):
    data = open(path, "rb").read()
    if data[:13] != SIG:
        fail("signature")
    version, encoding, n = struct.unpack_from("<iii", data, 13)
    off = 25
    layers = []
    for i in range(n):
        start = off
        L = {}
        (L["visible"], L["showbox"], L["opacity"], L["x"], L["y"], L["crop"], L["locked"],
         L["magnify"], L["rate"], L["style"]) = struct.unpack_from("<BBiiiBBBdB", data, off)
        off += 26
        if version > 2:
            L["source"] = data[off]
            off += 1
        L["render"], L["width"], L["height"] = struct.unpack_from("<Bii", data, off)
        off += 9
        k = u = 0
        if version > 2:
            L["filter"], L["usefilter"], k = struct.unpack_from("<BBi", data, off)
            off += 6
            L["name"] = data[off:off + k].decode("cp1252")
            off += k
            (u,) = struct.unpack_from("<i", data, off)
            off += 4
            L["userdata"] = data[off:off + u].hex()
            off += u
            L["mask"] = data[off]
            off += 1
        if version > 3:
            L["selectable"] = data[off]
            off += 1
        if version > 5:
            L["dim"] = data[off]
            off += 1
        lo, hi = struct.unpack_from("<II", data, off)
        off += 8
        L["pos"] = lo | (hi << 32)
        if version == 6 and off - start != 57 + k + u:
            fail("header %d is %d bytes, not 57 + k + u" % (i, off - start))
        layers.append(L)
    headers_end = off
    for i, L in enumerate(layers):
        p = L["pos"]
        if p < headers_end or p >= len(data):
            fail("layer %d block position %d outside the blocks" % (i, p))
        if encoding in (-1, -2):
            (s,) = struct.unpack_from("<i", data, p)
            block = data[p + 4:p + 4 + s]
            if len(block) != s:
                fail("layer %d block cut" % i)
            raw = zlib.decompress(block) if encoding == -1 else block
            if raw[:12] != b"TIEBITMAPRAW":
                fail("layer %d raw signature" % i)
            L["rawbytes"] = len(raw)
        else:
            im = Image.open(io.BytesIO(data[p:]))
            im.load()
            L["format"] = im.format
            L["mode"] = im.mode
            L["size"] = list(im.size)
            if im.mode in ("RGBA", "LA", "PA"):
                im.getchannel("A").convert("RGB").save(os.path.join(outdir, "layer%d_a.ppm" % i))
            im.convert("RGB").save(os.path.join(outdir, "layer%d.ppm" % i))
    print("version=%d encoding=%d count=%d" % (version, encoding, n))
    for i, L in enumerate(layers):
        keys = ["x", "y", "opacity", "visible", "locked", "crop", "width", "height", "selectable", "dim", "mask",
                "name", "userdata", "format", "mode", "size"]
        fields = []
        for key in keys:
            if key in L:
                v = L[key]
                if key == "name":
                    v = v.encode("utf-8").hex()
                elif key == "size":
                    v = "%dx%d" % tuple(v)
                fields.append("%s=%s" % (key, v))
        print("layer%d %s" % (i, " ".join(fields)))


def build(version, out, specs):
    version = int(version)
    heads = []
    blocks = []
    for spec in specs:
        parts = spec.split(":")
        x = y = 0
        name = ""
        if len(parts) > 1:
            x, y = (int(v) for v in parts[1].split(","))
        if len(parts) > 2:
            name = parts[2]
        buf = io.BytesIO()
        Image.open(parts[0]).save(buf, "PNG")
        blocks.append(buf.getvalue())
        h = struct.pack("<BBiiiBBBdB", 1, 1, 255, x, y, 0, 0, 0, 2.0, 0)
        if version > 2:
            h += b"\x01"
        h += struct.pack("<Bii", 0, 0, 0)
        if version > 2:
            nb = name.encode("cp1252")
            h += struct.pack("<BBi", 0, 0, len(nb)) + nb + struct.pack("<i", 0) + b"\x00"
        if version > 3:
            h += b"\x01"
        if version > 5:
            h += b"\x00"
        heads.append(h)
    pos = 25 + sum(len(h) + 8 for h in heads)
    out_bytes = SIG + struct.pack("<iii", version, 8, len(specs))
    for h, b in zip(heads, blocks):
        out_bytes += h + struct.pack("<II", pos & 0xFFFFFFFF, pos >> 32)
        pos += len(b)
    for b in blocks:
        out_bytes += b
    open(out, "wb").write(out_bytes)


if __name__ == "__main__":
    if len(sys.argv) >= 4 and sys.argv[1] == "check":
        check(sys.argv[2], sys.argv[3])
    elif len(sys.argv) >= 4 and sys.argv[1] == "build":
        build(sys.argv[2], sys.argv[3], sys.argv[4:])
    else:
        fail(__doc__)
