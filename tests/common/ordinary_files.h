// Ordinary files at the edges of what the load's budget and the decoder
// allow, each made by independent tools (Pillow, gifsicle, ImageMagick,
// libtiff's tiffcp, ffmpeg, libjpeg's cjpeg, OpenJPEG's opj_compress), and
// the independent readers that decode them for comparison (Pillow,
// ImageMagick, djpeg, ffmpeg, opj_decompress): the rows the tables of
// legitimate files share (tests/views/test_budget_edges.cpp through a view
// and imgtool, tests/app/ordinary_files_test.cpp through the program's Open
// Image).
#pragma once
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "core/iebitmap.h"
#include "tests/common/fewrows.h"
#include "tests/common/require.h"
#include "tests/common/testutil.h"

namespace ordinaryfiles {

// Pixels from any decoder, read where they lie: a Netpbm file's samples in
// its own bytes (gray or RGB, with or without alpha), or an RGB bitmap's rows.
// The large rows hold hundreds of megabytes: nothing is copied to compare.
struct TPixels {
  int32_t w = 0, h = 0;
  int depth = 3;             // samples a pixel: 1 gray, 2 gray + alpha, 3 RGB, 4 RGBA
  std::string bytes;         // a Netpbm file's bytes
  size_t at = 0;             // where its samples start
  TIEBitmap* rgb = nullptr;  // or an ie24RGB bitmap's rows
  // Row y as RGB samples into `out`.
  void RowRgb(int32_t y, std::vector<uint8_t>& out) const {
    out.resize(size_t(w) * 3);
    if (rgb) {
      const TRGB* p = rgb->GetRGBRow(y);
      for (int32_t x = 0; x < w; ++x) out[x * 3] = p[x].r, out[x * 3 + 1] = p[x].g, out[x * 3 + 2] = p[x].b;
      return;
    }
    const uint8_t* s = reinterpret_cast<const uint8_t*>(bytes.data() + at) + size_t(y) * w * depth;
    const bool gray = depth <= 2;
    for (int32_t x = 0; x < w; ++x, s += depth)
      out[x * 3] = s[0], out[x * 3 + 1] = gray ? s[0] : s[1], out[x * 3 + 2] = gray ? s[0] : s[2];
  }
};

// A binary PNM (P5 or P6, maxval 255) or a PAM (depth 1 to 4, maxval 255).
inline bool ReadNetpbm(const std::string& file, TPixels& out) {
  out = TPixels();
  out.bytes = ReadFileBytes(file);
  const std::string& b = out.bytes;
  size_t at = 0;
  auto token = [&]() {
    while (at < b.size()) {
      if (b[at] == '#') {
        while (at < b.size() && b[at] != '\n') ++at;
      } else if (std::isspace(static_cast<unsigned char>(b[at]))) {
        ++at;
      } else {
        break;
      }
    }
    const size_t from = at;
    while (at < b.size() && !std::isspace(static_cast<unsigned char>(b[at]))) ++at;
    return b.substr(from, at - from);
  };
  const std::string magic = token();
  int depth = 0;
  int64_t w = 0, h = 0, maxval = 0;
  if (magic == "P5" || magic == "P6") {
    depth = magic == "P5" ? 1 : 3;
    w = std::atoll(token().c_str());
    h = std::atoll(token().c_str());
    maxval = std::atoll(token().c_str());
  } else if (magic == "P7") {
    for (std::string t = token(); !t.empty() && t != "ENDHDR"; t = token()) {
      if (t == "WIDTH") w = std::atoll(token().c_str());
      else if (t == "HEIGHT") h = std::atoll(token().c_str());
      else if (t == "DEPTH") depth = std::atoi(token().c_str());
      else if (t == "MAXVAL") maxval = std::atoll(token().c_str());
      else if (t == "TUPLTYPE") token();
    }
  } else {
    return false;
  }
  ++at;  // the one white-space character before the samples
  if (w < 1 || h < 1 || maxval != 255 || depth < 1 || depth > 4) return false;
  if (b.size() < at + size_t(w * h * depth)) return false;
  out.w = int32_t(w);
  out.h = int32_t(h);
  out.depth = depth;
  out.at = at;
  return true;
}

// The bitmap's pixels: its own rows when it is RGB, else those of an RGB copy in `copy`.
inline TPixels FromBitmap(TIEBitmap& bitmap, TIEBitmap& copy) {
  TPixels p;
  TIEBitmap* rgb = &bitmap;
  if (bitmap.PixelFormat() != ie24RGB) {
    copy.Assign(&bitmap);
    if (!copy.ConvertPixelFormat(ie24RGB)) return p;
    rgb = &copy;
  }
  p.w = rgb->Width();
  p.h = rgb->Height();
  p.rgb = rgb;
  return p;
}

// Empty when equal within `tolerance` a sample, else what differs first.
inline std::string Differs(const TPixels& got, const TPixels& want, int tolerance) {
  if (got.w != want.w || got.h != want.h)
    return "size " + std::to_string(got.w) + "x" + std::to_string(got.h) + ", the oracle's " +
           std::to_string(want.w) + "x" + std::to_string(want.h);
  std::vector<uint8_t> a, b;
  for (int32_t y = 0; y < got.h; ++y) {
    got.RowRgb(y, a);
    want.RowRgb(y, b);
    for (size_t i = 0; i < a.size(); ++i)
      if (std::abs(int(a[i]) - int(b[i])) > tolerance)
        return "sample " + std::to_string(i % 3) + " at " + std::to_string(i / 3) + "," + std::to_string(y) + ": " +
               std::to_string(a[i]) + ", the oracle's " + std::to_string(b[i]);
  }
  return {};
}

// A bitmap against the oracle's pixels.
inline std::string Differs(TIEBitmap& bitmap, const TPixels& want, int tolerance) {
  TIEBitmap copy;
  return Differs(FromBitmap(bitmap, copy), want, tolerance);
}

// A tool the table needs: missing under CI fails, elsewhere the row is left out with a word.
inline bool Need(const std::string& tool) { return HaveTool(tool) || lumaris_test::NoteMissing(tool + " is missing"); }

inline std::string Python() { return "/usr/bin/python3"; }

inline int RunPython(const std::string& script, const std::string& args) {
  return RunTool(Python() + " -c " + ShellQuote(script) + " " + args);
}

inline std::string ImgtoolPath() { return std::string(LUMARIS_BINARY_DIR) + "/tools/imgtool"; }

// How a row's oracle reads the file.
enum class TOracle {
  Pillow,         // Pillow's frames (GIF: composed as a viewer shows them; TIFF pages)
  ImageMagick,    // ImageMagick's composite image (PSD)
  Djpeg,          // libjpeg's djpeg
  Ffmpeg,         // ffmpeg's decoded frames
  OpjDecompress,  // OpenJPEG's opj_decompress
};

struct TRow {
  const char* name;
  const char* file;
  std::vector<std::string> tools;
  // Writes the file; false when a tool failed.
  std::function<bool(const std::string& file, const std::string& dir)> make;
  TOracle oracle;
  std::vector<int32_t> frames;  // the frames compared (negative: from the end)
  int tolerance = 0;            // a sample may differ by this much from the oracle's
  // A video: a view reads its frame N by the file's name (LoadFromFile of an
  // ".avi" name), and imgtool, which reads pictures, has no frames of it.
  bool video = false;
  // Runs when the table is trimmed (the thread sanitizer stage, where a large
  // file costs minutes): the smallest file of each threaded path. Every file
  // goes through the same decoder processes, palette worker and view I/O
  // threads; the video alone adds the media library's. The first stage runs
  // every row.
  bool few = false;
};

// Whether a trimmed table (tests/common/fewrows.h) leaves the row out.
inline bool TrimmedAway(const TRow& row) { return FewRowsLimit() != 0 && !row.few; }

// Writes frame k of `file` as PNM to out for each k; the frame count to *count.
inline bool Oracle(const TRow& row, const std::string& file, const std::string& dir, const std::vector<int32_t>& frames,
            std::map<int32_t, TPixels>& out, int32_t& count) {
  const std::string list = [&] {
    std::string s;
    for (int32_t k : frames) s += (s.empty() ? "" : ",") + std::to_string(k);
    return s;
  }();
  std::string text;
  switch (row.oracle) {
    case TOracle::Pillow: {
      const char* script =
          "import sys\nfrom PIL import Image\n"
          "Image.MAX_IMAGE_PIXELS = None\n"
          "im = Image.open(sys.argv[1]); print(getattr(im, 'n_frames', 1))\n"
          "for k in map(int, sys.argv[3].split(',')):\n"
          "    im.seek(k); im.convert('RGB').save('%s/oracle%d.ppm' % (sys.argv[2], k))\n";
      text = CaptureOutput(Python() + " -c " + ShellQuote(script) + " " + ShellQuote(file) + " " + ShellQuote(dir) +
                           " " + list);
      break;
    }
    case TOracle::ImageMagick:
      text = "1";
      if (RunTool("convert " + ShellQuote(file + "[0]") + " -depth 8 " + ShellQuote(dir + "/oracle0.ppm")) != 0)
        return false;
      break;
    case TOracle::Djpeg:
      text = "1";
      if (RunTool("djpeg -pnm -outfile " + ShellQuote(dir + "/oracle0.ppm") + " " + ShellQuote(file)) != 0)
        return false;
      break;
    case TOracle::OpjDecompress:
      // A gray image as PGM, a colour one as PPM: both read as Netpbm.
      text = "1";
      if (RunTool("opj_decompress -quiet -i " + ShellQuote(file) + " -o " + ShellQuote(dir + "/oracle0.pnm") +
                  " >/dev/null") != 0)
        return false;
      std::filesystem::rename(dir + "/oracle0.pnm", dir + "/oracle0.ppm");
      break;
    case TOracle::Ffmpeg: {
      text = CaptureOutput("ffprobe -v error -count_frames -select_streams v:0 -show_entries "
                           "stream=nb_read_frames -of csv=p=0 " +
                           ShellQuote(file));
      std::string select;
      for (int32_t k : frames) select += (select.empty() ? "" : "+") + std::string("eq(n\\,") + std::to_string(k) + ")";
      if (RunTool("ffmpeg -v error -y -i " + ShellQuote(file) + " -vf " + ShellQuote("select=" + select) +
                  " -vsync 0 -pix_fmt rgb24 " + ShellQuote(dir + "/ff%d.ppm")) != 0)
        return false;
      for (size_t i = 0; i < frames.size(); ++i)
        std::filesystem::rename(dir + "/ff" + std::to_string(i + 1) + ".ppm",
                                dir + "/oracle" + std::to_string(frames[i]) + ".ppm");
      break;
    }
  }
  count = std::atoi(TrimLineEnds(text).c_str());
  for (int32_t k : frames)
    if (!ReadNetpbm(dir + "/oracle" + std::to_string(k) + ".ppm", out[k])) return false;
  return count > 0;
}

// Python that writes an animation of `frames` frames of w x h to argv[1]: a
// flat background under a bar, and a square that moves a step a frame, so
// that each frame differs a little from the one before (what an optimiser
// makes a few bytes of).
inline const char* kAnimation =
    "import sys\nfrom PIL import Image, ImageDraw\n"
    "w, h, n = int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4])\n"
    "frames = []\n"
    "for i in range(n):\n"
    "    im = Image.new('P', (w, h), 0)\n"
    "    im.putpalette([30, 60, 90, 250, 200, 20, 200, 40, 40, 20, 160, 60] + [0] * 756)\n"
    "    d = ImageDraw.Draw(im)\n"
    "    d.rectangle([0, 0, w - 1, h // 10], fill=2)\n"
    "    x = (i * 7) % (w - 20); y = h // 2 + (i * 3) % (h // 3)\n"
    "    d.rectangle([x, y, x + 15, y + 15], fill=1)\n"
    "    frames.append(im)\n"
    "frames[0].save(sys.argv[1], save_all=True, append_images=frames[1:], duration=40, loop=0)\n";

inline bool MakeAnimation(const std::string& file, int w, int h, int frames) {
  return RunPython(kAnimation, ShellQuote(file) + " " + std::to_string(w) + " " + std::to_string(h) + " " +
                                   std::to_string(frames)) == 0;
}

// A PSD by ImageMagick (a vertical gradient under a rectangle, PackBits),
// with Photoshop's JPEG thumbnail (image resource 1036) spliced into its
// resources.
inline bool MakePSDWithThumbnail(const std::string& file, const std::string& dir, int w, int h, int depth) {
  const std::string made = dir + "/made.psd", thumb = dir + "/thumb.jpg";
  const std::string size = std::to_string(w) + "x" + std::to_string(h);
  if (RunTool("convert -size " + size + " gradient:'#2040a0-#e0c020' -fill '#30b040' -draw 'rectangle " +
              std::to_string(w / 7) + "," + std::to_string(h / 5) + " " + std::to_string(w / 2) + "," +
              std::to_string(h / 2) + "' -depth " + std::to_string(depth) + " -compress RLE " + ShellQuote(made)) != 0)
    return false;
  if (RunTool("convert " + ShellQuote(made + "[0]") + " -resize 160x160 -depth 8 -quality 80 " + ShellQuote(thumb)) !=
      0)
    return false;
  const char* splice =
      "import struct, sys\n"
      "from PIL import Image\n"
      "b = open(sys.argv[1], 'rb').read(); jpg = open(sys.argv[2], 'rb').read()\n"
      "tw, th = Image.open(sys.argv[2]).size\n"
      "at = 26; cm = struct.unpack('>I', b[at:at + 4])[0]; at += 4 + cm\n"
      "rl = struct.unpack('>I', b[at:at + 4])[0]\n"
      "data = struct.pack('>IIIIIIHH', 1, tw, th, (tw * 24 + 31) // 32 * 4, (tw * 24 + 31) // 32 * 4 * th,"
      " len(jpg), 24, 1) + jpg\n"
      "res = b'8BIM' + struct.pack('>H', 1036) + b'\\0\\0' + struct.pack('>I', len(data)) + data\n"
      "if len(res) % 2: res += b'\\0'\n"
      "out = b[:at] + struct.pack('>I', rl + len(res)) + res + b[at + 4:]\n"
      "open(sys.argv[3], 'wb').write(out)\n";
  return RunPython(splice, ShellQuote(made) + " " + ShellQuote(thumb) + " " + ShellQuote(file)) == 0;
}

// A fax TIFF of `pages` Group 4 pages of 1728 x 2200 by ImageMagick and
// tiffcp: three pages that differ, in turn.
inline bool MakeFaxTIFF(const std::string& file, const std::string& dir, int pages) {
  std::string list;
  for (int k = 0; k < 3; ++k) {
    const std::string page = dir + "/page" + std::to_string(k) + ".tif";
    const int x = 100 + 400 * k;
    if (RunTool("convert -size 1728x2200 xc:white -fill black -draw 'rectangle " + std::to_string(x) + ",200 " +
                std::to_string(x + 300) + ",1900' -compress Group4 " + ShellQuote(page)) != 0)
      return false;
  }
  for (int k = 0; k < pages; ++k) list += " " + ShellQuote(dir + "/page" + std::to_string(k % 3) + ".tif");
  return RunTool("tiffcp -c g4" + list + " " + ShellQuote(file)) == 0;
}

// A gray JPEG by Pillow: a flat field with a few rectangles.
inline bool MakeJPEG(const std::string& file, int w, int h, bool progressive) {
  const char* script =
      "import sys\nfrom PIL import Image, ImageDraw\n"
      "w, h = int(sys.argv[2]), int(sys.argv[3])\n"
      "im = Image.new('L', (w, h), 60); d = ImageDraw.Draw(im)\n"
      "d.rectangle([w // 8, h // 6, w // 2, h // 3], fill=200)\n"
      "d.rectangle([w // 3, h // 2, w - 9, h - 17], fill=130)\n"
      "im.save(sys.argv[1], quality=90, progressive=sys.argv[4] == '1')\n";
  return RunPython(script, ShellQuote(file) + " " + std::to_string(w) + " " + std::to_string(h) + " " +
                               (progressive ? "1" : "0")) == 0;
}

inline const std::vector<TRow>& EdgeRows() {
  static const std::vector<TRow> rows = {
      {"GIF: 300 frames of 800x600 optimised by gifsicle", "gifsicle.gif", {"gifsicle"},
       [](const std::string& f, const std::string& dir) {
         return MakeAnimation(dir + "/plain.gif", 800, 600, 300) &&
                RunTool("gifsicle -O3 " + ShellQuote(dir + "/plain.gif") + " -o " + ShellQuote(f)) == 0;
       },
       TOracle::Pillow, {0, 78, 151, -1}},
      {"GIF: 300 frames of 200x150 written by Pillow", "pillow.gif", {},
       [](const std::string& f, const std::string&) { return MakeAnimation(f, 200, 150, 300); }, TOracle::Pillow,
       {0, 78, -1}, 0, false, true},
      {"GIF: 1000 frames of 640x480", "long.gif", {"gifsicle"},
       [](const std::string& f, const std::string& dir) {
         return MakeAnimation(dir + "/plain.gif", 640, 480, 1000) &&
                RunTool("gifsicle -O2 " + ShellQuote(dir + "/plain.gif") + " -o " + ShellQuote(f)) == 0;
       },
       TOracle::Pillow, {0, 8, 500, -1}},
      {"PSD: 6000x4000, 8 bits, with a JPEG thumbnail", "big8.psd", {"convert"},
       [](const std::string& f, const std::string& dir) { return MakePSDWithThumbnail(f, dir, 6000, 4000, 8); },
       TOracle::ImageMagick, {0}},
      {"PSD: 4000x3000, 16 bits, with a JPEG thumbnail", "big16.psd", {"convert"},
       [](const std::string& f, const std::string& dir) { return MakePSDWithThumbnail(f, dir, 4000, 3000, 16); },
       TOracle::ImageMagick, {0}, 1},
      {"AVI: a still video of 20 seconds, 500 frames of 640x480", "still.avi", {"ffmpeg", "ffprobe"},
       [](const std::string& f, const std::string& dir) {
         // A smooth picture: the platform's colour conversion takes chroma by
         // the nearest sample, ffmpeg's interpolates; they agree away from edges.
         const std::string still = dir + "/still.png";
         return RunTool("ffmpeg -v error -y -f lavfi -i "
                        "gradients=s=640x480:c0=0x2040a0:c1=0xe0c020:x0=0:y0=0:x1=639:y1=479 "
                        "-frames:v 1 " +
                        ShellQuote(still)) == 0 &&
                RunTool("ffmpeg -v error -y -loop 1 -i " + ShellQuote(still) +
                        " -t 20 -r 25 -c:v libx264 -bf 0 -pix_fmt yuv420p " + ShellQuote(f)) == 0;
       },
       TOracle::Ffmpeg, {0, 52, 250, -1}, 4, true, true},
      {"TIFF: 300 Group 4 fax pages", "fax.tif", {"convert", "tiffcp"},
       [](const std::string& f, const std::string& dir) { return MakeFaxTIFF(f, dir, 300); }, TOracle::Pillow,
       {0, 151, -1}},
      {"JPEG: 100 megapixels", "big.jpg", {"djpeg"},
       [](const std::string& f, const std::string&) { return MakeJPEG(f, 10000, 10000, false); }, TOracle::Djpeg,
       {0}},
      {"JPEG: 50 megapixels, progressive", "progressive.jpg", {"djpeg"},
       [](const std::string& f, const std::string&) { return MakeJPEG(f, 8660, 5774, true); }, TOracle::Djpeg, {0}},
  };
  return rows;
}

}  // namespace ordinaryfiles
