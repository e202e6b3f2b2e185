#!/bin/sh
# Regenerates the YUV frame fixtures: frames of a fixed pseudo-random pattern
# in five ffmpeg layouts at widths 7, 8 and 9, and ffmpeg's bgr24 conversion of
# each (.bgr) with nearest-neighbour chroma. Each chroma group has its own
# chroma where the width is a multiple of the group; at other widths ffmpeg
# stretches the chroma plane over the width, so there every group of a row
# shares one chroma pair. The reader's YV12 and YVU9 are these planar frames
# with the chroma planes exchanged.
set -eu
cd "$(dirname "$0")"
FFMPEG=${FFMPEG:-ffmpeg}
for W in 7 8 9; do
  for F in yuyv422 uyvy422 yvyu422 yuv420p yuv410p; do
    case $F in yuv4*) H=4 ;; *) H=5 ;; esac
    /usr/bin/python3 - "$F" "$W" "$H" > "$F-$W.yuv" <<'PY'
import sys
f, w, h = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
state = 12345 + w
def rnd(lo, hi):
    global state
    state = (state * 1103515245 + 12345) & 0x7FFFFFFF
    return lo + state % (hi - lo + 1)
Y = [[rnd(16, 235) for x in range(w)] for y in range(h)]
out = bytearray()
d = 4 if f == 'yuv410p' else 2
per_group = w % d == 0
if f.endswith('422'):
    gw = (w + 1) // 2
    for y in range(h):
        for g in range(gw):
            if per_group or g == 0:
                u, v = rnd(48, 208), rnd(48, 208)
            y0 = Y[y][2 * g]
            y1 = Y[y][2 * g + 1] if 2 * g + 1 < w else y0
            out += bytes({'yuyv422': [y0, u, y1, v], 'uyvy422': [u, y0, v, y1], 'yvyu422': [y0, v, y1, u]}[f])
else:
    cw, ch = (w + d - 1) // d, (h + d - 1) // d
    for y in range(h):
        out += bytes(Y[y])
    for plane in range(2):
        for r in range(ch):
            c = rnd(48, 208)
            out += bytes((rnd(48, 208) if per_group else c) for i in range(cw))
sys.stdout.buffer.write(bytes(out))
PY
    "$FFMPEG" -v error -y -f rawvideo -pix_fmt "$F" -s "${W}x$H" -i "$F-$W.yuv" -sws_flags neighbor+accurate_rnd+full_chroma_int -f rawvideo -pix_fmt bgr24 "$F-$W.bgr"
  done
done
