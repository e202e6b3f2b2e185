// PNG writer: every colour type and depth it makes, plain and Adam7, read back
// by Pillow, ImageMagick and our own reader; pngcheck on every file; the
// chunks (pHYs, bKGD, tRNS, texts) and row filters in the bytes; short and
// failing streams.
#include <gtest/gtest.h>
#include <zlib.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <algorithm>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "core/iebitmap.h"
#include "core/iemask.h"
#include "formats/pngfilt.h"
#include "formats/pngfiltw.h"
#include "io/iefileformats.h"
#include "core/ieparams.h"
#include "core/ieprogress.h"
#include "io/vizidadio.h"
#include "platform/base/stream.h"
#include "tests/common/require.h"
#include "tests/common/testimages.h"
#include "tests/common/testutil.h"

namespace test_png_write {

namespace {

// Looks at the path as given, with no search through PATH, so callers must pass a full path such
// as /usr/bin/python3.
bool Have(const char* p) { return std::filesystem::exists(p); }



// Outcome of one Write call. An abort and an exception are kept apart because the writer can set
// the flag without throwing. The bytes stay empty when the caller supplied its own stream; such a
// test looks at that stream instead.
struct Written {
  std::vector<uint8_t> bytes;
  bool aborted = false;
  bool raised = false;
  std::string message;
};

// Runs the writer without a mask and turns its two ways of failing into fields. The params are
// taken by non-const reference because the writer may correct them, as when a depth of 4 becomes
// 8. Only EInvalidGraphic is caught; another exception type would leave this helper and fail the
// test.
Written Write(TIEBitmap& bmp, TIOParamsVals& params, TStream* stream = nullptr) {
  Written w;
  TMemoryStream mem;
  TStream& s = stream ? *stream : mem;
  // A fresh flag for each call, so a failed write cannot make the next one look aborted.
  std::atomic<bool> aborting{false};
  TIOProgressRecord progress(nullptr, nullptr, &aborting);
  try {
    WritePNGStream(s, bmp, params, progress, nullptr);
  } catch (const EInvalidGraphic& e) {
    w.raised = true;
    w.message = e.what();
  }
  // Read after the try block so that it is recorded on the throwing path too; a test expects both
  // the exception and the flag.
  w.aborted = aborting.load();
  if (!stream) w.bytes.assign(mem.Memory(), mem.Memory() + mem.Size());
  return w;
}

void SaveBytes(const std::string& path, const std::vector<uint8_t>& b) {
  std::ofstream f(path, std::ios::binary);
  f.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}

// ---- The file's chunks ----
struct Chunk {
  // The four type letters as stored, case included, since Find compares them exactly.
  std::string type;
  std::vector<uint8_t> data;
};

uint32_t BE32(const uint8_t* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }

// Walks the chunk list after the 8-byte signature. Each chunk takes 4 bytes of length, 4 of type,
// the data and 4 of CRC, so IHDR with 13 data bytes starts at 8 and the next chunk at 8 + 12 + 13
// = 33. The CRC is stepped over without being checked here.
std::vector<Chunk> Chunks(const std::vector<uint8_t>& b) {
  std::vector<Chunk> out;
  size_t pos = 8;
  // Twelve bytes is the size of a chunk without data, such as IEND. An empty or very short buffer
  // never enters the loop and gives an empty list.
  while (pos + 12 <= b.size()) {
    const uint32_t len = BE32(&b[pos]);
    // A chunk cut off by the end of the buffer is dropped and the complete ones before it are
    // returned. The abort test needs this, as it parses files that stop partway.
    if (pos + 12 + len > b.size()) break;
    Chunk c;
    c.type.assign(reinterpret_cast<const char*>(&b[pos + 4]), 4);
    c.data.assign(b.begin() + long(pos + 8), b.begin() + long(pos + 8 + len));
    out.push_back(std::move(c));
    pos += 12 + len;
  }
  return out;
}

// Returns the first chunk of the type, or nullptr. The pointer goes into the caller's vector, so
// that vector has to outlive it. A file may hold several IDAT chunks, which is why RowFilters
// collects them itself.
const Chunk* Find(const std::vector<Chunk>& cs, const std::string& type) {
  for (const auto& c : cs)
    if (c.type == type) return &c;
  return nullptr;
}

// ---- Pillow ----
// One process reads every file it is given and writes what it saw of each
// beside it (<file>.pillow): a process per file costs more than its decode.
const char* kPillowScript = R"(import struct, sys
from PIL import Image
def view(path):
    im = Image.open(path); im.load()
    yield "mode " + im.mode
    yield "size %d %d" % im.size
    yield "interlace %s" % im.info.get("interlace", 0)
    yield "background " + repr(im.info.get("background")).replace(" ", "")
    for k, v in im.text.items():
        yield "text " + k.encode("utf-8").hex() + " " + str(v).encode("utf-8").hex()
    if im.mode == "I":
        raw = b"".join(struct.pack("<H", v) for v in im.getdata())
    else:
        raw = im.tobytes()
    yield "raw " + raw.hex()
    yield "rgba " + im.convert("RGBA").tobytes().hex()
for path in sys.argv[1:]:
    with open(path + ".pillow", "w") as out:
        try:
            for line in view(path):
                out.write(line + "\n")
        except Exception as e:
            out.write("error %s %s\n" % (type(e).__name__, e))
)";

// What the script reported for one file. A failure inside Pillow leaves ok false, possibly with
// some of the earlier fields already filled in.
struct PillowView {
  bool ok = false;
  std::string mode;
  int width = 0, height = 0, interlace = 0;
  std::string background;
  std::vector<std::pair<std::string, std::string>> texts;
  std::vector<uint8_t> raw, rgba;
};

// Two hex digits make one byte, so "0aff" gives 10 and 255. An odd last digit is ignored, and
// std::stoi throws when a pair does not start with a hex digit.
std::vector<uint8_t> Unhex(const std::string& h) {
  std::vector<uint8_t> out(h.size() / 2);
  for (size_t i = 0; i < out.size(); ++i) out[i] = uint8_t(std::stoi(h.substr(2 * i, 2), nullptr, 16));
  return out;
}
std::string UnhexStr(const std::string& h) {
  auto v = Unhex(h);
  return std::string(v.begin(), v.end());
}

// Reads the tagged lines the script writes. Splitting on blanks works because the script removes
// them from the background and sends texts as hex, so spaces or line breaks inside a text cannot
// break a line. An "error" line matches no tag and changes nothing.
PillowView ParsePillow(const std::string& text) {
  PillowView v;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream ls(line);
    std::string tag;
    ls >> tag;
    if (tag == "mode") ls >> v.mode;
    else if (tag == "size") ls >> v.width >> v.height;
    else if (tag == "interlace") ls >> v.interlace;
    else if (tag == "background") ls >> v.background;
    else if (tag == "text") {
      std::string k, val;
      // An empty text value has no hex digits to extract, and val then stays the empty string,
      // which is the right value.
      ls >> k >> val;
      v.texts.emplace_back(UnhexStr(k), UnhexStr(val));
    } else if (tag == "raw") {
      std::string h;
      ls >> h;
      v.raw = Unhex(h);
    } else if (tag == "rgba") {
      std::string h;
      ls >> h;
      v.rgba = Unhex(h);
      // The rgba line is the last one the script yields, so reaching it means every earlier step
      // succeeded as well.
      v.ok = true;
    }
  }
  return v;
}

