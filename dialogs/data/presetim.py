#!/usr/bin/python3
"""Draws the four preset frame images and writes them as PNG files and as the
C++ array file presetim.inc (included by dialogs/iepresetim.cpp).

Run from this folder: /usr/bin/python3 presetim.py
Needs Pillow. The PNGs carry IHDR, PLTE (palette images), tRNS (the notebook
page only), pHYs, bKGD, IDAT and IEND: no time or text chunks, so a second run
writes the same bytes.
"""
from PIL import Image, ImageChops, ImageDraw, ImageFilter, PngImagePlugin

DPI = (72, 72)


def save(im, name, background):
    info = PngImagePlugin.PngInfo()
    info.add(b"bKGD", background)
    kw = {"dpi": DPI, "pnginfo": info}
    if "transparency" in im.info:
        kw["transparency"] = im.info["transparency"]
    im.save(name, "PNG", **kw)


def card():
    # A white card with rounded corners, a light inner panel and a soft shadow.
    w, h = 162, 159
    shadow = Image.new("L", (w, h), 0)
    ImageDraw.Draw(shadow).rounded_rectangle((8, 9, w - 3, h - 2), radius=14, fill=150)
    shadow = shadow.filter(ImageFilter.GaussianBlur(3))
    # The corners stay fully transparent.
    outline = Image.new("L", (w, h), 0)
    ImageDraw.Draw(outline).rounded_rectangle((0, 0, w - 1, h - 1), radius=16, fill=255)
    shadow = ImageChops.darker(shadow, outline)
    im = Image.new("RGBA", (w, h), (0, 0, 0, 0))
    im.putalpha(shadow)
    d = ImageDraw.Draw(im)
    d.rounded_rectangle((4, 4, w - 8, h - 8), radius=14, fill=(255, 255, 255, 255), outline=(200, 200, 200, 255))
    d.rectangle((16, 27, 141, 120), fill=(236, 240, 246, 255), outline=(190, 196, 206, 255))
    return im, b"\x00\xff\x00\xff\x00\xff"


def film():
    # A blue film strip with white perforations down both sides.
    w, h = 112, 100
    im = Image.new("RGB", (w, h), (20, 50, 150))
    d = ImageDraw.Draw(im)
    d.rectangle((13, 1, 95, 98), fill=(10, 25, 80))
    for y in range(4, h - 6, 12):
        d.rounded_rectangle((3, y, 9, y + 6), radius=1, fill=(255, 255, 255))
        d.rounded_rectangle((w - 10, y, w - 4, y + 6), radius=1, fill=(255, 255, 255))
    return im, b"\x00\xff\x00\xff\x00\xff"


def notebook():
    # A spiral-bound notebook page on a transparent ground (palette entry 0).
    w, h = 163, 108
    palette = [0, 0, 0,            # 0: transparent
               255, 255, 250,      # 1: paper
               170, 200, 235,      # 2: ruling
               230, 120, 120,      # 3: margin
               90, 90, 100,        # 4: spiral wire
               200, 200, 205,      # 5: page edge
               40, 40, 45]         # 6: holes
    im = Image.new("P", (w, h), 0)
    im.putpalette(palette + [0, 0, 0] * (256 - len(palette) // 3))
    d = ImageDraw.Draw(im)
    d.rectangle((18, 3, w - 4, h - 4), fill=1, outline=5)
    for y in range(22, h - 8, 10):
        d.line((19, y, w - 5, y), fill=2)
    d.line((28, 4, 28, h - 5), fill=3)
    for y in range(8, h - 8, 9):
        d.ellipse((21, y, 25, y + 4), fill=6)
        d.arc((9, y - 2, 25, y + 6), 90, 270, fill=4, width=2)
    im.info["transparency"] = 0
    return im, b"\x00"


def frame():
    # A bevelled silver-blue picture frame around a black centre.
    w, h = 150, 150
    im = Image.new("RGB", (w, h), (0, 0, 0))
    d = ImageDraw.Draw(im)
    for i in range(17):
        t = i / 16
        light = (int(200 - 60 * t), int(210 - 55 * t), int(235 - 40 * t))
        dark = (int(110 + 40 * t), int(125 + 40 * t), int(160 + 30 * t))
        d.line((i, i, w - 1 - i, i), fill=light)
        d.line((i, i, i, h - 1 - i), fill=light)
        d.line((i, h - 1 - i, w - 1 - i, h - 1 - i), fill=dark)
        d.line((w - 1 - i, i, w - 1 - i, h - 1 - i), fill=dark)
    d.rectangle((17, 17, 132, 132), fill=(0, 0, 0))
    return im.quantize(colors=64, method=Image.Quantize.MEDIANCUT, dither=Image.Dither.NONE), b"\x00"


def write_inc(names):
    out = ["// The preset frame images as PNG files: the bytes of dialogs/data/presetim<n>.png,",
           "// written by dialogs/data/presetim.py. Included by dialogs/iepresetim.cpp only.",
           ""]
    for n, name in enumerate(names):
        data = open(name, "rb").read()
        out.append("static const unsigned char kPresetImage%d[%d] = {" % (n, len(data)))
        for i in range(0, len(data), 16):
            out.append("  " + " ".join("0x%02x," % b for b in data[i:i + 16]))
        out.append("};")
    open("presetim.inc", "w").write("\n".join(out) + "\n")


def main():
    names = []
    for n, draw in enumerate((card, film, notebook, frame)):
        im, background = draw()
        name = "presetim%d.png" % n
        save(im, name, background)
        names.append(name)
    write_inc(names)


if __name__ == "__main__":
    main()
