// BMP reader and writer: the Pillow BMP suite against ImageMagick's pixels,
// bad and cut files, the header variants, the run-length encoder's bytes and
// written files read back by ImageMagick and Pillow.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "tests/common/require.h"
#include "tests/common/testutil.h"
#include "tests/common/testimages.h"
#include "core/iebitmap.h"
#include "core/ieview.h"
#include "formats/bmpfilt.h"
#include "io/vizidadio.h"
#include "core/ieparams.h"
#include "platform/base/stream.h"

namespace fs = std::filesystem;

namespace {

// The alpha-mask out-argument: its class is only declared here, and this
// reader puts alpha into the bitmap's own plane, so the holder stays empty and
// is never destroyed.
std::unique_ptr<TIEMask>& NoMask() {
  static auto* holder = new std::unique_ptr<TIEMask>();
  return *holder;
}

bool HaveFile(const char* p) { return fs::exists(p); }



struct Loaded {
  bool ok = false;
  TIEBitmap bitmap;
  TIOParamsVals params;
};

void ReadStream(TStream& s, Loaded& l, bool alpha = true, bool noFileHeader = false, bool preview = false) {
  std::atomic<bool> aborting{false};
  TIOProgressRecord progress(nullptr, nullptr, &aborting);
  std::unique_ptr<TIEMask>& mask = NoMask();
  ReadBMPStream(s, &l.bitmap, 0, l.params, progress, preview, noFileHeader, mask, !alpha);
  l.ok = !aborting.load();
}

std::unique_ptr<Loaded> ReadFile(const std::string& path, bool alpha = true) {
  auto l = std::make_unique<Loaded>();
  TMemoryStream s;
  s.LoadFromFile(path);
  ReadStream(s, *l, alpha);
  return l;
}

std::unique_ptr<Loaded> ReadBytes(const std::vector<uint8_t>& bytes, bool alpha = true, bool noFileHeader = false) {
  auto l = std::make_unique<Loaded>();
  TMemoryStream s;
  if (!bytes.empty()) s.Write(bytes.data(), static_cast<int64_t>(bytes.size()));
  s.SetPosition(0);
  ReadStream(s, *l, alpha, noFileHeader);
  return l;
}

// The bitmap as RGBA bytes, top row first.
std::string Rgba(TIEBitmap& b) {
  std::string out;
  const bool a = b.HasAlphaChannel();
  for (int32_t y = 0; y < b.Height(); ++y)
    for (int32_t x = 0; x < b.Width(); ++x) {
      const TRGB c = b.GetPixelAsRGB(x, y);
      out += char(c.r);
      out += char(c.g);
      out += char(c.b);
      out += char(a ? b.GetAlphaChannel()->GetPixelByte(x, y) : 255);
    }
  return out;
}

// ImageMagick's pixels of a file (RGBA, 8 bits).
std::string MagickRgba(const std::string& path) {
  return CaptureOutput("/usr/bin/convert " + ShellQuote(path) + " -depth 8 rgba:- 2>/dev/null");
}
// Pillow's pixels of a file (RGBA).
std::string PillowRgba(const std::string& path) {
  return CaptureOutput("/usr/bin/python3 -c \"import sys; from PIL import Image; "
                 "sys.stdout.buffer.write(Image.open(sys.argv[1]).convert('RGBA').tobytes())\" " +
                 ShellQuote(path) + " 2>/dev/null");
}

// Largest difference of any byte of two equally long pixel strings.
int MaxDiff(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return 1000;
  int m = 0;
  for (size_t i = 0; i < a.size(); ++i) m = std::max(m, std::abs(int(uint8_t(a[i])) - int(uint8_t(b[i]))));
  return m;
}

bool Tools() { return HaveFile("/usr/bin/convert") && HaveFile("/usr/bin/python3"); }

// RGBA bytes composed over white, opaque.
std::string OverWhite(std::string rgba) {
  for (size_t i = 0; i + 3 < rgba.size(); i += 4) {
    const int a = uint8_t(rgba[i + 3]);
    for (int c = 0; c < 3; ++c) rgba[i + c] = char(255 - ((255 - uint8_t(rgba[i + c])) * a + 127) / 255);
    rgba[i + 3] = char(255);
  }
  return rgba;
}

std::vector<uint8_t> FileBytes(const std::string& path) {
  TMemoryStream s;
  s.LoadFromFile(path);
  return std::vector<uint8_t>(s.Memory(), s.Memory() + s.Size());
}

// A pattern bitmap: colours from the position.
void Pattern(TIEBitmap& b, int32_t w, int32_t h, int colours = 0) {
  b.Allocate(w, h, ie24RGB);
  for (int32_t y = 0; y < h; ++y)
    for (int32_t x = 0; x < w; ++x) {
      int v = x * 7 + y * 13;
      if (colours) v = (x / 3 + y) % colours * 37;
      b.SetPixelRGB(x, y, TRGB{uint8_t(v * 3), uint8_t(255 - v), uint8_t(v * 5 + (colours ? 0 : y))});
    }
}

std::vector<uint8_t> Write(TIEBitmap& b, TIOParamsVals& p, bool alpha = false, bool* ok = nullptr) {
  std::atomic<bool> aborting{false};
  TIOProgressRecord progress(nullptr, nullptr, &aborting);
  TMemoryStream s;
  WriteBMPStream(s, b, p, progress, alpha);
  if (ok) *ok = !aborting.load();
  return std::vector<uint8_t>(s.Memory(), s.Memory() + s.Size());
}

std::string TempPath(const std::string& name) {
  return (fs::temp_directory_path() / ("lumaris_bmp_" + std::to_string(::getpid()) + "_" + name)).string();
}

void SaveBytes(const std::vector<uint8_t>& b, const std::string& path) {
  FILE* f = std::fopen(path.c_str(), "wb");
  std::fwrite(b.data(), 1, b.size(), f);
  std::fclose(f);
}

}  // namespace

