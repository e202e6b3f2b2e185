// PNG reader over the real-world sample PNGs: every file gives the pixels and
// alpha of the independent readers; where Pillow differs, the table says why.
// (Broken and truncated files are in test_png.cpp.)
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "tests/common/require.h"
#include "tests/common/testimages.h"
#include "tests/common/testutil.h"
#include "core/iebitmap.h"
#include "formats/pngfilt.h"
#include "core/ieparams.h"
#include "core/ieprogress.h"
#include "platform/base/stream.h"

namespace test_png_samples {

namespace {

// Our pixels as RGBA bytes (1-bit gray as 0/255, no alpha plane as 255).
std::string OurRgba(TIEBitmap& b) {
  std::string out;
  out.reserve(size_t(b.Width()) * b.Height() * 4);
  const bool a = b.HasAlphaChannel();
  for (int y = 0; y < b.Height(); ++y) {
    const uint8_t* row = b.GetScanline(y);
    const uint8_t* arow = a ? b.GetAlphaChannel()->GetScanline(y) : nullptr;
    for (int x = 0; x < b.Width(); ++x) {
      if (b.PixelFormat() == ie1g) {
        const char v = (row[x >> 3] & (0x80 >> (x & 7))) ? char(255) : char(0);
        out += v;
        out += v;
        out += v;
      } else {
        out += char(row[x * 3 + 2]);
        out += char(row[x * 3 + 1]);
        out += char(row[x * 3 + 0]);
      }
      out += a ? char(arow[x]) : char(255);
    }
  }
  return out;
}

// Where two equally long RGBA strings differ by more than tol: "" when they
// agree, else the first such pixel.
std::string Compare(const std::string& ours, const std::string& theirs, int width, int tol) {
  if (ours.size() != theirs.size())
    return "size " + std::to_string(ours.size()) + " vs " + std::to_string(theirs.size());
  for (size_t i = 0; i < ours.size(); ++i)
    if (std::abs(int(uint8_t(ours[i])) - int(uint8_t(theirs[i]))) > tol) {
      const size_t px = i / 4;
      return "pixel (" + std::to_string(px % width) + "," + std::to_string(px / width) + ") channel " +
             std::to_string(i % 4) + ": " + std::to_string(uint8_t(ours[i])) + " vs " +
             std::to_string(uint8_t(theirs[i]));
    }
  return "";
}

// Reads the bytes into bmp; true when the read aborted.
bool Read(const std::string& bytes, TIEBitmap* bmp, TIOParamsVals& params) {
  TMemoryStream s;
  if (!bytes.empty()) s.Write(bytes.data(), int64_t(bytes.size()));
  s.SetPosition(0);
  std::atomic<bool> aborting{false};
  TIOProgressRecord progress(nullptr, nullptr, &aborting);
  ReadPNGStream(s, bmp, params, false, progress);
  return aborting.load();
}

enum class Expect {
  Same,    // read, pixels and alpha equal to Pillow's and ImageMagick's
  Magick,  // read, pixels and alpha equal to ImageMagick's; Pillow differs (see why)
};

struct Sample {
  const char* file;
  Expect expect;
  const char* why;
  int texts = -1;  // number of texts the read must give (-1: not checked)
};

// Files that do not simply match both oracles; every other PNG of the folder
// must read and match both.
const Sample kSamples[] = {
    {"png_decompression_dos.png", Expect::Magick,
     "three zTXt chunks of 2 MB each: within our chunk limit, so they are kept; Pillow refuses "
     "texts over its own 1 MB limit",
     3},
    {"1_trns.png", Expect::Magick,
     "1-bit gray with tRNS gray 0x00FF, a level 1 bit cannot hold, so no pixel matches it (libpng "
     "warns, ImageMagick ignores it); Pillow compares it with its 0/255 expansion and makes white "
     "transparent"},
    {"unknown_compression_method.png", Expect::Magick,
     "an iCCP chunk with compression method 1: an ancillary chunk that cannot be decoded is "
     "skipped and the image stands; Pillow refuses the whole file"},
};

const char kPillowScript[] = R"(
import os, sys
from PIL import Image
out = sys.argv[1]
for f in sys.argv[2:]:
    n = os.path.basename(f)
    try:
        im = Image.open(f)
        im.load()
        if im.mode in ('I;16', 'I;16B', 'I'):
            # Pillow clips 16-bit gray when converting: take the high byte as
            # 8-bit readers do, and the tRNS level as alpha.
            t = im.info.get('transparency')
            data = bytearray()
            for v in im.getdata():
                data += bytes((v >> 8,) * 3 + (0 if v == t else 255,))
            open(os.path.join(out, n + '.pil'), 'wb').write(bytes(data))
            continue
        open(os.path.join(out, n + '.pil'), 'wb').write(im.convert('RGBA').tobytes())
    except Exception as e:
        print(n, type(e).__name__, e)
)";

}  // namespace

