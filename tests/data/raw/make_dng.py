#!/usr/bin/env python3
"""Writes a small DNG for the camera raw tests: a 16-bit RGGB mosaic in a
SubIFD (uncompressed), the DNG tags, one colour matrix, an as-shot neutral
and, in IFD0, a baseline JPEG preview made by Pillow.

usage: make_dng.py OUT WIDTH HEIGHT [--preview W H] [--no-preview]
                   [--no-neutral] [--make TEXT] [--model TEXT] [--white N]
                   [--white-div N] [--gain G]
"""
import io
import struct
import sys

import numpy as np
from PIL import Image


def scene(y, x, width, height, white):
    """The linear RGB scene at the given pixel positions (float arrays):
    smooth gradients with a few coloured patches."""
    r = 0.15 + 0.7 * x / max(1, width - 1)
    g = 0.15 + 0.7 * y / max(1, height - 1)
    b = 0.5 + 0.35 * np.sin(x / 7.0) * np.cos(y / 5.0)
    h3, w3 = height // 3, width // 3
    patches = [
        ((y >= h3) & (y < 2 * h3) & (x >= w3) & (x < 2 * w3), (0.9, 0.2, 0.1)),
        ((y < h3 // 2) & (x < w3 // 2), (0.05, 0.05, 0.05)),
        ((y >= height - height // WHITE_DIV) & (x >= width - width // WHITE_DIV), (0.98, 0.98, 0.98)),
    ]
    out = []
    for c, v in enumerate((r, g, b)):
        v = np.broadcast_to(v * GAIN, np.broadcast(y, x).shape).copy()
        for mask, colour in patches:
            v[mask] = colour[c]
        out.append(np.clip(v * white, 0, white))
    return out


# The white corner covers 1 / WHITE_DIV of each side (--white-div).
WHITE_DIV = 6
# Exposure of the gradients (--gain; the patches keep theirs): below 1 only
# the white corner clips after white balance.
GAIN = 1.0


def site(y0, x0, width, height):
    """Row and column grids of the mosaic sites starting at (y0, x0)."""
    ys = np.arange(y0, height, 2, dtype=np.float32)[:, None]
    xs = np.arange(x0, width, 2, dtype=np.float32)[None, :]
    return ys, xs


def main(argv):
    out, width, height = argv[1], int(argv[2]), int(argv[3])
    opts = argv[4:]
    pw, ph = max(1, width // 4), max(1, height // 4)
    preview, neutral = True, True
    make, model, white = "Lumaris", "Test Camera", 4095
    i = 0
    while i < len(opts):
        o = opts[i]
        if o == "--preview":
            pw, ph = int(opts[i + 1]), int(opts[i + 2]); i += 3; continue
        if o == "--no-preview":
            preview = False
        elif o == "--no-neutral":
            neutral = False
        elif o == "--make":
            make = opts[i + 1]; i += 1
        elif o == "--model":
            model = opts[i + 1]; i += 1
        elif o == "--gain":
            global GAIN
            GAIN = float(opts[i + 1]); i += 1
        elif o == "--white-div":
            global WHITE_DIV
            WHITE_DIV = int(opts[i + 1]); i += 1
        elif o == "--white":
            white = int(opts[i + 1]); i += 1
        i += 1

    mosaic = np.empty((height, width), dtype=np.uint16)
    # Greens a little darker and blue a little less: a real white balance.
    for (y0, x0, c, gain) in ((0, 0, 0, 1.0), (0, 1, 1, 0.5), (1, 0, 1, 0.5), (1, 1, 2, 0.8)):
        ys, xs = site(y0, x0, width, height)
        mosaic[y0::2, x0::2] = scene(ys, xs, width, height, white)[c] * gain
    raw = mosaic.astype("<u2").tobytes()

    if preview:
        ys = (np.arange(ph, dtype=np.float64)[:, None] + 0.5) * height / ph
        xs = (np.arange(pw, dtype=np.float64)[None, :] + 0.5) * width / pw
        rgb = np.stack(scene(ys, xs, width, height, white), axis=-1)
        small = (np.clip(rgb / white, 0, 1) ** (1 / 2.2) * 255).astype(np.uint8)
        im = Image.fromarray(small, "RGB")
        buf = io.BytesIO()
        im.save(buf, "JPEG", quality=90)
        jpeg = buf.getvalue()
    else:
        pw = ph = 0
        jpeg = b""

    # Entries: (tag, type, values). Types: 1 BYTE, 2 ASCII, 3 SHORT, 4 LONG,
    # 5 RATIONAL, 10 SRATIONAL.
    def ascii_(s):
        return s.encode("latin-1") + b"\0"

    blobs = []  # data written after the IFDs

    def ifd_bytes(entries, base, next_ifd=0):
        entries = sorted(entries, key=lambda e: e[0])
        n = len(entries)
        data_off = base + 2 + 12 * n + 4
        head = struct.pack("<H", n)
        tail = b""
        for tag, typ, vals in entries:
            if typ == 2:
                payload, count = vals, len(vals)
            elif typ == 1 or typ == 7:
                payload, count = bytes(vals), len(vals)
            elif typ == 3:
                payload, count = struct.pack("<%dH" % len(vals), *vals), len(vals)
            elif typ == 4:
                payload, count = struct.pack("<%dI" % len(vals), *vals), len(vals)
            elif typ == 5:
                payload = b"".join(struct.pack("<II", a, b) for a, b in vals); count = len(vals)
            elif typ == 10:
                payload = b"".join(struct.pack("<ii", a, b) for a, b in vals); count = len(vals)
            else:
                raise ValueError(typ)
            if len(payload) <= 4:
                field = payload.ljust(4, b"\0")
            else:
                field = struct.pack("<I", data_off + len(tail))
                tail += payload
                if len(tail) % 2:
                    tail += b"\0"
            head += struct.pack("<HHI", tag, typ, count) + field
        head += struct.pack("<I", next_ifd)
        return head + tail

    # Layout: header, IFD0, raw IFD, preview JPEG, raw data. Sizes of the IFDs
    # are found by building them twice.
    def build(raw_ifd_off, jpeg_off, raw_off):
        ifd0 = [
            (254, 4, [1]),
            (256, 4, [pw or 1]), (257, 4, [ph or 1]),
            (258, 3, [8, 8, 8]), (259, 3, [7]), (262, 3, [6]),
            (271, 2, ascii_(make)), (272, 2, ascii_(model)),
            (273, 4, [jpeg_off]), (274, 3, [1]), (277, 3, [3]), (278, 4, [ph or 1]),
            (279, 4, [len(jpeg)]), (282, 5, [(300, 1)]), (283, 5, [(300, 1)]), (296, 3, [2]),
            (305, 2, ascii_("make_dng.py")),
            (330, 4, [raw_ifd_off]),
            (50706, 1, [1, 4, 0, 0]), (50707, 1, [1, 1, 0, 0]),
            (50708, 2, ascii_(make + " " + model)),
            (50721, 10, [(8000, 10000), (-2000, 10000), (-500, 10000),
                         (-4000, 10000), (12000, 10000), (1500, 10000),
                         (-800, 10000), (2200, 10000), (6000, 10000)]),
            (50778, 3, [21]),
        ]
        if neutral:
            ifd0.append((50728, 5, [(500, 1000), (1000, 1000), (800, 1000)]))
        if not preview:
            ifd0 = [e for e in ifd0 if e[0] not in (259, 262, 273, 277, 278, 279, 258)]
            ifd0 += [(258, 3, [8]), (259, 3, [1]), (262, 3, [1]), (273, 4, [raw_off]), (277, 3, [1]),
                     (278, 4, [1]), (279, 4, [1])]
        rawifd = [
            (254, 4, [0]), (256, 4, [width]), (257, 4, [height]), (258, 3, [16]), (259, 3, [1]),
            (262, 3, [32803]), (273, 4, [raw_off]), (277, 3, [1]), (278, 4, [height]),
            (279, 4, [len(raw)]), (284, 3, [1]),
            (33421, 3, [2, 2]), (33422, 1, [0, 1, 1, 2]),
            (50714, 3, [0]), (50717, 3, [white]),
        ]
        b0 = ifd_bytes(ifd0, 8)
        b1 = ifd_bytes(rawifd, 8 + len(b0))
        return b0, b1

    b0, b1 = build(0, 0, 0)
    raw_ifd_off = 8 + len(b0)
    jpeg_off = raw_ifd_off + len(b1)
    raw_off = jpeg_off + len(jpeg) + (len(jpeg) % 2)
    b0, b1 = build(raw_ifd_off, jpeg_off, raw_off)
    assert 8 + len(b0) == raw_ifd_off and raw_ifd_off + len(b1) == jpeg_off
    with open(out, "wb") as f:
        f.write(b"II*\0" + struct.pack("<I", 8))
        f.write(b0)
        f.write(b1)
        f.write(jpeg)
        if len(jpeg) % 2:
            f.write(b"\0")
        f.write(raw)


if __name__ == "__main__":
    main(sys.argv)