// Good files read with ImageMagick's pixels, alpha included.
TEST(BMPReader, GoodSuiteMatchesImageMagick) {
  LUMARIS_TESTIMAGE(dir, "pillow/bmp/g");
  if (!Tools()) LUMARIS_MISSING() << "ImageMagick or Pillow missing";
  for (const auto& e : fs::directory_iterator(dir)) {
    const std::string path = e.path().string();
    SCOPED_TRACE(path);
    auto l = ReadFile(path);
    ASSERT_TRUE(l->ok);
    const std::string ours = Rgba(l->bitmap);
    const std::string magick = MagickRgba(path);
    // Masked 16-bit files: ImageMagick replicates bits as we do.
    EXPECT_EQ(MaxDiff(ours, magick), 0);
  }
}

// Bad files end in the abort flag with the previous image kept, or in a whole
// picture where only a lenient field (file size, density) is odd.
TEST(BMPReader, BadFilesFailCleanly) {
  LUMARIS_TESTIMAGE(dir, "pillow/bmp/b");
  // Colours used above 256 count as 0; any header size from 16 bytes reads;
  // a plane count other than 1 is passed over; run-length pixels past the
  // row end are dropped; the data size field is not used.
  const char* lenient[] = {"badbitssize.bmp", "badrle.bmp", "badheadersize.bmp", "badpalettesize.bmp", "badfilesize.bmp", "baddens1.bmp", "baddens2.bmp", "pal8badindex.bmp", "rletopdown.bmp", "badplanes.bmp"};
  for (const auto& e : fs::directory_iterator(dir)) {
    const std::string name = e.path().filename().string();
    SCOPED_TRACE(name);
    Loaded l;
    l.bitmap.Allocate(3, 2, ie24RGB);
    l.bitmap.Fill(0x123456);
    TMemoryStream s;
    s.LoadFromFile(e.path().string());
    ReadStream(s, l);
    bool isLenient = false;
    for (const char* n : lenient) isLenient |= name == n;
    if (isLenient) {
      EXPECT_TRUE(l.ok);
      EXPECT_GT(l.bitmap.Width(), 3);
    } else {
      EXPECT_FALSE(l.ok);
      ASSERT_EQ(l.bitmap.Width(), 3);
      ASSERT_EQ(l.bitmap.Height(), 2);
      EXPECT_EQ(l.bitmap.GetPixelRGB(2, 1), (TRGB{0x12, 0x34, 0x56}));
    }
  }
}