// Pillow's view of each file, from one process.
std::vector<PillowView> PillowAll(const TempDir& dir, const std::vector<std::string>& files) {
  // The script is written once per folder and reused by later calls. The inner block closes the
  // file before Python starts, otherwise part of the text could still sit in the stream's buffer.
  const std::string script = dir.File("pillow_view.py");
  if (!std::filesystem::exists(script)) {
    std::ofstream f(script);
    f << kPillowScript;
  }
  std::string cmd = "/usr/bin/python3 " + ShellQuote(script);
  for (const std::string& f : files) cmd += " " + ShellQuote(f);
  // The exit status is not used: a file Pillow could not read shows up as a view whose ok is
  // false, and callers assert on that.
  RunTool(cmd + " 2>&1");
  std::vector<PillowView> views;
  for (const std::string& f : files) views.push_back(ParsePillow(ReadFileBytes(f + ".pillow")));
  return views;
}

PillowView Pillow(const TempDir& dir, const std::string& file) { return PillowAll(dir, {file})[0]; }

// pngcheck's report of each file, from one process ("" for a file it did not name).
std::vector<std::string> PngcheckAll(const std::vector<std::string>& files) {
  // Runs pngcheck over all the files and cuts its joint output into one report per file, in the
  // order of the argument. That order matters because the table test indexes the reports by case
  // number.
  std::string cmd = "pngcheck -v";
  for (const std::string& f : files) cmd += " " + ShellQuote(f);
  const std::string out = CaptureOutput(cmd + " 2>&1");
  std::vector<std::string> reports;
  for (const std::string& f : files) {
    // The blank and bracket after the name make it match as a whole, so one path that is the
    // beginning of another does not pick up the wrong report.
    const size_t at = out.find("File: " + f + " (");
    if (at == std::string::npos) {
      reports.push_back("");
      continue;
    }
    // A report runs up to the next line that starts with "File: ", or to the end of the output for
    // the last file. The + 1 keeps the line break that closes the report.
    const size_t end = out.find("\nFile: ", at);
    reports.push_back(out.substr(at, end == std::string::npos ? std::string::npos : end + 1 - at));
  }
  return reports;
}

// Error output is merged into the captured text and the comparison is exact, so a failed import,
// or any warning printed beside the 1, counts as Pillow missing.
bool PillowThere() { return Have("/usr/bin/python3") && CaptureOutput("/usr/bin/python3 -c 'import PIL; print(1)' 2>&1") == "1\n"; }

// ---- Images ----
TRGB Rgb(int r, int g, int b) { return TRGB{uint8_t(b), uint8_t(g), uint8_t(r)}; }

// A few colours in blocks: exact in any palette.
void Colours24(TIEBitmap& b, int w, int h, int colours) {
  b.Allocate(w, h, ie24RGB);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      // Blocks are two pixels wide and each row shifts by three colours. At 13x7 the sum runs from
      // 0 to 24, so asking for 40 colours gives 25. From k = 24 on the green value is negative and
      // wraps in Rgb (255 - 264 = -9 becomes 247). Colours stay distinct because k * 37 modulo 256
      // does not repeat below 256.
      const int k = (x / 2 + y * 3) % colours;
      b.SetPixelRGB(x, y, Rgb(k * 37 % 256, 255 - k * 11, k * 53 % 256));
    }
}

// Many colours: every pixel its own.
void Photo24(TIEBitmap& b, int w, int h) {
  // Channel sums above 255 wrap in Rgb's casts. At 13x7 none does, the largest being 6 * 17 + 12 *
  // 3 = 138, while the 64x48 and 200x100 images wrap many times.
  b.Allocate(w, h, ie24RGB);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) b.SetPixelRGB(x, y, Rgb(x * 9 + y, y * 17 + x * 3, (x * y) % 256));
}

// An RGB bitmap whose three channels are equal everywhere. With one sample per pixel the writer is
// expected to notice this and make a gray file instead of a palette.
void Gray24(TIEBitmap& b, int w, int h) {
  b.Allocate(w, h, ie24RGB);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      const int v = (x * 19 + y * 7) % 256;
      b.SetPixelRGB(x, y, Rgb(v, v, v));
    }
}

void Gray8(TIEBitmap& b, int w, int h) {
  b.Allocate(w, h, ie8g);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) b.SetPixelByte(x, y, uint8_t((x * 23 + y * 11) % 256));
  // Pins pure white and pure black to the first two pixels, so both ends of the scale are covered
  // whatever the formula gives. The 16-bit test relies on white at (0,0). The image must be at
  // least two pixels wide.
  b.SetPixelByte(0, 0, 255);
  b.SetPixelByte(1, 0, 0);
}

void Gray16(TIEBitmap& b, int w, int h) {
  b.Allocate(w, h, ie16g);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) b.SetPixelWord(x, y, uint16_t(x * 4099 + y * 257 + 1));
  // The two bytes differ, so a swapped byte order would show as 0x3412. The neighbour covers the
  // top of the range. At 13x7 the formula peaks at 50731, so it does not wrap.
  b.SetPixelWord(0, 0, 0x1234);
  b.SetPixelWord(1, 0, 0xFFFF);
}

// One bit per pixel with the leftmost pixel in the highest bit: x = 10 is byte 1, mask 0x20. This
// only turns bits on and leaves the others as Allocate gave them.
void Bits1(TIEBitmap& b, int w, int h) {
  b.Allocate(w, h, ie1g);
  for (int y = 0; y < h; ++y) {
    uint8_t* row = b.GetScanline(y);
    for (int x = 0; x < w; ++x)
      if ((x + y) % 3 == 0) row[x >> 3] |= uint8_t(0x80 >> (x & 7));
  }
}

// All 256 palette entries are filled with different colours, but the pixels use only indices below
// 200. At (12,6) the sum is 60 + 186 = 246, which gives index 46.
void Indexed8(TIEBitmap& b, int w, int h) {
  b.Allocate(w, h, ie8p);
  for (int i = 0; i < 256; ++i) b.SetPaletteColor(i, uint32_t((i * 7 % 256) << 16 | (255 - i) << 8 | (i * 13 % 256)));
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) b.SetPixelByte(x, y, uint8_t((x * 5 + y * 31) % 200));
}

// Alpha values 0, 128 and 255 in stripes.
void AddAlpha(TIEBitmap& b) {
  // Row 0 runs 0, 128, 255 and row 1 runs 128, 0, 255, so the pattern shifts from row to row and a
  // mixed-up row or column shows.
  TIEBitmap* a = b.GetAlphaChannel();
  for (int y = 0; y < b.Height(); ++y)
    for (int x = 0; x < b.Width(); ++x) a->SetPixelByte(x, y, uint8_t((x + 2 * y) % 3 == 0 ? 0 : (x + y) % 3 == 1 ? 128 : 255));
  // Clears the plane's Full mark once it holds values below 255. The cases built with this
  // function expect transparency in the file, while the case that leaves a new plane untouched
  // expects none.
  a->Full = false;
}

// The bitmap as RGBA, top row first, colours as GetPixelAsRGB gives them.
std::vector<uint8_t> Rgba(TIEBitmap& b) {
  // The common form in which sources, expected images and read-back images are compared. One-bit
  // pixels are unpacked here by hand, and a bitmap without an alpha plane counts as opaque.
  std::vector<uint8_t> out;
  for (int y = 0; y < b.Height(); ++y)
    for (int x = 0; x < b.Width(); ++x) {
      TRGB c;
      if (b.PixelFormat() == ie1g)
        c = (b.GetScanline(y)[x >> 3] & (0x80 >> (x & 7))) ? Rgb(255, 255, 255) : Rgb(0, 0, 0);
      else
        c = b.GetPixelAsRGB(x, y);
      out.insert(out.end(), {c.r, c.g, c.b, uint8_t(b.HasAlphaChannel() ? b.GetAlphaChannel()->GetPixelByte(x, y) : 255)});
    }
  return out;
}

