#!/bin/sh
# Regenerates the packed-DIB fixtures with ImageMagick: BMP3 files stripped of
# their 14-byte file header, and the pixels ImageMagick reads from each (.rgb,
# 8 bits per channel) of the stored 13 x 7 colour image src.png (odd width:
# every row has padding).
set -eu
cd "$(dirname "$0")"
IM=${IM:-/usr/bin/convert}
"$IM" src.png -type bilevel BMP3:b1.bmp
"$IM" src.png -colors 16 -type Palette BMP3:b4.bmp
"$IM" src.png -type Palette -compress None BMP3:b8.bmp
"$IM" src.png -type TrueColor BMP3:b24.bmp
"$IM" src.png -type Palette -compress RLE BMP3:r8.bmp
for f in b1 b4 b8 b24 r8; do
  tail -c +15 $f.bmp > $f.dib
  "$IM" $f.bmp -depth 8 rgb:$f.rgb
  rm $f.bmp
done