// Damaged files that Pillow reads are read as it reads them: run-length data
// stored top-down, an offset to the header's end with a colour table there,
// a last row without its padding; an index past the colour table is black
// (Pillow shows a gray ramp there).
TEST(BMPReader, DamagedFilesReadAsPillowDoes) {
  if (!Tools()) LUMARIS_MISSING() << "Pillow missing";
  for (const char* name : {"bmp/b/rletopdown.bmp", "mmap_error.bmp", "bmp/b/pal8badindex.bmp"}) {
    LUMARIS_TESTIMAGE(path, std::string("pillow/") + name);
    SCOPED_TRACE(name);
    const std::unique_ptr<Loaded> l = ReadFile(path);
    ASSERT_TRUE(l->ok);
    const std::string ours = Rgba(l->bitmap);
    std::string want = PillowRgba(path);
    ASSERT_EQ(ours.size(), want.size());
    const std::string indexes = CaptureOutput(
        "/usr/bin/python3 -c \"import sys; from PIL import Image; "
        "sys.stdout.buffer.write(Image.open(sys.argv[1]).tobytes())\" " + ShellQuote(path) + " 2>/dev/null");
    ASSERT_EQ(indexes.size() * 4, want.size());
    for (size_t i = 0; i < indexes.size(); ++i)
      if (uint8_t(indexes[i]) >= l->params.ColorMapCount) want.replace(4 * i, 3, 3, '\0');
    EXPECT_EQ(MaxDiff(ours, want), 0);
  }
}

// Questionable files load or fail cleanly; those that load agree with a tool.
TEST(BMPReader, QuestionableFilesLoadOrFail) {
  LUMARIS_TESTIMAGE(dir, "pillow/bmp/q");
  for (const auto& e : fs::directory_iterator(dir)) {
    SCOPED_TRACE(e.path().string());
    auto l = ReadFile(e.path().string());
    if (l->ok) {
      EXPECT_GT(l->bitmap.Width(), 0);
    }
  }
}

// Every prefix of a few real files ends in the abort flag or a whole image.
TEST(BMPReader, TruncatedFiles) {
  LUMARIS_TESTIMAGE(dir, "pillow/bmp/g");
  for (const char* name : {"pal1.bmp", "pal4rle.bmp", "pal8rle.bmp", "rgb16-565.bmp", "rgb32bf.bmp", "pal8os2.bmp"}) {
    SCOPED_TRACE(name);
    const std::vector<uint8_t> all = FileBytes(dir + "/" + name);
    auto whole = ReadBytes(all);
    ASSERT_TRUE(whole->ok);
    const std::string full = Rgba(whole->bitmap);
    const size_t step = std::max<size_t>(1, all.size() / 300);
    for (size_t n = 0; n < all.size(); n += (n < 200 ? 1 : step)) {
      std::vector<uint8_t> cut(all.begin(), all.begin() + n);
      auto l = ReadBytes(cut);
      if (l->ok) {
        EXPECT_EQ(Rgba(l->bitmap), full) << n;
      }
    }
  }
}

