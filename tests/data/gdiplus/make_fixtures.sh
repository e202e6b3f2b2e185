#!/bin/sh
# Regenerates the drawing layer's reference images with independent tools:
# ImageMagick draws the aliased outlines, Pillow composites the translucent fill.
set -eu
cd "$(dirname "$0")"
IM=${IM:-/usr/bin/convert}
"$IM" -size 64x64 xc:white -fill none -stroke black +antialias \
  -draw "rectangle 10,5 50,40" -compress none pbm:rectangle.pbm
"$IM" -size 64x64 xc:white -fill none -stroke black +antialias \
  -draw "polygon 10,10 40,10 50,20 50,50 20,50 10,40" -compress none pbm:polygon.pbm
/usr/bin/python3 - <<'PY'
from PIL import Image, ImageDraw
base = Image.new("RGBA", (16, 16), (255, 255, 255, 255))
layer = Image.new("RGBA", (16, 16), (0, 0, 0, 0))
ImageDraw.Draw(layer).rectangle((2, 2, 10, 10), fill=(255, 0, 0, 128))  # corners inclusive
Image.alpha_composite(base, layer).convert("RGB").save("red128_over_white.ppm")
PY