// First differing pixel, or "" when equal.
std::string Diff(const std::vector<uint8_t>& got, const std::vector<uint8_t>& want, int width) {
  // The size check comes first, since the loop reads want at got's offsets. Both must hold whole
  // four-byte pixels. With width 13, a difference at byte 60 is pixel 15, reported as (2,1).
  if (got.size() != want.size()) return "sizes " + std::to_string(got.size()) + " vs " + std::to_string(want.size());
  for (size_t i = 0; i < got.size(); i += 4)
    if (std::memcmp(&got[i], &want[i], 4) != 0) {
      const size_t p = i / 4;
      char buf[160];
      std::snprintf(buf, sizeof buf, "pixel (%zu,%zu): got %d,%d,%d,%d want %d,%d,%d,%d", p % width, p / width, got[i],
                    got[i + 1], got[i + 2], got[i + 3], want[i], want[i + 1], want[i + 2], want[i + 3]);
      return buf;
    }
  return "";
}

// One row of the table: how to build the source, what to ask the writer for, and what the file
// must then contain. The name also becomes the file name, so two cases must not share one.
struct Case {
  const char* name;
  std::function<void(TIEBitmap&)> make;
  // What is asked for through SamplesPerPixel and BitsPerSample. It may differ from the depth in
  // the next field, since the writer replaces a depth it does not make for that type.
  int samples, bits;
  int colorType, depth;  // expected in IHDR
  const char* pillowMode;
  // Expected RGBA of the file from the source image (default: the source's own).
  std::function<std::vector<uint8_t>(TIEBitmap&)> expect;
};

// Given to the writer in every case of the table. It changes expected pixels only in the palette
// cases with alpha, where it is the colour of the transparent entry.
const TRGB kBackground = Rgb(10, 20, 30);

std::vector<uint8_t> OpaqueOrBackground(TIEBitmap& b) {
  // Palette with a transparent entry 0: alpha below 255 becomes entry 0, which
  // holds the background colour.
  auto v = Rgba(b);
  // Half-transparent pixels lose their level as well: one with alpha 128 is expected as 10,20,30
  // with alpha 0, the same as one with alpha 0.
  for (size_t i = 0; i < v.size(); i += 4)
    if (v[i + 3] != 255) v[i] = kBackground.r, v[i + 1] = kBackground.g, v[i + 2] = kBackground.b, v[i + 3] = 0;
  return v;
}

// The expected colours come from the bitmap's own conversion to 24 bits, so the case checks that
// the writer converts the same way, not that the CMYK conversion itself is exact.
std::vector<uint8_t> Via24(TIEBitmap& b) {
  TIEBitmap c(b.Width(), b.Height(), ie24RGB);
  EXPECT_TRUE(c.CopyAndConvertFormat(&b));
  c.RemoveAlphaChannel();
  return Rgba(c);
}

// The default expectation: the source's colours with all alpha set to 255.
std::vector<uint8_t> Opaque(TIEBitmap& b) {
  auto v = Rgba(b);
  for (size_t i = 3; i < v.size(); i += 4) v[i] = 255;
  return v;
}

// After the builder come the samples and bits asked for, then the colour type and depth expected
// (0 gray, 2 RGB, 3 palette, 6 RGBA). A size of 13x7 leaves the last byte of a 1-bit row partly
// used and still gives each of the seven Adam7 passes at least one pixel.
std::vector<Case> Cases() {
  return {
      {"gray1", [](TIEBitmap& b) { Bits1(b, 13, 7); }, 1, 1, 0, 1, "1", nullptr},
      // Two colours at one bit keep them: a two-entry palette at depth 1.
      {"pal1_two_colours", [](TIEBitmap& b) { Colours24(b, 13, 7, 2); }, 1, 1, 3, 1, "P", nullptr},
      {"gray8", [](TIEBitmap& b) { Gray8(b, 13, 7); }, 1, 8, 0, 8, "L", nullptr},
      {"gray8_from_gray_rgb", [](TIEBitmap& b) { Gray24(b, 13, 7); }, 1, 8, 0, 8, "L", nullptr},
      {"gray8_from_1bit", [](TIEBitmap& b) { Bits1(b, 13, 7); }, 1, 8, 0, 8, "L", nullptr},
      {"gray16", [](TIEBitmap& b) { Gray16(b, 13, 7); }, 1, 16, 0, 16, "I", nullptr},
      {"gray16_from_gray8", [](TIEBitmap& b) { Gray8(b, 13, 7); }, 1, 16, 0, 16, "I", nullptr},
      {"gray8_from_gray16", [](TIEBitmap& b) { Gray16(b, 13, 7); }, 1, 8, 0, 8, "L", nullptr},
      {"gray_bits4_becomes_8", [](TIEBitmap& b) { Gray8(b, 13, 7); }, 1, 4, 0, 8, "L", nullptr},
      {"indexed", [](TIEBitmap& b) { Colours24(b, 13, 7, 40); }, 1, 8, 3, 8, "P", nullptr},
      {"indexed_from_ie8p", [](TIEBitmap& b) { Indexed8(b, 13, 7); }, 1, 8, 3, 8, "P", nullptr},
      {"indexed_bits16_becomes_8", [](TIEBitmap& b) { Colours24(b, 13, 7, 40); }, 1, 16, 3, 8, "P", nullptr},
      {"indexed_bits4_becomes_8", [](TIEBitmap& b) { Colours24(b, 13, 7, 9); }, 1, 4, 3, 8, "P", nullptr},
      {"indexed_alpha",
       [](TIEBitmap& b) {
         // With one sample per pixel, alpha does not lead to RGBA: the file stays a palette image
         // with a single transparent entry.
         Colours24(b, 13, 7, 40);
         AddAlpha(b);
       },
       1, 8, 3, 8, "P", OpaqueOrBackground},
      {"indexed_alpha_from_ie8p",
       [](TIEBitmap& b) {
         // Pixel (9,5) has index 200 % 200 = 0 and alpha 255, so its colour must survive although
         // entry 0 of the file now holds the background. The source's indices therefore cannot be
         // written unchanged, and the case compares colours only.
         Indexed8(b, 13, 7);
         AddAlpha(b);
       },
       1, 8, 3, 8, "P", OpaqueOrBackground},
      {"rgb", [](TIEBitmap& b) { Photo24(b, 13, 7); }, 3, 8, 2, 8, "RGB", nullptr},
      {"rgb_from_gray8", [](TIEBitmap& b) { Gray8(b, 13, 7); }, 3, 8, 2, 8, "RGB", nullptr},
      {"rgb_from_ie8p", [](TIEBitmap& b) { Indexed8(b, 13, 7); }, 3, 8, 2, 8, "RGB", nullptr},
      {"rgb_from_cmyk",
       [](TIEBitmap& b) {
         TIEBitmap p;
         Photo24(p, 13, 7);
         b.Allocate(13, 7, ieCMYK);
         b.CopyAndConvertFormat(&p);
       },
       3, 8, 2, 8, "RGB", Via24},
      {"rgb_opaque_alpha_plane",
       [](TIEBitmap& b) {
         Photo24(b, 13, 7);
         b.GetAlphaChannel();  // all 255: no alpha in the file
       },
       3, 8, 2, 8, "RGB", nullptr},
      {"rgba",
       [](TIEBitmap& b) {
         // Three samples are asked for, yet colour type 6 is expected: the alpha plane decides.
         // The next case asks for four and must end the same way.
         Photo24(b, 13, 7);
         AddAlpha(b);
       },
       3, 8, 6, 8, "RGBA", nullptr},
      {"rgba_from_gray8",
       [](TIEBitmap& b) {
         Gray8(b, 13, 7);
         AddAlpha(b);
       },
       4, 8, 6, 8, "RGBA", nullptr},
  };
}