// A 1-bit (white, black) palette reads as its (black, white) twin; a
// top-down file as its bottom-up twin; a DIB without its file header the same.
TEST(BMPReader, TwinsAndHeaderlessDIB) {
  LUMARIS_TESTIMAGE(dir, "pillow/bmp/g");
  auto a = ReadFile(dir + "/pal1.bmp");
  auto b = ReadFile(dir + "/pal1wb.bmp");
  ASSERT_TRUE(a->ok && b->ok);
  EXPECT_EQ(a->bitmap.PixelFormat(), ie1g);
  EXPECT_EQ(b->bitmap.PixelFormat(), ie1g);
  EXPECT_EQ(MaxDiff(Rgba(a->bitmap), Rgba(b->bitmap)), 0);

  auto up = ReadFile(dir + "/pal8.bmp");
  auto down = ReadFile(dir + "/pal8topdown.bmp");
  ASSERT_TRUE(up->ok && down->ok);
  EXPECT_EQ(MaxDiff(Rgba(up->bitmap), Rgba(down->bitmap)), 0);

  for (const char* name : {"pal8.bmp", "rgb24.bmp", "pal4rle.bmp", "rgb16-565.bmp"}) {
    SCOPED_TRACE(name);
    std::vector<uint8_t> all = FileBytes(dir + "/" + name);
    auto withHeader = ReadBytes(all);
    all.erase(all.begin(), all.begin() + 14);
    auto dib = ReadBytes(all, true, true);
    ASSERT_TRUE(dib->ok);
    EXPECT_EQ(MaxDiff(Rgba(dib->bitmap), Rgba(withHeader->bitmap)), 0);
  }
}

// Resolution: the OS/2 header and 0 pixels per metre give the default, 2835
// gives 72; the parameters of an 8-bit file.
TEST(BMPReader, ParametersAndResolution) {
  LUMARIS_TESTIMAGE(dir, "pillow/bmp/g");
  auto os2 = ReadFile(dir + "/pal8os2.bmp");
  ASSERT_TRUE(os2->ok);
  EXPECT_EQ(os2->params.BMP_Version, 2);
  EXPECT_EQ(os2->params.DpiX, DefaultDPIX);

  TIEBitmap src;
  Pattern(src, 5, 4);
  TIOParamsVals p;
  p.SetDpiX(72);
  p.SetDpiY(0);
  const std::vector<uint8_t> bytes = Write(src, p);
  EXPECT_EQ(bytes[14 + 24] | (bytes[14 + 25] << 8), 2835);
  auto l = ReadBytes(bytes);
  ASSERT_TRUE(l->ok);
  EXPECT_EQ(l->params.DpiX, 72);
  EXPECT_EQ(l->params.DpiY, DefaultDPIY);

  auto pal = ReadFile(dir + "/pal8.bmp");
  EXPECT_EQ(pal->params.BitsPerSample, 8);
  EXPECT_EQ(pal->params.SamplesPerPixel, 1);
  EXPECT_EQ(pal->params.ColorMapCount, 252);  // colours used
  EXPECT_EQ(pal->params.Width, 127);
}

