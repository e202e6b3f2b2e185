#!/usr/bin/env python3
"""Pulls the first strip of a TIFF's first page, and its uncompressed twin, into
test fixtures, so the codec tests need no TIFF reader.

  tiffstrips.py OUTDIR NAME CODED.tif PLAIN.tif            strip and rows as files
  tiffstrips.py OUTDIR NAME CODED.tif PLAIN.tif --ref PATH  only the strip's place
      in PATH (relative to the shared test images) and a CRC-32 of the rows

Appends one line of key=value fields to OUTDIR/index.txt.
"""
import struct, sys, zlib

def first_ifd(path):
    b = open(path, 'rb').read()
    e = '<' if b[:2] == b'II' else '>'
    off = struct.unpack(e + 'I', b[4:8])[0]
    n = struct.unpack(e + 'H', b[off:off + 2])[0]
    tags = {}
    sizes = {1: 1, 3: 2, 4: 4}
    fmts = {1: 'B', 3: 'H', 4: 'I'}
    for i in range(n):
        t, typ, cnt = struct.unpack(e + 'HHI', b[off + 2 + 12 * i: off + 10 + 12 * i])
        if typ not in sizes:
            continue
        size = sizes[typ] * cnt
        at = off + 10 + 12 * i if size <= 4 else struct.unpack(e + 'I', b[off + 10 + 12 * i: off + 14 + 12 * i])[0]
        tags[t] = list(struct.unpack(e + fmts[typ] * cnt, b[at:at + size]))
    return b, tags

def strip(b, tags):
    o, c = tags[273][0], tags[279][0]
    return b[o:o + c], o, c

out, name, coded, plain = sys.argv[1:5]
ref = sys.argv[6] if len(sys.argv) > 6 and sys.argv[5] == '--ref' else None
b, t = first_ifd(coded)
data, off, cnt = strip(b, t)
pb, pt = first_ifd(plain)
rows_bytes, _, _ = strip(pb, pt)
if pt.get(266, [1])[0] == 2:  # libtiff stores FillOrder 2 rows bit-reversed
    rows_bytes = bytes(int('{:08b}'.format(x)[::-1], 2) for x in rows_bytes)
width, rows = t[256][0], t[257][0]
rows = min(rows, t.get(278, [rows])[0])
spp, bps = t.get(277, [1])[0], t.get(258, [1])[0]
rowlen = (width * spp * bps + 7) // 8
rows_bytes = rows_bytes[:rowlen * rows]
fields = dict(name=name, width=width, rows=rows, rowlength=rowlen, fillorder=t.get(266, [1])[0],
              compression=t[259][0], t4=t.get(292, [0])[0], t6=t.get(293, [0])[0])
if ref:
    fields['shared'] = '%s:%d:%d' % (ref, off, cnt)
    fields['crc'] = '%08x:%d' % (zlib.crc32(rows_bytes) & 0xffffffff, len(rows_bytes))
else:
    open('%s/%s.strip' % (out, name), 'wb').write(data)
    open('%s/%s.rows' % (out, name), 'wb').write(rows_bytes)
with open(out + '/index.txt', 'a') as f:
    f.write(' '.join('%s=%s' % kv for kv in fields.items()) + '\n')