// The parameter is the interlace flag, so the whole table runs once plain and once with Adam7.
class PngWriteTable : public ::testing::TestWithParam<bool> {};

TEST_P(PngWriteTable, EveryTypeReadsBackInPillowImageMagickAndOurReader) {
  const bool interlaced = GetParam();
  // A missing tool does not stop the test. Each flag guards only the checks of its own reader, and
  // the read-back by our reader does not depend on them.
  const bool pillow = PillowThere() || lumaris_test::NoteMissing("Pillow");
  const bool magick = lumaris_test::NeedTools({"/usr/bin/mogrify"});
  const bool pngcheck = lumaris_test::NeedTools({"pngcheck"});
  TempDir dir("pngw");
  ASSERT_TRUE(dir.ok());
  // Every case is written and read back by our reader first; the independent
  // readers then take all the files at once (one process each), and their
  // verdicts are checked case by case.
  struct Saved {
    // Points into the cases vector, which is const and lives until the end of the test, so the
    // pointer stays valid.
    const Case* c;
    // Kept for the second loop, which still compares sizes and 16-bit levels with the source. As
    // the bitmap is on the heap, moving the pointer into saved leaves the src reference valid.
    std::unique_ptr<TIEBitmap> src;
    std::vector<uint8_t> wantRgba;
    std::string file;
  };
  const std::vector<Case> cases = Cases();
  std::vector<Saved> saved;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto owned = std::make_unique<TIEBitmap>();
    TIEBitmap& src = *owned;
    c.make(src);
    // What the writer must not change.
    const std::vector<uint8_t> before = Rgba(src);
    const TIEPixelFormat beforeFormat = src.PixelFormat();

    TIOParamsVals params;
    params.SamplesPerPixel = c.samples;
    params.BitsPerSample = c.bits;
    params.PNG_Interlaced = interlaced;
    params.PNG_Background = kBackground;
    Written w = Write(src, params);
    ASSERT_FALSE(w.raised) << w.message;
    ASSERT_FALSE(w.aborted);
    EXPECT_EQ(src.PixelFormat(), beforeFormat);
    EXPECT_EQ(Diff(Rgba(src), before, src.Width()), "");
    // The writer reports the depth it really used by changing the params: 4 bits, and 16 bits with
    // a palette, both become 8.
    if (c.bits == 4 || (c.bits == 16 && c.colorType == 3)) {
      EXPECT_EQ(params.BitsPerSample, 8);
    }

    const auto chunks = Chunks(w.bytes);
    const Chunk* ihdr = Find(chunks, "IHDR");
    ASSERT_NE(ihdr, nullptr);
    // Must hold before the fixed offsets below are read: width at 0, height at 4, depth at 8,
    // colour type at 9 and interlace at 12.
    ASSERT_EQ(ihdr->data.size(), 13u);
    EXPECT_EQ(BE32(&ihdr->data[0]), uint32_t(src.Width()));
    EXPECT_EQ(BE32(&ihdr->data[4]), uint32_t(src.Height()));
    EXPECT_EQ(ihdr->data[8], c.depth);
    EXPECT_EQ(ihdr->data[9], c.colorType);
    EXPECT_EQ(ihdr->data[12], interlaced ? 1 : 0);
    ASSERT_FALSE(chunks.empty());
    EXPECT_EQ(chunks.back().type, "IEND");

    const std::vector<uint8_t> want = c.expect ? c.expect(src) : Opaque(src);
    // Gray 16 bits: the expected RGBA has the high byte.
    std::vector<uint8_t> wantRgba = want;
    // For colour type 6 the file keeps the alpha levels, so the opaque default is replaced by the
    // source's own pixels, 128 included.
    if (src.HasAlphaChannel() && !c.expect && c.colorType == 6) wantRgba = Rgba(src);

    // Our reader.
    {
      TMemoryStream s;
      s.Write(w.bytes.data(), int64_t(w.bytes.size()));
      // Writing leaves the position at the end, and the reader starts from the current position.
      s.SetPosition(0);
      TIEBitmap back;
      TIOParamsVals rp;
      std::atomic<bool> aborting{false};
      TIOProgressRecord progress(nullptr, nullptr, &aborting);
      ReadPNGStream(s, &back, rp, false, progress);
      ASSERT_FALSE(aborting.load());
      EXPECT_EQ(rp.PNG_Interlaced, interlaced);
      auto got = Rgba(back);
      // For gray and RGB files only the colours are compared. For RGBA and palette files alpha is
      // part of the comparison, so an opaque palette must also come back with 255 throughout.
      if (c.colorType != 6 && c.colorType != 3) {
        for (size_t i = 3; i < got.size(); i += 4) got[i] = 255;
      }
      EXPECT_EQ(Diff(got, wantRgba, src.Width()), "") << "our reader";
    }

    const std::string file = dir.File(std::string(c.name) + (interlaced ? "_i" : "") + ".png");
    SaveBytes(file, w.bytes);
    saved.push_back({&c, std::move(owned), std::move(wantRgba), file});
  }

  // Files, reports, views, pixels and headers all follow the order of saved, which lets one index
  // k address them in the loop below.
  std::vector<std::string> files;
  for (const Saved& s : saved) files.push_back(s.file);
  const std::vector<std::string> checks = pngcheck ? PngcheckAll(files) : std::vector<std::string>();
  const std::vector<PillowView> views = pillow ? PillowAll(dir, files) : std::vector<PillowView>();
  // ImageMagick's IHDR as it read it, and its pixels.
  std::vector<std::string> ihdrs, pixels;
  if (magick) {
    std::vector<TMagickImage> images;
    for (const std::string& f : files) images.push_back({f, 0});
    pixels = MagickRawBatch(images, "-depth 8", "rgba",
                            "png:IHDR.bit-depth-orig: %[png:IHDR.bit-depth-orig] "
                            "png:IHDR.color-type-orig: %[png:IHDR.color-type-orig]",
                            &ihdrs);
  }
  for (size_t k = 0; k < saved.size(); ++k) {
    const Case& c = *saved[k].c;
    SCOPED_TRACE(c.name);
    TIEBitmap& src = *saved[k].src;
    const std::vector<uint8_t>& wantRgba = saved[k].wantRgba;
    const std::string& file = saved[k].file;
    if (pngcheck) {
      const std::string& out = checks[k];
      EXPECT_NE(out.find("No errors detected"), std::string::npos) << out;
    }
    if (pillow) {
      const PillowView& v = views[k];
      ASSERT_TRUE(v.ok) << "Pillow could not read " << file;
      EXPECT_EQ(v.mode, c.pillowMode);
      EXPECT_EQ(v.width, src.Width());
      EXPECT_EQ(v.height, src.Height());
      EXPECT_EQ(v.interlace, interlaced ? 1 : 0);
      if (c.depth == 16) {
        // Both bytes of every sample: an ie16g source exactly, an 8-bit one as g x 257.
        ASSERT_EQ(v.raw.size(), size_t(src.Width()) * src.Height() * 2);
        for (int y = 0; y < src.Height(); ++y)
          for (int x = 0; x < src.Width(); ++x) {
            const size_t i = (size_t(y) * src.Width() + x) * 2;
            // The script packs each 16-bit level low byte first, so the second byte is the high
            // one. An 8-bit source level of 0xAB is expected as 0xABAB, since multiplying by 257
            // repeats the byte.
            const uint16_t got = uint16_t(v.raw[i] | v.raw[i + 1] << 8);
            const uint16_t exp =
                src.PixelFormat() == ie16g ? src.GetPixelWord(x, y) : uint16_t(src.GetPixelByte(x, y) * 257);
            ASSERT_EQ(got, exp) << x << "," << y;
          }
      } else {
        EXPECT_EQ(Diff(v.rgba, wantRgba, src.Width()), "") << "Pillow";
      }
      if (std::string(c.name) == "indexed_from_ie8p") {
        // The source's indices as they are.
        ASSERT_EQ(v.raw.size(), size_t(src.Width()) * src.Height());
        for (int y = 0; y < src.Height(); ++y)
          for (int x = 0; x < src.Width(); ++x) ASSERT_EQ(v.raw[size_t(y) * src.Width() + x], src.GetPixelByte(x, y));
      }
    }
    if (magick) {
      const std::string& id = ihdrs[k];
      // The blank after the number, and the line break after the colour type, stop a prefix from
      // matching: without the blank a depth of 1 would also be found in 16.
      EXPECT_NE(id.find("png:IHDR.bit-depth-orig: " + std::to_string(c.depth) + " "), std::string::npos) << id;
      EXPECT_NE(id.find("png:IHDR.color-type-orig: " + std::to_string(c.colorType) + "\n"), std::string::npos) << id;
      // Left out for 16 bits, where the expected RGBA holds the high byte while ImageMagick rounds
      // down to 8 bits and may be one off.
      if (c.depth != 16) {
        const std::string& px = pixels[k];
        EXPECT_EQ(Diff(std::vector<uint8_t>(px.begin(), px.end()), wantRgba, src.Width()), "") << "ImageMagick";
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(PlainAndAdam7, PngWriteTable, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Adam7" : "Plain"; });


// Reads bytes back with our reader.
struct ReadBack {
  bool aborted = false;
  TIEBitmap bitmap;
  TIOParamsVals params;
};
// With native set, 16-bit gray comes back as ie16g and a palette image as ie8p, which the exact
// comparisons need. An abort is only recorded here, so callers check it themselves.
std::unique_ptr<ReadBack> ReadOurs(const std::vector<uint8_t>& bytes, bool native) {
  auto r = std::make_unique<ReadBack>();
  TMemoryStream s;
  s.Write(bytes.data(), int64_t(bytes.size()));
  s.SetPosition(0);
  r->params.IsNativePixelFormat = native;
  std::atomic<bool> aborting{false};
  TIOProgressRecord progress(nullptr, nullptr, &aborting);
  ReadPNGStream(s, &r->bitmap, r->params, false, progress);
  r->aborted = aborting.load();
  return r;
}

TEST(PngWrite, NativeGrayAndIndexedComeBackExactly) {
  TIEBitmap g16;
  Gray16(g16, 13, 7);
  TIOParamsVals p;
  p.SamplesPerPixel = 1;
  p.BitsPerSample = 16;
  auto r = ReadOurs(Write(g16, p).bytes, true);
  ASSERT_FALSE(r->aborted);
  ASSERT_EQ(r->bitmap.PixelFormat(), ie16g);
  EXPECT_EQ(r->bitmap.GetPixelWord(0, 0), 0x1234);
  EXPECT_EQ(r->bitmap.GetPixelWord(1, 0), 0xFFFF);
  for (int y = 0; y < 7; ++y)
    for (int x = 0; x < 13; ++x) ASSERT_EQ(r->bitmap.GetPixelWord(x, y), g16.GetPixelWord(x, y));

  // An 8-bit level at 16 bits: white stays white.
  TIEBitmap g8;
  Gray8(g8, 13, 7);
  r = ReadOurs(Write(g8, p).bytes, true);
  ASSERT_EQ(r->bitmap.PixelFormat(), ie16g);
  EXPECT_EQ(r->bitmap.GetPixelWord(0, 0), 0xFFFF);
  // The level at (3,2) is 3 * 23 + 2 * 11 = 91, so the file must hold 91 * 257 = 23387.
  EXPECT_EQ(r->bitmap.GetPixelWord(3, 2), g8.GetPixelByte(3, 2) * 257);

  TIEBitmap pal;
  Indexed8(pal, 13, 7);
  p.BitsPerSample = 8;
  r = ReadOurs(Write(pal, p).bytes, true);
  ASSERT_EQ(r->bitmap.PixelFormat(), ie8p);
  for (int y = 0; y < 7; ++y)
    for (int x = 0; x < 13; ++x) {
      // Index and colour are both compared, so a writer that reordered the palette would fail even
      // if the picture looked the same.
      ASSERT_EQ(r->bitmap.GetPixelByte(x, y), pal.GetPixelByte(x, y));
      ASSERT_EQ(r->bitmap.GetPaletteColor(pal.GetPixelByte(x, y)), pal.GetPaletteColor(pal.GetPixelByte(x, y)));
    }
}

TEST(PngWrite, ResolutionChunk) {
  TIEBitmap b;
  Photo24(b, 5, 4);
  // pHYs counts pixels per metre, dpi / 0.0254 rounded: 72 gives 2834.6 and so 2835, 96 gives 3780
  // and 300 gives 11811. On the way back 11811 * 0.0254 is 299.9994, so the reader must round too
  // or 300 would become 299.
  for (auto [dpi, ppm] : {std::pair{72, 2835u}, {96, 3780u}, {300, 11811u}}) {
    TIOParamsVals p;
    p.SetDpiX(dpi);
    // In the 72 dpi round the vertical value is different, so swapped axes would be caught.
    p.SetDpiY(dpi == 72 ? 300 : dpi);
    const auto cs = Chunks(Write(b, p).bytes);
    const Chunk* phys = Find(cs, "pHYs");
    ASSERT_NE(phys, nullptr);
    ASSERT_EQ(phys->data.size(), 9u);
    EXPECT_EQ(BE32(&phys->data[0]), ppm);
    EXPECT_EQ(BE32(&phys->data[4]), dpi == 72 ? 11811u : ppm);
    EXPECT_EQ(phys->data[8], 1);  // metre
    auto r = ReadOurs(Write(b, p).bytes, false);
    EXPECT_EQ(r->params.DpiX, dpi);
  }
}

// The case names steer the checks further down: "rgb", anything starting with "gray", and
// otherwise a palette. A new case needs a name that leads to the right branch.
TEST(PngWrite, BackgroundChunkPerType) {
  const TRGB bg = Rgb(200, 100, 50);
  struct {
    const char* name;
    std::function<void(TIEBitmap&)> make;
    int samples, bits;
  } cases[] = {
      {"rgb", [](TIEBitmap& b) { Photo24(b, 9, 5); }, 3, 8},
      {"gray8", [](TIEBitmap& b) { Gray8(b, 9, 5); }, 1, 8},
      {"gray16", [](TIEBitmap& b) { Gray8(b, 9, 5); }, 1, 16},
      {"gray1", [](TIEBitmap& b) { Bits1(b, 9, 5); }, 1, 1},
      {"indexed", [](TIEBitmap& b) { Colours24(b, 9, 5, 12); }, 1, 8},
      {"indexed_alpha",
       [](TIEBitmap& b) {
         Colours24(b, 9, 5, 12);
         AddAlpha(b);
       },
       1, 8},
  };
  // The gray level expected for the background: (4200 + 7100 + 400) / 100 = 117. It is written as
  // 117 at 8 bits, as 117 * 257 = 30069 at 16 bits, and as 0 at 1 bit because it lies below 128.
  const int gray = (200 * 21 + 100 * 71 + 50 * 8) / 100;
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    TIEBitmap b;
    c.make(b);
    TIOParamsVals p;
    p.SamplesPerPixel = c.samples;
    p.BitsPerSample = c.bits;
    p.PNG_Background = bg;
    Written w = Write(b, p);
    const auto cs = Chunks(w.bytes);
    const Chunk* bkgd = Find(cs, "bKGD");
    ASSERT_NE(bkgd, nullptr);
    const std::string name = c.name;
    if (name == "rgb") {
      ASSERT_EQ(bkgd->data.size(), 6u);
      // Every channel takes two bytes, high byte first, even when the image has 8 bits per sample.
      EXPECT_EQ(bkgd->data, (std::vector<uint8_t>{0, 200, 0, 100, 0, 50}));
    } else if (name.rfind("gray", 0) == 0) {
      // A gray bKGD is a two-byte number at every depth, so the 1-bit and 8-bit levels sit in the
      // second byte.
      ASSERT_EQ(bkgd->data.size(), 2u);
      const int v = bkgd->data[0] << 8 | bkgd->data[1];
      EXPECT_EQ(v, name == "gray8" ? gray : name == "gray16" ? gray * 257 : (gray >= 128 ? 1 : 0));
    } else {
      ASSERT_EQ(bkgd->data.size(), 1u);
      const Chunk* plte = Find(cs, "PLTE");
      ASSERT_NE(plte, nullptr);
      const size_t i = bkgd->data[0];
      ASSERT_LT(i * 3 + 2, plte->data.size());
      if (name == "indexed_alpha") {
        // Entry 0 holds the background and is the one transparent entry.
        EXPECT_EQ(i, 0u);
        EXPECT_EQ(plte->data[0], 200);
        EXPECT_EQ(plte->data[1], 100);
        EXPECT_EQ(plte->data[2], 50);
        const Chunk* trns = Find(cs, "tRNS");
        ASSERT_NE(trns, nullptr);
        // A single byte is enough: PNG treats palette entries beyond the end of tRNS as opaque.
        EXPECT_EQ(trns->data, std::vector<uint8_t>{0});
      } else {
        // The palette entry nearest to the background.
        int best = 1 << 30;
        for (size_t k = 0; k + 2 < plte->data.size(); k += 3)
          best = std::min(best, std::abs(plte->data[k] - 200) + std::abs(plte->data[k + 1] - 100) +
                                    std::abs(plte->data[k + 2] - 50));
        // Compares distances and not indices, so when two entries are equally near the writer may
        // pick either.
        EXPECT_EQ(std::abs(plte->data[i * 3] - 200) + std::abs(plte->data[i * 3 + 1] - 100) +
                      std::abs(plte->data[i * 3 + 2] - 50),
                  best);
      }
    }
    auto r = ReadOurs(w.bytes, false);
    ASSERT_FALSE(r->aborted);
    // Only these two files store the exact background. The gray ones keep just its level and the
    // plain palette one its nearest entry, so the original colour cannot come back.
    if (name == "rgb" || name == "indexed_alpha") {
      EXPECT_EQ(r->params.PNG_Background, bg);
    }
  }
}

TEST(PngWrite, TextsPillowSees) {
  if (!PillowThere()) LUMARIS_MISSING() << "Pillow missing";
  TempDir dir("pngw");
  TIEBitmap b;
  Photo24(b, 5, 4);
  TIOParamsVals p;
  // Five keys against four values: the empty key is skipped together with its value, and "Extra"
  // has no value to go with it. Three texts should reach the file.
  p.PNG_TextKeys = {"Title", "Author", "Comment", "", "Extra"};
  p.PNG_TextValues = {"Plain words", "Zo\xC3\xAB", "\xD0\x96\xD1\x83\xD0\xBA beetle", "no key"};
  Written w = Write(b, p);
  ASSERT_FALSE(w.raised);
  const auto cs = Chunks(w.bytes);
  // Latin-1 text in tEXt, other text in iTXt as UTF-8.
  int text = 0, itxt = 0;
  for (const auto& c : cs) {
    if (c.type == "tEXt") {
      ++text;
      const std::string s(c.data.begin(), c.data.end());
      if (s.rfind("Author", 0) == 0) {
        // The explicit length of 10 is needed because the expected bytes contain a zero after the
        // keyword, where a plain literal would end: 6 + 1 + 3 bytes.
        EXPECT_EQ(s, std::string("Author\0Zo\xEB", 10));
      }
    }
    if (c.type == "iTXt") ++itxt;
  }
  EXPECT_EQ(text, 2);
  EXPECT_EQ(itxt, 1);
  const std::string file = dir.File("texts.png");
  SaveBytes(file, w.bytes);
  const PillowView v = Pillow(dir, file);
  ASSERT_TRUE(v.ok);
  const std::vector<std::pair<std::string, std::string>> want = {
      {"Title", "Plain words"}, {"Author", "Zo\xC3\xAB"}, {"Comment", "\xD0\x96\xD1\x83\xD0\xBA beetle"}};
  EXPECT_EQ(v.texts, want);
  auto r = ReadOurs(w.bytes, false);
  EXPECT_EQ(r->params.PNG_TextKeys, (std::vector<std::string>{"Title", "Author", "Comment"}));

  // Keywords libpng would refuse are left out or shortened, never failing the file.
  TIOParamsVals odd;
  // In turn: longer than the 79 characters PNG allows, nothing usable once control characters are
  // gone, surplus blanks, and a normal key. Only the second is dropped; for the third just the
  // value is checked.
  odd.PNG_TextKeys = {std::string(100, 'K'), "\x01\x02", "  spaced  key ", "Ok"};
  odd.PNG_TextValues = {"long", "control", "spaces", "fine"};
  Written ow = Write(b, odd);
  ASSERT_FALSE(ow.raised) << ow.message;
  auto ro = ReadOurs(ow.bytes, false);
  ASSERT_FALSE(ro->aborted);
  EXPECT_EQ(ro->params.PNG_TextValues, (std::vector<std::string>{"long", "spaces", "fine"}));
  ASSERT_EQ(ro->params.PNG_TextKeys.size(), 3u);
  EXPECT_EQ(ro->params.PNG_TextKeys[0], std::string(79, 'K'));
  // r still holds the read-back of the first file, so this line checks the values of the ordinary
  // texts and not of the odd ones.
  EXPECT_EQ(r->params.PNG_TextValues,
            (std::vector<std::string>{"Plain words", "Zo\xC3\xAB", "\xD0\x96\xD1\x83\xD0\xBA beetle"}));
}

// The filter byte of every row of a non-interlaced file.
std::vector<int> RowFilters(const std::vector<uint8_t>& bytes, size_t rowBytes, int height) {
  // The IDAT chunks together form one zlib stream that may be split anywhere, so they are joined
  // before inflating.
  std::vector<uint8_t> z;
  for (const auto& c : Chunks(bytes))
    if (c.type == "IDAT") z.insert(z.end(), c.data.begin(), c.data.end());
  // Each row is stored as one filter byte followed by its pixels. Interlaced files have rows of
  // varying length, so this layout would not fit them.
  std::vector<uint8_t> raw((rowBytes + 1) * height);
  uLongf n = raw.size();
  // An empty result stands for data that does not inflate or has an unexpected size, and the
  // callers' check on the number of rows then fails.
  if (uncompress(raw.data(), &n, z.data(), z.size()) != Z_OK || n != raw.size()) return {};
  std::vector<int> out;
  for (int y = 0; y < height; ++y) out.push_back(raw[y * (rowBytes + 1)]);
  return out;
}

TEST(PngWrite, FilterAndCompressionLevel) {
  TIEBitmap b;
  Photo24(b, 64, 48);
  // Pairs of the PNG_Filter setting and the filter type found in the file: 0 gives None (0), 1
  // gives Sub (1) and 2 gives Paeth (4). The setting is not the type number itself.
  for (auto [filter, type] : {std::pair{0, 0}, {1, 1}, {2, 4}}) {
    TIOParamsVals p;
    p.PNG_Filter = uint8_t(filter);
    const auto f = RowFilters(Write(b, p).bytes, 64 * 3, 48);
    ASSERT_EQ(f.size(), 48u);
    for (int t : f) ASSERT_EQ(t, type) << "PNG_Filter " << filter;
  }
  TIOParamsVals p;
  p.PNG_Filter = 9;  // libpng chooses per row
  EXPECT_EQ(RowFilters(Write(b, p).bytes, 64 * 3, 48).size(), 48u);

  p.PNG_Compression = 0;
  const size_t stored = Write(b, p).bytes.size();
  p.PNG_Compression = 9;
  const size_t packed = Write(b, p).bytes.size();
  // Level 0 stores without packing, so the file must exceed the 64 * 48 * 3 = 9216 bytes of
  // pixels. The filter setting from above still applies to both files, so only the level differs.
  EXPECT_GT(stored, size_t(64 * 48 * 3));
  EXPECT_LT(packed, stored / 2);
}

// A stream that takes `room` bytes and then no more, or raises on writing.
class LimitedStream : public TMemoryStream {
public:
  // The room is the total size the stream may reach, not a limit for each write.
  explicit LimitedStream(int64_t room, bool raise = false) : room_(room), raise_(raise) {}
  int64_t Write(const void* buffer, int64_t count) override {
    // With room for 300 bytes and 290 taken, a write of 50 stores 10 and returns 10, and later
    // writes return 0. In raising mode the same write throws and stores nothing.
    if (Size() + count > room_) {
      if (raise_) throw EWriteError("disk full");
      const int64_t n = std::max<int64_t>(room_ - Size(), 0);
      return TMemoryStream::Write(buffer, n);
    }
    return TMemoryStream::Write(buffer, count);
  }

private:
  int64_t room_;
  bool raise_;
};

// A full stream counts as an abort, not as an error of the library: whether the stream returns a
// short count or throws, the flag must be set and no exception may reach the caller.
TEST(PngWrite, ShortOrFailingStreamSetsAbortingWithoutEnd) {
  TIEBitmap b;
  Photo24(b, 200, 100);
  for (bool raise : {false, true}) {
    SCOPED_TRACE(raise ? "raising stream" : "short stream");
    LimitedStream s(300, raise);
    TIOParamsVals p;
    Written w = Write(b, p, &s);
    EXPECT_TRUE(w.aborted);
    EXPECT_FALSE(w.raised);
    EXPECT_LE(s.Size(), 300);
  }
}

TEST(PngWrite, LibpngErrorRaisesAfterAborting) {
  // Wider than libpng accepts (its one-million-pixel width limit).
  TIEBitmap wide;
  // One bit per pixel and a single row keep this very wide image small in memory.
  ASSERT_TRUE(wide.Allocate(1000001, 1, ie1g));
  TIOParamsVals p;
  p.SamplesPerPixel = 1;
  p.BitsPerSample = 1;
  Written w = Write(wide, p);
  EXPECT_TRUE(w.raised);
  EXPECT_EQ(w.message, "Error on creating PNG");
  EXPECT_TRUE(w.aborted);

  // Never allocated, so it has no size; the writer must refuse it in the same way as the oversized
  // one.
  TIEBitmap empty;
  w = Write(empty, p);
  EXPECT_TRUE(w.raised);
  EXPECT_TRUE(w.aborted);

  // The same writer state works again afterwards.
  TIEBitmap ok;
  Photo24(ok, 4, 4);
  TIOParamsVals q;
  w = Write(ok, q);
  EXPECT_FALSE(w.raised);
  EXPECT_FALSE(w.aborted);
}

TEST(PngWrite, ProgressAndCallerAbort) {
  TIEBitmap b;
  Photo24(b, 16, 50);
  for (bool interlaced : {false, true}) {
    TIOParamsVals p;
    p.PNG_Interlaced = interlaced;
    std::vector<int> seen;
    std::atomic<bool> aborting{false};
    TIOProgressRecord progress([&](TObject*, int per) { seen.push_back(per); }, nullptr, &aborting);
    TMemoryStream s;
    WritePNGStream(s, b, p, progress, nullptr);
    EXPECT_FALSE(aborting.load());
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.back(), 100);
    // Holds for Adam7 as well, where the rows are gone through in several passes: progress must
    // not start again with each pass.
    EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end()));

    // The caller stops it: no end chunk, no exception.
    seen.clear();
    TIOProgressRecord stop([&](TObject*, int per) {
      seen.push_back(per);
      // The callback raises the same flag the writer checks, so the writer has to look at it after
      // reporting progress. It may report a few more values, but must not reach 100.
      if (per >= 10) aborting = true;
    }, nullptr, &aborting);
    TMemoryStream s2;
    WritePNGStream(s2, b, p, stop, nullptr);
    EXPECT_TRUE(aborting.load());
    EXPECT_LT(seen.back(), 100);
    aborting = false;
    const auto cs = Chunks(std::vector<uint8_t>(s2.Memory(), s2.Memory() + s2.Size()));
    // Without IEND a reader can tell that the file is incomplete.
    EXPECT_EQ(Find(cs, "IEND"), nullptr);
  }
}