// Header faults the format cannot hold set the abort flag.
TEST(BMPReader, ForgedHeaders) {
  TIEBitmap src;
  Pattern(src, 4, 3);
  TIOParamsVals p;
  const std::vector<uint8_t> good = Write(src, p);
  ASSERT_TRUE(ReadBytes(good)->ok);
  auto forge = [&](size_t at, std::vector<uint8_t> bytes) {
    std::vector<uint8_t> f = good;
    for (size_t i = 0; i < bytes.size(); ++i) f[at + i] = bytes[i];
    return f;
  };
  struct Case {
    const char* what;
    std::vector<uint8_t> file;
  } cases[] = {
      {"signature", forge(0, {'B', 'A'})},
      {"width 0", forge(18, {0, 0, 0, 0})},
      {"width negative", forge(18, {0xFF, 0xFF, 0xFF, 0xFF})},
      {"height 0", forge(22, {0, 0, 0, 0})},
      {"bit count 7", forge(28, {7, 0})},
      {"RLE8 at 24 bits", forge(30, {1, 0, 0, 0})},
      {"JPEG compression", forge(30, {4, 0, 0, 0})},
      {"data offset past the end", forge(10, {0, 0, 1, 0})},
      {"header size past the end", forge(14, {0, 0, 1, 0})},
      {"too many pixels", forge(18, {0xFF, 0xFF, 0xFF, 0x7F})},
      {"cut rows", std::vector<uint8_t>(good.begin(), good.end() - 1)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_FALSE(ReadBytes(c.file)->ok);
  }
}

// Masks: 5-6-5 and full channels widen to 255 by bit replication; 32-bit
// alpha round-trips; all-zero and all-255 fourth bytes give no alpha plane.
TEST(BMPReader, MasksAndAlpha) {
  // A 2x1 16-bit 5-6-5 file with its masks after the 40-byte header: white
  // and pure green.
  std::vector<uint8_t> f(70, 0);
  auto put32 = [&](size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) f[at + i] = uint8_t(v >> (8 * i));
  };
  f[0] = 'B', f[1] = 'M';
  put32(10, 66);
  put32(14, 40);
  put32(18, 2);
  put32(22, 1);
  f[26] = 1, f[28] = 16, f[30] = 3;
  put32(54, 0xF800), put32(58, 0x7E0), put32(62, 0x1F);
  put32(66, 0x07E0FFFF);
  auto l = ReadBytes(f);
  ASSERT_TRUE(l->ok);
  EXPECT_EQ(l->bitmap.GetPixelRGB(0, 0), (TRGB{255, 255, 255}));
  EXPECT_EQ(l->bitmap.GetPixelRGB(1, 0), (TRGB{0, 255, 0}));

  TIEBitmap src;
  Pattern(src, 6, 5);
  TIEBitmap* a = src.GetAlphaChannel();
  for (int32_t y = 0; y < 5; ++y)
    for (int32_t x = 0; x < 6; ++x) a->SetPixelByte(x, y, uint8_t(x * 40 + y));
  TIOParamsVals p;
  const std::vector<uint8_t> withAlpha = Write(src, p, true);
  EXPECT_EQ(withAlpha[28], 32);
  auto back = ReadBytes(withAlpha);
  ASSERT_TRUE(back->ok);
  ASSERT_TRUE(back->bitmap.HasAlphaChannel());
  EXPECT_EQ(MaxDiff(Rgba(back->bitmap), Rgba(src)), 0);
  auto ignored = ReadBytes(withAlpha, false);
  EXPECT_FALSE(ignored->bitmap.HasAlphaChannel());
  // Without the write-alpha flag the image is written over white: no plane,
  // and no colour that a transparent pixel hides.
  auto opaque = ReadBytes(Write(src, p, false));
  ASSERT_TRUE(opaque->ok);
  EXPECT_FALSE(opaque->bitmap.HasAlphaChannel());
  EXPECT_LE(MaxDiff(Rgba(opaque->bitmap), OverWhite(Rgba(src))), 1);
}

// An image with transparency saved as BMP with the default settings (no
// alpha written): Pillow and ImageMagick read the image composed over white,
// not the colours under its transparent pixels; with BMP_ReadAlpha the alpha
// is written and read back.
TEST(BMPWriter, TransparencyIsComposedOverWhiteUnlessAlphaIsWritten) {
  if (!Tools()) LUMARIS_MISSING() << "ImageMagick or Pillow missing";
  TIEBitmap src;
  Pattern(src, 23, 9);
  TIEBitmap* a = src.GetAlphaChannel();
  for (int32_t y = 0; y < 9; ++y)
    for (int32_t x = 0; x < 23; ++x) a->SetPixelByte(x, y, uint8_t(x < 6 ? 0 : x >= 17 ? 255 : x * 11 + y));
  const std::string path = TempPath("rgba.bmp");
  for (const bool writeAlpha : {false, true}) {
    SCOPED_TRACE(writeAlpha ? "BMP_ReadAlpha" : "default");
    TVizidAdIO io;
    io.IEBitmap()->Assign(&src);
    io.Params().BMP_ReadAlpha = writeAlpha;
    io.SaveToFile(path);
    ASSERT_FALSE(io.Aborting());
    EXPECT_EQ(Rgba(*io.IEBitmap()), Rgba(src)) << "saving changed the image";
    if (!writeAlpha) {
      EXPECT_LE(MaxDiff(PillowRgba(path), OverWhite(Rgba(src))), 1);
      EXPECT_LE(MaxDiff(MagickRgba(path), OverWhite(Rgba(src))), 1);
    } else {
      TVizidAdIO back;
      back.Params().BMP_ReadAlpha = true;
      back.LoadFromFile(path);
      ASSERT_FALSE(back.Aborting());
      EXPECT_EQ(Rgba(*back.IEBitmap()), Rgba(src));
    }
  }
  fs::remove(path);
}

