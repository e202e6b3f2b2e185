#!/usr/bin/env python3
"""Evaluates the camera raw output stage with numpy, as the test oracle.

usage: output_stage.py IN OUT WIDTH HEIGHT BORDER GAMMA BRIGHT RED BLUE FRACTION BITS
IN holds WIDTH x HEIGHT pixels of four little-endian 16-bit words (linear R,
G, B and an unused word). OUT receives the rows of the result inside the
border: R, G, B as bytes (BITS 8) or little-endian 16-bit words (BITS 16).
"""
import sys

import numpy as np

src, dst = sys.argv[1], sys.argv[2]
w, h, border = (int(v) for v in sys.argv[3:6])
gamma, bright, red, blue, fraction = (float(v) for v in sys.argv[6:11])
bits = int(sys.argv[11])

img = np.fromfile(src, dtype="<u2").reshape(h, w, 4).astype(np.float64)
r = img[..., 0]
if red != 1.0:
    r = np.clip(np.trunc(r * red), 0, 65535)
g = img[..., 1]
b = img[..., 2]
if blue != 1.0:
    b = np.clip(np.trunc(b * blue), 0, 65535)

m = np.trunc(np.sqrt(r * r + g * g + b * b)).astype(np.int64)
hist = np.bincount(np.minimum(m >> 4, 8191).ravel(), minlength=8192)
perc = int(fraction * w * h)
total, white_bin = 0, 0
for k in range(8191, 0, -1):
    total += hist[k]
    if total > perc:
        white_bin = k
        break
white = white_bin * 16.0 if white_bin else 1.0

i = np.arange(65536, dtype=np.float64)
scale = bright * 442.0 / white
with np.errstate(divide="ignore"):
    table = np.power(2.0 * i / white, gamma - 1.0) * scale
if bits == 16:
    table = table / 255.0 * 65535.0
table[0] = 0.0
top = 65535.0 if bits == 16 else 255.0

f = table[np.minimum(m, 65535)]
out = np.stack([r, g, b], axis=-1) * f[..., None]
out = np.where(out >= top, top, np.where(out > 0, np.trunc(out), 0.0))
out = out[border:h - border, border:w - border]
out.astype("<u2" if bits == 16 else np.uint8).tofile(dst)