TEST(PngWrite, AlphaFromMaskOrPlane) {
  TIEBitmap b;
  Photo24(b, 11, 6);
  AddAlpha(b);
  TIEBitmap* plane = b.GetAlphaChannel();
  TIOParamsVals p;
  // The reference file, with alpha taken from the bitmap's own plane. No mask is passed here.
  const Written viaPlane = Write(b, p);

  // An 8-bit mask with the same values gives the same file.
  TIEMask mask8;
  ASSERT_TRUE(mask8.AllocateBits(11, 6, 8));
  for (int y = 0; y < 6; ++y)
    for (int x = 0; x < 11; ++x) mask8.SetPixel(x, y, plane->GetPixelByte(x, y));
  TIEBitmap opaque;
  Photo24(opaque, 11, 6);
  // Does the same as Write but hands over a mask. The bitmap passed in below has no alpha plane,
  // so transparency in the result can come only from the mask.
  auto writeWithMask = [&](TIEBitmap& bmp, TIEMask* m, TIOParamsVals& params) {
    TMemoryStream s;
    std::atomic<bool> aborting{false};
    TIOProgressRecord progress(nullptr, nullptr, &aborting);
    WritePNGStream(s, bmp, params, progress, m);
    EXPECT_FALSE(aborting.load());
    return std::vector<uint8_t>(s.Memory(), s.Memory() + s.Size());
  };
  // The whole files are compared byte for byte, which works because both writes use the same
  // params and so the same filter and compression.
  EXPECT_EQ(writeWithMask(opaque, &mask8, p), viaPlane.bytes);

  // A 1-bit mask: set pixels opaque, the rest transparent.
  TIEMask mask1;
  ASSERT_TRUE(mask1.AllocateBits(11, 6, 1));
  for (int y = 0; y < 6; ++y)
    for (int x = 0; x < 11; ++x) mask1.SetPixel(x, y, (x + y) % 2 ? 255 : 0);
  auto r = ReadOurs(writeWithMask(opaque, &mask1, p), false);
  ASSERT_TRUE(r->bitmap.HasAlphaChannel());
  for (int y = 0; y < 6; ++y)
    for (int x = 0; x < 11; ++x) ASSERT_EQ(r->bitmap.GetAlphaChannel()->GetPixelByte(x, y), (x + y) % 2 ? 255 : 0);

  // A full mask, or one of another size: no alpha in the file.
  TIEMask full;
  ASSERT_TRUE(full.AllocateBits(11, 6, 8));
  // A mask that is opaque everywhere carries no information, so the file is expected as colour
  // type 2, the same as without a mask.
  full.Fill(255);
  const auto plain = Chunks(writeWithMask(opaque, &full, p));
  EXPECT_EQ(Find(plain, "IHDR")->data[9], 2);
  TIEMask small;
  ASSERT_TRUE(small.AllocateBits(5, 5, 8));
  // The temporary chunk list lives until the end of this full expression, so the pointer from Find
  // may be used here but must not be stored.
  EXPECT_EQ(Find(Chunks(writeWithMask(opaque, &small, p)), "IHDR")->data[9], 2);
}