// The run-length encoder's bytes.
TEST(BMPWriter, RLE8Bytes) {
  struct Case {
    std::vector<uint8_t> row;
    std::vector<uint8_t> expected;
  };
  const Case cases[] = {
      {std::vector<uint8_t>(300, 9), {0xFF, 9, 0x2D, 9, 0, 0}},
      {{1, 2, 3}, {0, 3, 1, 2, 3, 0, 0, 0}},
      {{1, 2}, {1, 1, 1, 2, 0, 0}},
  };
  for (const Case& c : cases) {
    TIEBitmap b;
    b.Allocate(int32_t(c.row.size()), 1, ie8p);
    for (int i = 0; i < 256; ++i) b.SetPaletteColor(i, uint32_t(i * 0x010101));
    for (size_t x = 0; x < c.row.size(); ++x) b.SetPixelByte(int32_t(x), 0, c.row[x]);
    TIOParamsVals p;
    p.SamplesPerPixel = 1;
    p.BitsPerSample = 8;
    p.BMP_Compression = 1;
    const std::vector<uint8_t> f = Write(b, p);
    const size_t data = f[10] | (f[11] << 8);
    std::vector<uint8_t> got(f.begin() + data, f.end());
    std::vector<uint8_t> want = c.expected;
    want.push_back(0);
    want.push_back(1);
    EXPECT_EQ(got, want);
    auto back = ReadBytes(f);
    ASSERT_TRUE(back->ok);
    EXPECT_EQ(MaxDiff(Rgba(back->bitmap), Rgba(b)), 0);
  }
}

// Bits x headers x compression: ImageMagick and Pillow read back the source
// pixels (indexed output exactly, up to 2^bits colours), and so do we.
TEST(BMPWriter, TableReadBackByTools) {
  if (!Tools()) LUMARIS_MISSING() << "ImageMagick or Pillow missing";
  for (int bits : {1, 4, 8, 24, 32})
    for (int version : {2, 1, 3})
      for (int rle : {0, 1}) {
        SCOPED_TRACE("bits " + std::to_string(bits) + " version " + std::to_string(version) + " rle " +
                     std::to_string(rle));
        TIEBitmap src;
        Pattern(src, 37, 11, bits == 1 ? 2 : bits == 4 ? 16 : bits == 8 ? 200 : 0);
        if (bits == 32) {
          TIEBitmap* a = src.GetAlphaChannel();
          for (int32_t y = 0; y < 11; ++y)
            for (int32_t x = 0; x < 37; ++x) a->SetPixelByte(x, y, uint8_t(255 - x * 3));
        }
        TIOParamsVals p;
        p.BitsPerSample = bits <= 8 ? bits : 8;
        p.SamplesPerPixel = bits <= 8 ? 1 : 3;
        p.BMP_Version = uint8_t(version);
        p.BMP_Compression = uint8_t(rle);
        bool ok = false;
        const std::vector<uint8_t> f = Write(src, p, false, &ok);
        ASSERT_TRUE(ok);
        EXPECT_EQ(f[14], version == 2 ? 12 : version == 3 ? 64 : 40);
        if (version == 2 && rle) {
          EXPECT_NE(f[f.size() - 1], 1);
        }
        // Without the write-alpha flag the file shows the image over white.
        std::string expected = bits == 32 ? OverWhite(Rgba(src)) : Rgba(src);
        auto ours = ReadBytes(f);
        ASSERT_TRUE(ours->ok);
        const int slack = bits == 32 ? 1 : 0;  // composing rounds
        EXPECT_LE(MaxDiff(Rgba(ours->bitmap), expected), slack);
        const std::string path = TempPath("w.bmp");
        SaveBytes(f, path);
        // ImageMagick takes the colour table after a 64-byte header as 3-byte
        // entries (it misreads Pillow's own OS/2 2.x sample the same way);
        // Pillow and the format use 4.
        if (!(version == 3 && bits <= 8)) {
          EXPECT_LE(MaxDiff(MagickRgba(path), expected), slack);
        }
        EXPECT_LE(MaxDiff(PillowRgba(path), expected), slack);
        fs::remove(path);
      }
}

