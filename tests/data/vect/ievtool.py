#!/usr/bin/env python3
"""An independent reader and writer of vector-object streams ("IEV").

check FILE OUTDIR
    Parses the header, the picture table (each picture's PNG chunks walked to
    IEND and written to OUTDIR/picI.png) and the zlib block of records, decodes
    every record field by field and prints a JSON report. Exits 1 with a
    message on any inconsistency (total length, leftover bytes, unknown kind).

build SPEC.json OUT
    Writes a stream from a JSON description:
      {"version": "R", "scale": 1.0,
       "pictures": [{"count": 1, "image": "a.png", "alpha": "a_alpha.png"}, {"count": 0}],
       "records": [{"kind": 2, "rect": [10, 10, 40, 30], "BrushColor": 255, ...}]}
    Pictures are PNG for versions above '2' and BMP otherwise (made by Pillow
    from "image"); versions '7' to '<' append the alpha block from "alpha" (a
    gray image, 255 when absent). A record of kind 0 holds "nested" records.
    Fields a record does not give take plain defaults.
"""
import io
import json
import os
import struct
import sys
import zlib

from PIL import Image


def fail(msg):
    sys.stderr.write(msg + "\n")
    sys.exit(1)


def text_kind(k):
    return k in (6, 11, 12)


# (name, struct code or special, condition(kind, v)) in stream order.
def fields():
    return [
        ("Handle", "i", lambda k, v: v > ord(";")),
        ("rect", "4i", lambda k, v: True),
        ("kind", "B", lambda k, v: True),
        ("AspectLock", "B", lambda k, v: v > ord("L")),
        ("BlendOperation", "B", lambda k, v: v > ord("Q")),
        ("ShadowEnabled", "B", lambda k, v: v > ord("<")),
        ("ShadowRadius", "d", lambda k, v: v > ord("<")),
        ("ShadowOffsetX", "i", lambda k, v: v > ord("<")),
        ("ShadowOffsetY", "i", lambda k, v: v > ord("<")),
        ("ShadowIntensity", "i", lambda k, v: v > ord("N")),
        ("ShadowBGR", "3B", lambda k, v: v > ord("N")),
        ("Name", "str", lambda k, v: True),
        ("Tag", "i", lambda k, v: True),
        ("PenColor", "i", lambda k, v: True),
        ("PenStyle", "B", lambda k, v: True),
        ("PenWidth", "i", lambda k, v: True),
        ("BrushColor", "i", lambda k, v: True),
        ("BrushStyle", "B", lambda k, v: True),
        ("Style", "B", lambda k, v: True),
        ("Transparency", "i", lambda k, v: v > ord("<")),
        ("Highlight", "B", lambda k, v: v > ord("?")),
        ("TextQuality", "B", lambda k, v: v > ord("P")),
        ("UserData", "bytes", lambda k, v: v > ord("H")),
        ("nestedCount", "i", lambda k, v: k == 0),
        ("LabelBrushColor", "i", lambda k, v: k == 11),
        ("LabelBrushStyle", "B", lambda k, v: k == 11),
        ("LabelAtEnd", "B", lambda k, v: k == 11),
        ("LabelBorder", "B", lambda k, v: k == 11 and v > ord("O")),
        ("StartShape", "B", lambda k, v: k in (1, 11)),
        ("EndShape", "B", lambda k, v: k in (1, 11)),
        ("ShapeWidth", "i", lambda k, v: k in (1, 11)),
        ("ShapeLength", "i", lambda k, v: k in (1, 11)),
        ("ArcStart", "d", lambda k, v: k == 4),
        ("ArcEnd", "d", lambda k, v: k == 4),
        ("BitmapIndex", "i", lambda k, v: k == 5),
        ("BitmapBorder", "B", lambda k, v: k == 5 and v > ord("A")),
        ("Text", "str", lambda k, v: k == 5 and v > ord("E")),
        ("TextAlign", "B", lambda k, v: text_kind(k) and v > ord("3")),
        ("TextAutoSize", "B", lambda k, v: text_kind(k) and v > ord("8")),
        ("Text", "str", lambda k, v: text_kind(k)),
        ("Font", "font", lambda k, v: text_kind(k)),
        ("Curve", "curve", lambda k, v: text_kind(k) and v > ord(">")),
        ("Text", "str", lambda k, v: k == 10),
        ("Font", "font", lambda k, v: k == 10),
        ("MemoFormats", "memo", lambda k, v: k == 10),
        ("MemoUniformFormat", "B", lambda k, v: k == 10),
        ("TextAutoSize", "B", lambda k, v: k == 10),
        ("MemoSpacing", "i", lambda k, v: k == 10),
        ("MemoBorderColor", "i", lambda k, v: k == 10),
        ("MemoBorderStyle", "B", lambda k, v: k == 10),
        ("TextAlign", "B", lambda k, v: k == 10),
        ("MemoFixedHeight", "i", lambda k, v: k == 10),
        ("MemoHasBitmap", "memobitmap", lambda k, v: k == 10 and v > ord("H")),
        ("MemoMargins", "4d", lambda k, v: k == 10 and v > ord("G")),
        ("MemoBackStyle", "B", lambda k, v: k == 10 and v > ord("K")),
        ("TextEditable", "B", lambda k, v: v > ord("I")),
        ("RulerUnit", "B", lambda k, v: k == 7 and v > ord("4")),
        ("RulerType", "B", lambda k, v: k == 7 and v > ord("4")),
        ("Font", "font", lambda k, v: k == 7 and v > 0x40),
        ("Points", "points", lambda k, v: k == 8 and v > ord("7")),
        ("PointsBox", "4i", lambda k, v: k == 8 and v > ord("7")),
        ("Closed", "B", lambda k, v: k == 8 and v > ord(":")),
        ("AnglePoints", "6i", lambda k, v: k == 9 and v > ord("9")),
        ("Font", "font", lambda k, v: k == 9 and v > ord("J")),
        ("Custom", "custom", lambda k, v: k == 12 and v > ord("M")),
    ]