// ---- The I/O component's PNG methods ----

TEST(PngMethods, StreamLoadStopsAfterTheEndChunkAndKeepsBackgroundOfFile) {
  TIEBitmap src;
  Photo24(src, 9, 5);
  TIOParamsVals p;
  p.PNG_Background = Rgb(1, 2, 3);
  Written w = Write(src, p);
  TMemoryStream s;
  s.Write(w.bytes.data(), int64_t(w.bytes.size()));
  const char tail[] = "and then other bytes";
  // sizeof counts the closing zero too, so 21 bytes follow the image. The load must leave the
  // position right behind IEND, where a caller could go on reading.
  s.Write(tail, sizeof tail);
  s.SetPosition(0);

  TVizidAdIO io;
  // White differs from the file's 1,2,3, so the last check shows that the bKGD chunk replaced the
  // component's colour.
  io.SetBackground(TColor(0x00FFFFFF));
  io.LoadFromStreamPNG(s);
  ASSERT_FALSE(io.Aborting());
  EXPECT_EQ(s.Position(), int64_t(w.bytes.size()));
  EXPECT_EQ(Diff(Rgba(*io.IEBitmap()), Rgba(src), 9), "");
  EXPECT_EQ(io.Params().FileType, ioPNG);
  EXPECT_EQ(io.Background(), TRGBToTColor(Rgb(1, 2, 3)));
}