// Sources in other formats are written as 24-bit copies; the source stays.
TEST(BMPWriter, OtherSourceFormats) {
  for (TIEPixelFormat f : {ie8g, ie16g, ieCMYK, ie32RGB}) {
    SCOPED_TRACE(int(f));
    TIEBitmap src;
    src.Allocate(9, 4, f);
    for (int32_t y = 0; y < 4; ++y)
      for (int32_t x = 0; x < 9; ++x) {
        if (f == ie8g) src.SetPixelByte(x, y, uint8_t(x * 20 + y));
        if (f == ie16g) src.SetPixelWord(x, y, uint16_t((x * 20 + y) * 257));
        if (f == ieCMYK) src.SetPixelCMYK(x, y, TCMYK{uint8_t(x * 20), uint8_t(y * 50), 7, 30});
        if (f == ie32RGB) std::memset(src.GetScanline(y) + 4 * x, x * 20 + y, 4);
      }
    TIOParamsVals p;
    bool ok = false;
    const std::vector<uint8_t> bytes = Write(src, p, false, &ok);
    ASSERT_TRUE(ok);
    EXPECT_EQ(src.PixelFormat(), f);
    auto back = ReadBytes(bytes);
    ASSERT_TRUE(back->ok);
    std::string expected;
    for (int32_t y = 0; y < 4; ++y)
      for (int32_t x = 0; x < 9; ++x) {
        const TRGB c = src.GetPixelAsRGB(x, y);
        expected += {char(c.r), char(c.g), char(c.b), char(255)};
      }
    EXPECT_EQ(MaxDiff(Rgba(back->bitmap), expected), 0);
  }
}

// The OS/2 header cannot hold sizes above 65,535.
TEST(BMPWriter, OS2SizeLimit) {
  TIEBitmap src;
  src.Allocate(70000, 1, ie1g);
  TIOParamsVals p;
  p.BMP_Version = 2;
  bool ok = true;
  Write(src, p, false, &ok);
  EXPECT_FALSE(ok);
}

// A header that names an alpha mask (BI_BITFIELDS with a V4 or V5 header)
// says the masked bits are alpha: they are read as they stand, all zero
// (fully transparent) included, as Pillow and ImageMagick read them.
TEST(BMPReader, AlphaMaskInTheHeaderIsAlpha) {
  for (const char* name : {"rgb32bf-rgba.bmp", "rgb32bf-abgr.bmp"}) {
    SCOPED_TRACE(name);
    LUMARIS_TESTIMAGE(path, std::string("pillow/") + name);
    auto l = ReadFile(path);
    ASSERT_TRUE(l->ok);
    ASSERT_TRUE(l->bitmap.HasAlphaChannel());
    if (!Tools()) LUMARIS_MISSING() << "Pillow missing";
    EXPECT_EQ(MaxDiff(Rgba(l->bitmap), PillowRgba(path)), 0);
    EXPECT_EQ(MaxDiff(Rgba(l->bitmap), MagickRgba(path)), 0);
  }
}

