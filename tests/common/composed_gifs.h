// Small animated GIFs whose frames carry colour tables of their own, made by
// ImageMagick, gifsicle and Pillow, and Pillow's composed frames of them
// (ImageSequence, each frame converted to RGB), for the tests that open them
// through the palette and save what they show.
#pragma once
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "tests/common/testutil.h"

namespace composedgifs {

// The tools the fixtures need.
inline std::vector<std::string> Tools() { return {"/usr/bin/python3", "/usr/bin/convert", "gifsicle"}; }

// One fixture: its file's name in the folder and what it shows.
struct TGif {
  const char* name;
  const char* what;
  bool moreThanATable;  // some composed frame has more than 256 colours
};
inline const std::vector<TGif>& Gifs() {
  static const std::vector<TGif> gifs = {
      {"sprites.gif", "a photo kept (-dispose none), sprites with tables of their own put back (-dispose previous)", true},
      {"optimized.gif", "whole frames of their own colours, ImageMagick's -layers OptimizeTransparency", false},
      {"bilevel.gif", "a black-and-white frame of a two-entry table of its own over a colour picture", false},
  };
  return gifs;
}

// Makes every fixture in dir. False when a tool failed.
inline bool Make(const std::string& dir) {
  static const char* const kScript = R"PY(
import subprocess, sys
from PIL import Image
d = sys.argv[1]
W, H = 64, 48
def grad(k):
  im = Image.new('RGB', (W, H))
  im.putdata([((x * 4 + k * 50) % 256, (y * 5 + k * 30) % 256, (x * y + k * 70) % 256) for y in range(H) for x in range(W)])
  return im
def run(*a): subprocess.run(list(a), check=True, capture_output=True)
grad(0).save(d + '/bg.png')
args = ['/usr/bin/convert', '-dispose', 'none', d + '/bg.png', '-dispose', 'previous']
for k in range(6):
  s = Image.new('RGB', (12, 12))
  s.putdata([((k * 37 + x * 20) % 256, (k * 91 + y * 20) % 256, (k * 13 + x * y) % 256) for y in range(12) for x in range(12)])
  s.save(d + '/s%d.png' % k)
  args += ['-page', '+%d+%d' % (k * 8, k * 6), d + '/s%d.png' % k]
run(*(args + ['-loop', '0', d + '/sprites.gif']))
frames = []
for k in range(4):
  grad(k + 1).save(d + '/f%d.png' % k)
  frames.append(d + '/f%d.png' % k)
run('/usr/bin/convert', *frames, '-layers', 'OptimizeTransparency', d + '/optimized.gif')
bw = Image.new('1', (16, 16))
bw.putdata([255 if (x // 4 + y // 4) % 2 else 0 for y in range(16) for x in range(16)])
bw.save(d + '/bw.gif')
grad(0).quantize(256).save(d + '/bg.gif')
with open(d + '/bilevel.gif', 'wb') as out:
  subprocess.run(['gifsicle', '-m', '--disposal', 'none', d + '/bg.gif', '--position', '10,8', d + '/bw.gif'],
                 check=True, stdout=out, stderr=subprocess.DEVNULL)
)PY";
  return RunTool("/usr/bin/python3 -c " + ShellQuote(kScript) + " " + ShellQuote(dir) + " 2>&1") == 0;
}

// Pillow's composed frames of a file, each W x H x 3 bytes of RGB; empty
// when Pillow cannot read it.
struct TFrames {
  int32_t width = 0, height = 0;
  std::vector<std::string> rgb;
};
inline TFrames PillowFrames(const std::string& file) {
  static const char* const kScript = R"PY(
import sys
from PIL import Image, ImageSequence
im = Image.open(sys.argv[1])
out = open(sys.argv[2], 'wb')
for f in ImageSequence.Iterator(im):
  out.write(f.convert('RGB').tobytes())
print(im.size[0], im.size[1], im.n_frames)
)PY";
  TFrames frames;
  std::string printed;
  const std::string raw = file + ".pillow.rgb";
  if (RunTool("/usr/bin/python3 -c " + ShellQuote(kScript) + " " + ShellQuote(file) + " " + ShellQuote(raw), &printed) != 0)
    return frames;
  int w = 0, h = 0, n = 0;
  if (std::sscanf(printed.c_str(), "%d %d %d", &w, &h, &n) != 3 || w < 1 || h < 1 || n < 1) return frames;
  const std::string all = ReadFileBytes(raw);
  const size_t one = size_t(w) * size_t(h) * 3;
  if (all.size() != one * size_t(n)) return frames;
  frames.width = w;
  frames.height = h;
  for (int k = 0; k < n; ++k) frames.rgb.push_back(all.substr(one * size_t(k), one));
  return frames;
}

// The distinct colours of W x H x 3 bytes of RGB.
inline size_t ColourCount(const std::string& rgb) {
  std::vector<bool> seen(size_t(1) << 24);
  size_t n = 0;
  for (size_t i = 0; i + 2 < rgb.size(); i += 3) {
    const size_t c = size_t(uint8_t(rgb[i])) << 16 | size_t(uint8_t(rgb[i + 1])) << 8 | uint8_t(rgb[i + 2]);
    if (!seen[c]) {
      seen[c] = true;
      ++n;
    }
  }
  return n;
}

}  // namespace composedgifs