TEST(PngMethods, FileLoadKeepsComponentBackgroundWithoutBkgd) {
  const std::string plain = TestDataDir() + "/png/rgb8.png";  // no bKGD chunk
  TVizidAdIO io;
  const TColor mine = TRGBToTColor(Rgb(40, 50, 60));
  io.SetBackground(mine);
  io.LoadFromFilePNG(plain);
  ASSERT_FALSE(io.Aborting());
  // Without a bKGD chunk the component's colour is carried into the params, instead of the load
  // resetting it.
  EXPECT_EQ(io.Params().PNG_Background, Rgb(40, 50, 60));
  EXPECT_EQ(io.Background(), mine);
  EXPECT_EQ(io.Params().FileName, plain);
  EXPECT_EQ(io.Params().FileType, ioPNG);

  TempDir dir("pngw");
  TIEBitmap src;
  Photo24(src, 9, 5);
  TIOParamsVals p;
  p.PNG_Background = Rgb(7, 8, 9);
  const std::string withBkgd = dir.File("bkgd.png");
  SaveBytes(withBkgd, Write(src, p).bytes);
  // The same component loads a second file, so its background must now give way to the one stored
  // there.
  io.LoadFromFilePNG(withBkgd);
  ASSERT_FALSE(io.Aborting());
  EXPECT_EQ(io.Background(), TRGBToTColor(Rgb(7, 8, 9)));
}

