#!/usr/bin/env python3
"""Draws shape outlines with Pillow as an independent reference.

Input (argv[1]), one shape per block:
  S width height
  P x y x y ...        polygon
  E left top right bottom   ellipse inscribed in the box (right/bottom excluded)
  R left top right bottom   rectangle (right/bottom excluded)
Output (argv[2]): for every shape, width*height bytes, 1 inside and 0 outside.
"""
import sys
from PIL import Image, ImageDraw


def main():
    shapes = []
    with open(sys.argv[1]) as f:
        for line in f:
            parts = line.split()
            if not parts:
                continue
            if parts[0] == "S":
                shapes.append((int(parts[1]), int(parts[2]), []))
            else:
                shapes[-1][2].append((parts[0], [int(v) for v in parts[1:]]))
    with open(sys.argv[2], "wb") as out:
        for w, h, items in shapes:
            img = Image.new("L", (w, h), 0)
            draw = ImageDraw.Draw(img)
            for kind, v in items:
                if kind == "P":
                    draw.polygon(list(zip(v[0::2], v[1::2])), fill=1)
                elif kind == "E":
                    draw.ellipse([v[0], v[1], v[2] - 1, v[3] - 1], fill=1)
                elif kind == "R":
                    if v[2] > v[0] and v[3] > v[1]:
                        draw.rectangle([v[0], v[1], v[2] - 1, v[3] - 1], fill=1)
            out.write(img.tobytes())


main()