DEFAULTS = {"Handle": 0, "rect": [0, 0, 10, 10], "ShadowRadius": 3.0, "ShadowBGR": [0, 0, 0],
            "ShadowIntensity": 100, "Name": "", "Text": "", "Transparency": 255, "Style": 15,
            "PenWidth": 1, "BrushStyle": 1, "UserData": "", "TextEditable": 1, "Font": None,
            "Curve": None, "MemoFormats": None, "MemoHasBitmap": 0, "MemoMargins": [0, 0, 0, 0],
            "Points": [], "PointsBox": [0, 0, 0, 0], "AnglePoints": [0, 0, 0, 0, 0, 0], "Custom": None,
            "RulerType": 2, "LabelAtEnd": 1, "ShapeWidth": 10, "ShapeLength": 20, "MemoUniformFormat": 1}


def logfont(f):
    face = f.get("face", "Arial").encode("cp1252")[:31]
    return struct.pack("<5i8B", f.get("height", -12), 0, f.get("escapement", 0), f.get("escapement", 0),
                       f.get("weight", 400), f.get("italic", 0), f.get("underline", 0), f.get("strikeout", 0),
                       0, 0, 0, f.get("quality", 0), 0) + face.ljust(32, b"\0")


def encode_record(r, v, out):
    k = r["kind"]
    for name, code, cond in fields():
        if not cond(k, v):
            continue
        val = r.get(name, DEFAULTS.get(name, 0))
        if name == "kind":
            val = k
        if code == "str":
            b = val.encode("cp1252") if isinstance(val, str) else bytes(val)
            out += struct.pack("<i", len(b)) + b
        elif code == "bytes":
            b = bytes.fromhex(val)
            out += struct.pack("<i", len(b)) + b
        elif code == "font":
            out += b"\0" if val is None else b"\1" + logfont(val)
        elif code == "curve":
            if not val:
                out += struct.pack("<i", 0)
            else:
                out += struct.pack("<i", len(val["points"]))
                for x, y in val["points"]:
                    out += struct.pack("<2d", x, y)
                out += struct.pack("<i", val["angle"])
        elif code == "memo":
            m = val or {"perchar": None, "formats": []}
            text = r.get("Text", "").encode("cp1252")
            if v > ord("B"):
                out += struct.pack("<B", 1 if m["perchar"] is not None else 0)
            if m["perchar"] is not None or v <= ord("B"):
                per = m["perchar"] or [0] * len(text)
                out += struct.pack("<%di" % len(text), *per[:len(text)])
            out += struct.pack("<i", len(m["formats"]))
            for f in m["formats"]:
                name = f.get("font", "Arial").encode("cp1252")
                rec = struct.pack("<iB", f.get("count", 0), len(name)) + name.ljust(255, b"\0")
                rec += struct.pack("<iB3xiiBB2x", f.get("height", -12), f.get("style", 0), f.get("color", 0),
                                   f.get("back", 0xFFFFFF), f.get("brush", 0), f.get("align", 0))
                assert len(rec) == 280
                out += rec
        elif code == "memobitmap":
            out += struct.pack("<B", val)
            if val:
                out += struct.pack("<i", r.get("BitmapIndex", -1))
                if v > ord("A"):
                    out += struct.pack("<B", r.get("BitmapBorder", 0))
        elif code == "points":
            out += struct.pack("<i", len(val))
            for x, y in val:
                out += struct.pack("<2i", x, y)
        elif code == "custom":
            if val is None:
                out += b"\0"
            else:
                n = val["class"].encode("cp1252")
                out += b"\1" + struct.pack("<i", len(n)) + n + bytes.fromhex(val.get("data", ""))
        else:
            vals = val if isinstance(val, list) else [val]
            out += struct.pack("<" + code, *vals)
    if k == 0:
        for n in r.get("nested", []):
            encode_record(n, v, out)


