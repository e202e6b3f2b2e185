// Headerless raw pixels: the reader against ImageMagick's raw writers and
// readers, a table of layouts and text forms, and the I/O component's loads.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "core/iebitmap.h"
#include "core/ieparams.h"
#include "core/iestreams.h"
#include "formats/bmpfilt.h"
#include "io/vizidadio.h"
#include "platform/base/exceptions.h"
#include "tests/common/ppm.h"
#include "tests/common/require.h"
#include "tests/common/testutil.h"

namespace test_rawpixels {

namespace {

struct TRawSettings {
  bool bgr = false, planar = false;
  int32_t align = 8, header = 0;
  uint8_t data = 0;
};

struct TRawResult {
  std::unique_ptr<TIEBitmap> bitmap;
  bool aborted = false;
  int64_t position = 0;
};

TRawResult ReadRaw(const std::string& bytes, int32_t w, int32_t h, TIEPixelFormat f, const TRawSettings& s) {
  TMemoryStream ms;
  if (!bytes.empty()) ms.WriteBuffer(bytes.data(), static_cast<int64_t>(bytes.size()));
  ms.SetPosition(0);
  TRawResult r;
  r.bitmap = std::make_unique<TIEBitmap>(w, h, f);
  TIOParamsVals params;
  params.BMPRAW_ChannelOrderBGR = s.bgr;
  params.BMPRAW_Planar = s.planar;
  params.BMPRAW_RowAlign = s.align;
  params.BMPRAW_HeaderSize = s.header;
  params.BMPRAW_DataFormat = s.data;
  std::atomic<bool> aborting{false};
  TIOProgressRecord progress(nullptr, nullptr, &aborting);
  ReadRawPixelsStream(ms, r.bitmap.get(), params, progress);
  r.aborted = aborting.load();
  r.position = ms.Position();
  return r;
}

// The bitmap's pixels as R, G, B bytes (8-bit samples from the top byte of
// 16-bit ones, rounded as ImageMagick scales).
std::vector<uint8_t> RGBOf(TIEBitmap& b) {
  std::vector<uint8_t> out;
  for (int y = 0; y < b.Height(); ++y) {
    const uint8_t* row = b.GetScanline(y);
    for (int x = 0; x < b.Width(); ++x) {
      switch (b.PixelFormat()) {
        case ie24RGB: out.insert(out.end(), {row[3 * x + 2], row[3 * x + 1], row[3 * x]}); break;
        case ie8g: out.insert(out.end(), {row[x], row[x], row[x]}); break;
        case ieRGB48: {
          const auto* w = reinterpret_cast<const uint16_t*>(row) + 3 * x;
          for (int c = 0; c < 3; ++c) out.push_back(static_cast<uint8_t>((w[c] + 128) / 257));
          break;
        }
        default: break;
      }
    }
  }
  return out;
}

}  // namespace

// Data written by ImageMagick's raw writers, read with matching settings,
// gives the pixels ImageMagick decodes from the same data.
TEST(RawPixels, ReadsWhatImageMagickWrites) {
  if (!HaveTool("convert")) LUMARIS_MISSING() << "ImageMagick convert not found";
  TempDir dir;
  const int w = 70, h = 46;  // rose:
  struct Case {
    const char* name;
    std::string write;   // options and raw format for writing rose:
    std::string decode;  // options and raw format for ImageMagick's decoding
    TIEPixelFormat format;
    TRawSettings settings;
  } cases[] = {
      {"rgb 8", "-depth 8 rgb", "-depth 8 rgb", ie24RGB, {}},
      {"bgr 8", "-depth 8 bgr", "-depth 8 bgr", ie24RGB, {true, false, 8, 0, 0}},
      {"planar rgb", "-depth 8 -interlace plane rgb", "-depth 8 -interlace plane rgb", ie24RGB,
       {false, true, 8, 0, 0}},
      {"rgb 16", "-depth 16 -endian LSB rgb", "-depth 16 -endian LSB rgb", ieRGB48, {}},
      {"gray 8", "-depth 8 gray", "-depth 8 gray", ie8g, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string raw = dir.File("rose.raw"), ppm = dir.File("rose.ppm");
    ASSERT_EQ(RunTool("convert rose: " + c.write + ":" + ShellQuote(raw)), 0);
    ASSERT_EQ(RunTool("convert -size 70x46 " + c.decode + ":" + ShellQuote(raw) + " -depth 8 ppm:" + ShellQuote(ppm)),
              0);
    std::unique_ptr<TIEBitmap> expected = ReadPPM(ppm);
    ASSERT_TRUE(expected);
    TRawResult r = ReadRaw(ReadFileBytes(raw), w, h, c.format, c.settings);
    ASSERT_FALSE(r.aborted);
    EXPECT_EQ(RGBOf(*r.bitmap), RGBOf(*expected));
  }
  // CMYK: the samples as ImageMagick stores them, in both layouts.
  const std::string cmyk = dir.File("rose.cmyk"), planes = dir.File("rose.planes");
  ASSERT_EQ(RunTool("convert rose: -colorspace cmyk -depth 8 cmyk:" + ShellQuote(cmyk)), 0);
  ASSERT_EQ(RunTool("convert -size 70x46 -depth 8 cmyk:" + ShellQuote(cmyk) + " -interlace plane cmyk:" +
                    ShellQuote(planes)),
            0);
  const std::string interleaved = ReadFileBytes(cmyk);
  ASSERT_EQ(interleaved.size(), size_t{w * h * 4});
  TRawResult a = ReadRaw(interleaved, w, h, ieCMYK, {});
  TRawResult b = ReadRaw(ReadFileBytes(planes), w, h, ieCMYK, {false, true, 8, 0, 0});
  ASSERT_FALSE(a.aborted);
  ASSERT_FALSE(b.aborted);
  for (int y = 0; y < h; ++y) {
    EXPECT_EQ(std::memcmp(a.bitmap->GetScanline(y), interleaved.data() + y * w * 4, w * 4), 0) << y;
    EXPECT_EQ(std::memcmp(b.bitmap->GetScanline(y), interleaved.data() + y * w * 4, w * 4), 0) << y;
  }
}

TEST(RawPixels, LayoutsAndTextForms) {
  struct Case {
    const char* name;
    std::string data;
    int32_t w, h;
    TIEPixelFormat format;
    TRawSettings settings;
    std::vector<uint8_t> row0;  // the first row's bytes as the bitmap holds them
    int64_t position;           // where the stream is left (-1: not checked)
  } cases[] = {
      // Width 3 at 32-bit alignment: 12 bytes stored per row, 9 read.
      {"row align 32", std::string("\x01\x02\x03\x04\x05\x06\x07\x08\x09\xAA\xBB\xCC"
                                   "\x11\x12\x13\x14\x15\x16\x17\x18\x19\xDD\xEE\xFF", 24),
       3, 2, ie24RGB, {true, false, 32, 0, 0}, {1, 2, 3, 4, 5, 6, 7, 8, 9}, 24},
      // Stored red first: the bitmap keeps blue first.
      {"rgb order", std::string("\x01\x02\x03", 3), 1, 1, ie24RGB, {}, {3, 2, 1}, 3},
      {"header 10", std::string(10, 'x') + "\x07\x08", 2, 1, ie8g, {false, false, 8, 10, 0}, {7, 8}, 12},
      {"decimal", "255,0,17", 3, 1, ie8g, {false, false, 8, 0, 1}, {255, 0, 17}, -1},
      {"decimal clamps", "300 70000 5", 3, 1, ie8g, {false, false, 8, 0, 1}, {255, 255, 5}, -1},
      {"hex either case", "FF ff 1a", 3, 1, ie8g, {false, false, 8, 0, 2}, {255, 255, 26}, -1},
      {"1-bit text", "0 1 0 0 0 0 0 0 7 0", 10, 1, ie1g, {false, false, 8, 0, 1}, {0x40, 0x80}, -1},
      {"1-bit binary at 16", std::string("\xA5\x00\x5A\x00", 4), 8, 2, ie1g, {false, false, 16, 0, 0}, {0xA5}, 4},
      {"decimal 16 bits", "65535;1;99999", 3, 1, ie16g, {false, false, 8, 0, 1}, {0xFF, 0xFF, 1, 0, 0xFF, 0xFF}, -1},
      {"decimal planar", "1 2 3 4 5 6", 2, 1, ie24RGB, {false, true, 8, 0, 1}, {5, 3, 1, 6, 4, 2}, -1},
      // 48 bits stored blue first are turned round into red first.
      {"bgr 48", std::string("\x01\x00\x02\x00\x03\x00", 6), 1, 1, ieRGB48, {true, false, 8, 0, 0},
       {3, 0, 2, 0, 1, 0}, 6},
      {"rgb 48", std::string("\x01\x00\x02\x00\x03\x00", 6), 1, 1, ieRGB48, {}, {1, 0, 2, 0, 3, 0}, 6},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TRawResult r = ReadRaw(c.data, c.w, c.h, c.format, c.settings);
    ASSERT_FALSE(r.aborted);
    const std::vector<uint8_t> row(r.bitmap->GetScanline(0), r.bitmap->GetScanline(0) + c.row0.size());
    EXPECT_EQ(row, c.row0);
    if (c.position >= 0) { EXPECT_EQ(r.position, c.position); }
  }
  // Decimal floats: the digits' value.
  TRawResult f = ReadRaw("1 2", 2, 1, ie32f, {false, false, 8, 0, 1});
  ASSERT_FALSE(f.aborted);
  float v[2];
  std::memcpy(v, f.bitmap->GetScanline(0), 8);
  EXPECT_EQ(v[0], 1.0f);
  EXPECT_EQ(v[1], 2.0f);
}

TEST(RawPixels, RefusesWhatItCannotRead) {
  struct Case {
    const char* name;
    std::string data;
    int32_t w, h;
    TIEPixelFormat format;
    TRawSettings settings;
  } cases[] = {
      {"short stream", std::string(5, '\x10'), 3, 1, ie24RGB, {}},
      {"short planes", std::string(8, '\x10'), 3, 1, ie24RGB, {false, true, 8, 0, 0}},
      {"short text", "1 2", 3, 1, ie8g, {false, false, 8, 0, 1}},
      {"row align 24", std::string(64, '\x10'), 3, 1, ie24RGB, {false, false, 24, 0, 0}},
      {"negative header", std::string(64, '\x10'), 3, 1, ie24RGB, {false, false, 8, -4, 0}},
      {"header past the end", std::string(9, '\x10'), 3, 1, ie24RGB, {false, false, 8, 100, 0}},
      {"unknown data format", std::string(64, '1'), 3, 1, ie8g, {false, false, 8, 0, 3}},
      {"Lab", std::string(64, '\x10'), 3, 1, ieCIELab, {}},
      {"32-bit RGB", std::string(64, '\x10'), 3, 1, ie32RGB, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(ReadRaw(c.data, c.w, c.h, c.format, c.settings).aborted);
  }
  // An empty bitmap.
  TMemoryStream ms;
  ms.WriteBuffer("abc", 3);
  ms.SetPosition(0);
  TIEBitmap empty;
  TIOParamsVals params;
  std::atomic<bool> aborting{false};
  TIOProgressRecord progress(nullptr, nullptr, &aborting);
  ReadRawPixelsStream(ms, &empty, params, progress);
  EXPECT_TRUE(aborting.load());
  // Hexadecimal floats are a caller's choice the reader does not offer.
  EXPECT_THROW(ReadRaw("1 2", 2, 1, ie32f, {false, false, 8, 0, 2}), Exception);
}

// The component's loads fill a bitmap of the working bitmap's size and format
// and keep the previous image when the data fail.
TEST(RawPixels, ComponentLoads) {
  TempDir dir;
  const std::string file = dir.File("pixels.raw");
  WriteFileBytes(file, std::string("\x01\x02\x03\x04\x05\x06", 6));
  TVizidAdIO io;
  io.IEBitmap()->Allocate(2, 1, ie24RGB);
  io.Params().BMPRAW_ChannelOrderBGR = true;
  io.Params().SetDpiX(123);
  int finished = 0;
  io.OnFinishWork = [&](TObject*) { ++finished; };
  io.LoadFromFileBMPRAW(file);
  ASSERT_FALSE(io.Aborting());
  EXPECT_EQ(finished, 1);
  EXPECT_EQ(io.Params().FileType, ioBMPRAW);
  EXPECT_EQ(io.Params().FileName, file);
  EXPECT_EQ(io.Params().DpiX, 123);  // the resolution is left alone
  EXPECT_EQ(io.IEBitmap()->Width(), 2);
  EXPECT_EQ(std::memcmp(io.IEBitmap()->GetScanline(0), "\x01\x02\x03\x04\x05\x06", 6), 0);

  // A short stream: Aborting, and the image stays.
  TMemoryStream ms;
  ms.WriteBuffer("\x09\x09\x09", 3);
  ms.SetPosition(0);
  io.LoadFromStreamBMPRAW(ms);
  EXPECT_TRUE(io.Aborting());
  EXPECT_EQ(finished, 2);
  EXPECT_EQ(std::memcmp(io.IEBitmap()->GetScanline(0), "\x01\x02\x03\x04\x05\x06", 6), 0);
  EXPECT_EQ(io.Params().FileName, file);

  // LoadFromFileFormat reads raw pixels; an empty name loads nothing.
  io.Params().BMPRAW_ChannelOrderBGR = false;
  io.LoadFromFileFormat(file, ioBMPRAW);
  ASSERT_FALSE(io.Aborting());
  EXPECT_EQ(std::memcmp(io.IEBitmap()->GetScanline(0), "\x03\x02\x01\x06\x05\x04", 6), 0);
  io.LoadFromFileBMPRAW("");
  EXPECT_TRUE(io.Aborting());
}

}  // namespace test_rawpixels