TEST(PngMethods, ImageWithAlphaSavesAsRgbaAndLoadsBack) {
  TempDir dir("pngw");
  TVizidAdIO io;
  Photo24(*io.IEBitmap(), 10, 6);
  AddAlpha(*io.IEBitmap());
  const auto want = Rgba(*io.IEBitmap());
  const std::string file = dir.File("alpha.png");
  io.SaveToFilePNG(file);
  ASSERT_FALSE(io.Aborting());
  EXPECT_EQ(io.Params().FileName, file);
  EXPECT_EQ(io.Params().FileType, ioPNG);
  const std::vector<uint8_t> bytes = ReadFileData(file);
  EXPECT_EQ(Find(Chunks(bytes), "IHDR")->data[9], 6);

  TVizidAdIO back;
  back.LoadFromFilePNG(file);
  ASSERT_FALSE(back.Aborting());
  EXPECT_EQ(Diff(Rgba(*back.IEBitmap()), want, 10), "");

  back.ParamsFromFile(file);
  EXPECT_EQ(back.Params().Width, 10);
  // The loaded file has colour type 6, so alpha counts as the fourth sample.
  EXPECT_EQ(back.Params().SamplesPerPixel, 4);

  TMemoryStream ms;
  io.SaveToStreamPNG(ms);
  ASSERT_FALSE(io.Aborting());
  // Saving to a stream must give the same bytes as saving to a file, so neither the file name nor
  // the earlier save may influence the output.
  EXPECT_EQ(std::vector<uint8_t>(ms.Memory(), ms.Memory() + ms.Size()), bytes);
}

TEST(PngMethods, FailedSaveKeepsTheOldFile) {
  TempDir dir("pngw");
  const std::string file = dir.File("old.png");
  // Three bytes that are no PNG at all: if the failed save had opened or cut the target, the size
  // checked below would change.
  SaveBytes(file, {'o', 'l', 'd'});
  TVizidAdIO io;
  // One pixel wider than libpng's limit, so the save fails inside the library and not on the disk.
  ASSERT_TRUE(io.IEBitmap()->Allocate(1000001, 1, ie1g));
  io.Params().SamplesPerPixel = 1;
  io.Params().BitsPerSample = 1;
  // The library's refusal reaches the caller after the clean-up.
  EXPECT_ANY_THROW(io.SaveToFilePNG(file));
  EXPECT_TRUE(io.Aborting());
  EXPECT_EQ(std::filesystem::file_size(file), 3u);
  // The old file must be the only entry left in the folder, so a failed save may not leave a
  // temporary file behind.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.Path()), {}), 1);
}

}  // namespace

}  // namespace test_png_write