def build(spec_path, out_path):
    spec = json.load(open(spec_path))
    base = os.path.dirname(os.path.abspath(spec_path))
    v = ord(spec.get("version", "R"))
    out = bytearray(b"IEV" + bytes([v]) + b"\0\0\0\0")
    if v == ord("1"):
        out += struct.pack("<i", int(spec.get("scale", 1)))
    else:
        out += struct.pack("<d", float(spec.get("scale", 1.0)))
    pics = spec.get("pictures", [])
    out += struct.pack("<i", len(pics))
    for p in pics:
        out += struct.pack("<i", p["count"])
        if p["count"] <= 0:
            continue
        im = Image.open(os.path.join(base, p["image"])).convert("RGB")
        buf = io.BytesIO()
        im.save(buf, "PNG" if v > ord("2") else "BMP")
        out += buf.getvalue()
        if ord("7") <= v <= ord("<"):
            w, h = im.size
            a = (Image.open(os.path.join(base, p["alpha"])).convert("L") if "alpha" in p
                 else Image.new("L", (w, h), 255))
            row = (w + 3) // 4 * 4
            plane = bytearray()
            for y in range(h - 1, -1, -1):
                plane += bytes(a.getpixel((x, y)) for x in range(w)) + bytes(row - w)
            z = zlib.compress(bytes(plane))
            out += struct.pack("<i", len(z)) + z
    recs = bytearray(struct.pack("<i", len(spec.get("records", []))))
    for r in spec.get("records", []):
        encode_record(r, v, recs)
    out += zlib.compress(bytes(recs))
    struct.pack_into("<I", out, 4, len(out))
    open(out_path, "wb").write(out)


class Reader:
    def __init__(self, data):
        self.d = data
        self.o = 0

    def take(self, code):
        vals = struct.unpack_from("<" + code, self.d, self.o)
        self.o += struct.calcsize("<" + code)
        return vals if len(vals) > 1 else vals[0]

    def raw(self, n):
        if n < 0 or self.o + n > len(self.d):
            fail("length %d past the data at %d" % (n, self.o))
        b = self.d[self.o:self.o + n]
        self.o += n
        return b