TEST(PNGSamples, MatchPillowAndImageMagickOrFailCleanly) {
  LUMARIS_TESTIMAGE(dir, "pillow");
  if (!std::filesystem::is_directory(dir)) LUMARIS_MISSING() << "no " << dir;
  if (!HaveTool("/usr/bin/mogrify") || !HaveTool("/usr/bin/python3"))
    LUMARIS_MISSING() << "ImageMagick or Python missing";
  if (RunTool("/usr/bin/python3 -c 'import PIL' 2>/dev/null") != 0) LUMARIS_MISSING() << "Pillow missing";

  std::vector<std::string> files;
  for (const auto& e : std::filesystem::directory_iterator(dir))
    if (e.path().extension() == ".png") files.push_back(e.path().filename().string());
  std::sort(files.begin(), files.end());
  ASSERT_GT(files.size(), 100u);

  std::map<std::string, const Sample*> table;
  for (const Sample& s : kSamples) {
    table[s.file] = &s;
    EXPECT_TRUE(std::filesystem::exists(dir + "/" + s.file)) << s.file;
  }

  // Both oracles decode every file once, into a private folder.
  TempDir tmp("lumaris-pngsamples");
  ASSERT_TRUE(tmp.ok());
  {
    std::ofstream(tmp.File("pil.py")) << kPillowScript;
    std::string cmd = "/usr/bin/python3 " + ShellQuote(tmp.File("pil.py")) + " " + ShellQuote(tmp.Path());
    for (const auto& f : files) cmd += " " + ShellQuote(dir + "/" + f);
    CaptureOutput(cmd + " 2>&1");
  }
  // ImageMagick's first image of each file, from one process. Its raw output
  // would turn a file marked linear (gAMA 1.0) into sRGB values; the samples
  // as stored are what a reader returns, so the colour space is relabelled.
  std::vector<TMagickImage> images;
  for (const auto& f : files) images.push_back({dir + "/" + f, 0});
  const std::vector<std::string> magick = MagickRawBatch(images, "-set colorspace sRGB -depth 8", "rgba");

  int same = 0;
  for (size_t n = 0; n < files.size(); ++n) {
    const std::string& f = files[n];
    SCOPED_TRACE(f);
    const auto it = table.find(f);
    const Expect expect = it == table.end() ? Expect::Same : it->second->expect;
    const std::string bytes = ReadFileBytes(dir + "/" + f);

    // The file cut in half aborts and keeps the previous image.
    {
      TIEBitmap prev;
      prev.Allocate(3, 2, ie24RGB);
      for (int y = 0; y < 2; ++y)
        for (int i = 0; i < 9; ++i) prev.GetScanline(y)[i] = uint8_t(i + y);
      TIOParamsVals params;
      EXPECT_TRUE(Read(bytes.substr(0, bytes.size() / 2), &prev, params));
      ASSERT_EQ(prev.Width(), 3);
      ASSERT_EQ(prev.Height(), 2);
      ASSERT_EQ(prev.PixelFormat(), ie24RGB);
      EXPECT_EQ(prev.GetScanline(1)[8], 9);
    }

    TIEBitmap bmp;
    TIOParamsVals params;
    const bool aborted = Read(bytes, &bmp, params);
    EXPECT_FALSE(aborted);
    if (aborted) continue;
    EXPECT_EQ(bmp.Width(), params.Width);
    EXPECT_EQ(bmp.Height(), params.Height);
    // 16-bit samples: we keep the high byte, ImageMagick rounds v*255/65535.
    const int tol = bytes.size() > 24 && uint8_t(bytes[24]) == 16 ? 1 : 0;
    const std::string ours = OurRgba(bmp);
    const std::string pil = ReadFileBytes(tmp.File(f + ".pil"));
    const std::string& im = magick[n];
    if (expect == Expect::Magick)
      EXPECT_NE(Compare(ours, pil, bmp.Width(), tol), "") << "Pillow now agrees: drop the row";
    else
      EXPECT_EQ(Compare(ours, pil, bmp.Width(), tol), "") << "against Pillow";
    EXPECT_EQ(Compare(ours, im, bmp.Width(), tol), "") << "against ImageMagick";
    if (it != table.end() && it->second->texts >= 0) {
      ASSERT_EQ(params.PNG_TextKeys.size(), size_t(it->second->texts));
      ASSERT_EQ(params.PNG_TextValues.size(), size_t(it->second->texts));
      for (const auto& v : params.PNG_TextValues) EXPECT_EQ(v.size(), 2u << 20);
    }
    ++same;
  }
  EXPECT_GT(same, 150);
}