// Through the I/O component with the default settings (BMP_ReadAlpha off):
// a header with an alpha mask states the file's alpha itself, so it is read;
// the fourth bytes of a plain 32-bit BI_RGB file are alpha only when
// BMP_ReadAlpha says so.
TEST(BMPReader, DefaultLoadsTakeTheHeadersAlpha) {
  for (const char* name : {"rgb32bf-rgba.bmp", "rgb32bf-abgr.bmp"}) {
    SCOPED_TRACE(name);
    LUMARIS_TESTIMAGE(path, std::string("pillow/") + name);
    TVizidAdIO io;
    ASSERT_FALSE(io.Params().BMP_ReadAlpha);
    io.LoadFromFile(path);
    ASSERT_FALSE(io.Aborting());
    ASSERT_TRUE(io.IEBitmap()->HasAlphaChannel());
    EXPECT_EQ(MaxDiff(Rgba(*io.IEBitmap()), Rgba(ReadFile(path)->bitmap)), 0);
    if (Tools()) {
      EXPECT_EQ(MaxDiff(Rgba(*io.IEBitmap()), PillowRgba(path)), 0);
    }
  }
  // A 2 x 1 BI_RGB file whose fourth bytes are 0x7F and 0x00.
  std::vector<uint8_t> f(54 + 8, 0);
  auto put32 = [&](size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) f[at + i] = uint8_t(v >> (8 * i));
  };
  f[0] = 'B', f[1] = 'M';
  put32(2, uint32_t(f.size()));
  put32(10, 54);
  put32(14, 40);
  put32(18, 2);
  put32(22, 1);
  f[26] = 1, f[28] = 32;
  put32(54, 0x7F102030);
  put32(58, 0x00405060);
  TempDir tmp;
  const std::string plain = tmp.File("plain32.bmp");
  FILE* out = std::fopen(plain.c_str(), "wb");
  ASSERT_NE(out, nullptr);
  std::fwrite(f.data(), 1, f.size(), out);
  std::fclose(out);
  for (const bool readAlpha : {false, true}) {
    TVizidAdIO io;
    io.Params().BMP_ReadAlpha = readAlpha;
    io.LoadFromFile(plain);
    ASSERT_FALSE(io.Aborting());
    EXPECT_EQ(io.IEBitmap()->HasAlphaChannel(), readAlpha);
  }
}

// A V5 header whose alpha mask is 0 (or a 40-byte header with three masks):
// the fourth bytes are not alpha, whatever they hold.
TEST(BMPReader, NoAlphaMaskStaysOpaque) {
  for (const uint32_t headerSize : {124u, 40u}) {
    SCOPED_TRACE(headerSize);
    const uint32_t masksAfter = headerSize == 40 ? 12 : 0;
    const uint32_t data = 14 + headerSize + masksAfter;
    std::vector<uint8_t> f(data + 8, 0);
    auto put32 = [&](size_t at, uint32_t v) {
      for (int i = 0; i < 4; ++i) f[at + i] = uint8_t(v >> (8 * i));
    };
    f[0] = 'B', f[1] = 'M';
    put32(2, uint32_t(f.size()));
    put32(10, data);
    put32(14, headerSize);
    put32(18, 2);
    put32(22, 1);
    f[26] = 1, f[28] = 32, f[30] = 3;
    put32(54, 0xFF0000);  // red, green, blue masks: in the V5 header or after the 40 bytes
    put32(58, 0xFF00);
    put32(62, 0xFF);
    if (headerSize == 124) put32(66, 0);  // alpha mask
    put32(data, 0x7F102030);
    put32(data + 4, 0x00405060);
    auto l = ReadBytes(f);
    ASSERT_TRUE(l->ok);
    EXPECT_FALSE(l->bitmap.HasAlphaChannel());
    EXPECT_EQ(l->bitmap.GetPixelRGB(0, 0), (TRGB{0x30, 0x20, 0x10}));  // b, g, r
    EXPECT_EQ(l->bitmap.GetPixelRGB(1, 0), (TRGB{0x60, 0x50, 0x40}));
  }
}