def decode_record(rd, v, depth):
    r = {}
    start = rd.o
    k = None
    for name, code, cond in fields():
        if not cond(-1 if k is None else k, v):
            continue
        if code == "str":
            r[name] = rd.raw(rd.take("i")).decode("cp1252")
        elif code == "bytes":
            r[name] = rd.raw(rd.take("i")).hex()
        elif code == "font":
            r[name] = None if rd.take("B") != 1 else list(struct.unpack("<5i8B", rd.raw(28))) + \
                [rd.raw(32).split(b"\0")[0].decode("cp1252")]
        elif code == "curve":
            n = rd.take("i")
            r[name] = None if n < 1 else {"points": [list(rd.take("2d")) for _ in range(n)], "angle": rd.take("i")}
        elif code == "memo":
            text = r.get("Text", "")
            per = rd.take("B") == 1 if v > ord("B") else True
            perchar = [rd.take("i") for _ in range(len(text))] if per else None
            nf = rd.take("i")
            r[name] = {"perchar": perchar, "formats": [rd.raw(280).hex() for _ in range(nf)]}
        elif code == "memobitmap":
            r[name] = rd.take("B")
            if r[name]:
                r["BitmapIndex"] = rd.take("i")
                if v > ord("A"):
                    r["BitmapBorder"] = rd.take("B")
        elif code == "points":
            n = rd.take("i")
            r[name] = [list(rd.take("2i")) for _ in range(n)]
        elif code == "custom":
            r[name] = rd.take("B")
            if r[name]:
                fail("custom object data cannot be decoded here")
        else:
            val = rd.take(code)
            r[name] = list(val) if isinstance(val, tuple) else val
        if name == "kind":
            k = r["kind"]
            if k > 12:
                fail("kind %d" % k)
    r["size"] = rd.o - start
    if k == 0:
        if depth > 64:
            fail("groups nest too deep")
        r["nested"] = [decode_record(rd, v, depth + 1) for _ in range(r["nestedCount"])]
    return r


def png_end(data, off):
    if data[off:off + 8] != b"\x89PNG\r\n\x1a\n":
        fail("no PNG at %d" % off)
    o = off + 8
    while True:
        n, t = struct.unpack_from(">I4s", data, o)
        o += 12 + n
        if t == b"IEND":
            return o


def check(path, outdir):
    data = open(path, "rb").read()
    if data[:3] != b"IEV":
        fail("signature")
    v = data[3]
    total = struct.unpack_from("<I", data, 4)[0]
    if total != len(data):
        fail("total length %d, file %d" % (total, len(data)))
    o = 8
    if v == ord("1"):
        scale = struct.unpack_from("<i", data, o)[0]
        o += 4
    else:
        scale = struct.unpack_from("<d", data, o)[0]
        o += 8
    n = struct.unpack_from("<i", data, o)[0]
    o += 4
    counts = []
    for i in range(n):
        c = struct.unpack_from("<i", data, o)[0]
        o += 4
        counts.append(c)
        if c > 0:
            e = png_end(data, o)
            open(os.path.join(outdir, "pic%d.png" % i), "wb").write(data[o:e])
            o = e
    d = zlib.decompressobj()
    plain = d.decompress(data[o:])
    if not d.eof or d.unused_data:
        fail("the zlib block does not end with the stream")
    rd = Reader(plain)
    count = rd.take("i")
    records = [decode_record(rd, v, 0) for _ in range(count)]
    if rd.o != len(plain):
        fail("%d bytes after the records" % (len(plain) - rd.o))
    print(json.dumps({"version": chr(v), "total": total, "scale": scale, "counts": counts,
                      "records": records}))


if __name__ == "__main__":
    if len(sys.argv) == 4 and sys.argv[1] == "check":
        check(sys.argv[2], sys.argv[3])
    elif len(sys.argv) == 4 and sys.argv[1] == "build":
        build(sys.argv[2], sys.argv[3])
    else:
        fail(__doc__)