// A zTXt and an iCCP chunk of 16 KB each that inflate to 16 MB, twice the
// reader's limit for one chunk (png_set_chunk_malloc_max): libpng inflates a
// zTXt only up to the limit and checks the profile length an iCCP declares
// before allocating it, then skips the chunk (an ancillary chunk that cannot be read is not an error), so the
// image reads cleanly, the texts around the bomb are kept and the bomb's is not.
TEST(PNGSamples, DecompressionBombsAreSkipped) {
  struct Bomb {
    const char* file;
    std::vector<std::pair<std::string, size_t>> texts;  // keyword, value length
  };
  const Bomb bombs[] = {
      {"ztxt_bomb.png", {{"small", 1u << 20}, {"after", 4}}},  // 1 MB zTXt, 16 MB zTXt, tEXt
      {"iccp_bomb.png", {{"after", 4}}},                       // 16 MB iCCP, tEXt
  };
  for (const Bomb& b : bombs) {
    SCOPED_TRACE(b.file);
    const std::string bytes = ReadFileBytes(TestDataDir() + "/png/" + b.file);
    ASSERT_LT(bytes.size(), 20000u);
    TIEBitmap bmp;
    TIOParamsVals params;
    ASSERT_FALSE(Read(bytes, &bmp, params));
    ASSERT_EQ(bmp.Width(), 4);
    ASSERT_EQ(bmp.Height(), 3);
    ASSERT_EQ(bmp.PixelFormat(), ie24RGB);
    EXPECT_FALSE(bmp.HasAlphaChannel());
    for (int y = 0; y < 3; ++y)
      for (int x = 0; x < 4; ++x) {
        const uint8_t* p = bmp.GetScanline(y) + x * 3;
        EXPECT_EQ(p[2], x * 60);
        EXPECT_EQ(p[1], y * 100);
        EXPECT_EQ(p[0], 200 - x * 50);
      }
    ASSERT_EQ(params.PNG_TextKeys.size(), b.texts.size());
    ASSERT_EQ(params.PNG_TextValues.size(), b.texts.size());
    for (size_t i = 0; i < b.texts.size(); ++i) {
      EXPECT_EQ(params.PNG_TextKeys[i], b.texts[i].first);
      EXPECT_EQ(params.PNG_TextValues[i].size(), b.texts[i].second);
    }
    EXPECT_EQ(params.PNG_TextValues.back(), "kept");
  }
}

}  // namespace test_png_samples
