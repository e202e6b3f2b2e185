// PNG reader: every colour type and depth, interlaced or not, against the
// pixels Pillow decodes from the same fixtures; native formats; parameters
// only; broken and truncated files.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <sys/resource.h>
#include <unistd.h>
#include <zlib.h>

#include "tests/common/require.h"
#include "tests/common/testimages.h"
#include "core/iebitmap.h"
#include "formats/pngfilt.h"
#include "core/ieparams.h"
#include "core/ieprogress.h"
#include "platform/base/stream.h"
#include "platform/graphics/bitmap.h"
#include "tests/common/testutil.h"

namespace test_png {

namespace {

std::vector<uint8_t> ReadFile(const std::string& path) {
  return ReadFileData(path);
}

std::string Fixture(const std::string& name) { return TestDataDir() + "/png/" + name; }

struct ReadResult {
  bool aborted = false;
  int64_t endPos = 0;
};

ReadResult ReadBytes(const std::vector<uint8_t>& bytes, TIEBitmap* bmp, TIOParamsVals& params, bool preview = false) {
  TMemoryStream s;
  if (!bytes.empty()) s.Write(bytes.data(), static_cast<int64_t>(bytes.size()));
  s.SetPosition(0);
  std::atomic<bool> aborting{false};
  TIOProgressRecord progress(nullptr, nullptr, &aborting);
  ReadPNGStream(s, bmp, params, preview, progress);
  return {aborting.load(), s.Position()};
}

void ExpectPixels(TIEBitmap& bmp, const std::vector<uint8_t>& rgba, bool alpha) {
  ASSERT_EQ(rgba.size(), size_t(bmp.Width()) * bmp.Height() * 4);
  EXPECT_EQ(bmp.HasAlphaChannel(), alpha);
  for (int y = 0; y < bmp.Height(); ++y) {
    const uint8_t* row = bmp.GetScanline(y);
    for (int x = 0; x < bmp.Width(); ++x) {
      const uint8_t* e = &rgba[(size_t(y) * bmp.Width() + x) * 4];
      SCOPED_TRACE("x=" + std::to_string(x) + " y=" + std::to_string(y));
      if (bmp.PixelFormat() == ie1g) {
        const bool white = row[x >> 3] & (0x80 >> (x & 7));
        ASSERT_EQ(white ? 255 : 0, e[0]);
      } else {
        ASSERT_EQ(bmp.PixelFormat(), ie24RGB);
        ASSERT_EQ(row[x * 3 + 2], e[0]);
        ASSERT_EQ(row[x * 3 + 1], e[1]);
        ASSERT_EQ(row[x * 3 + 0], e[2]);
      }
      if (alpha) {
        ASSERT_EQ(bmp.GetAlphaChannel()->GetScanline(y)[x], e[3]);
      }
    }
  }
}

struct Case {
  const char* name;
  int bits, samples;
  bool alpha;
};

const Case kCases[] = {
    {"gray1", 1, 1, false}, {"gray2", 2, 1, false},  {"gray4", 4, 1, false}, {"gray8", 8, 1, false},
    {"gray16", 16, 1, false}, {"pal1", 1, 1, false}, {"pal4", 4, 1, false},  {"pal8", 8, 1, false},
    {"rgb8", 8, 3, false},  {"rgb16", 16, 3, false}, {"ga8", 8, 2, true},    {"rgba8", 8, 4, true},
    {"rgba16", 16, 4, true},
};

}  // namespace

TEST(PNGReader, EveryColourTypeAndDepthMatchesPillow) {
  for (const Case& c : kCases) {
    // Into a bitmap of its own, and into one wrapping a caller's platform
    // bitmap, which must then show the image itself.
    for (const char* suffix : {"", "_i", "_wrapped"}) {
      const bool wrapped = std::string(suffix) == "_wrapped";
      const std::string name = std::string(c.name) + (wrapped ? "" : suffix);
      SCOPED_TRACE(name + suffix);
      TBitmap platform(2, 3, pf32bit);
      TIEBitmap bmp;
      if (wrapped) {
        ASSERT_TRUE(bmp.EncapsulateTBitmap(&platform, true));
      }
      TIOParamsVals params;
      const auto bytes = ReadFile(Fixture(name + ".png"));
      ASSERT_FALSE(bytes.empty());
      const ReadResult r = ReadBytes(bytes, &bmp, params);
      ASSERT_FALSE(r.aborted);
      EXPECT_EQ(r.endPos, int64_t(bytes.size()));
      EXPECT_EQ(bmp.Width(), 13);
      EXPECT_EQ(bmp.Height(), 7);
      EXPECT_EQ(params.BitsPerSample, c.bits);
      EXPECT_EQ(params.SamplesPerPixel, c.samples);
      EXPECT_EQ(params.PNG_Interlaced, *suffix == '_' && !wrapped);
      EXPECT_EQ(bmp.PixelFormat(), std::string(c.name) == "gray1" ? ie1g : ie24RGB);
      ExpectPixels(bmp, ReadFile(Fixture(name + ".rgba")), c.alpha);
      if (wrapped) {
        EXPECT_EQ(bmp.VclBitmap(), &platform);
        EXPECT_EQ(platform.Width(), 13);
        EXPECT_EQ(platform.Height(), 7);
        EXPECT_EQ(platform.PixelFormat(), std::string(c.name) == "gray1" ? pf1bit : pf24bit);
        EXPECT_EQ(platform.ScanLine(6), bmp.GetScanline(6));
      }
    }
  }
}

TEST(PNGReader, NativeFormats) {
  for (const char* suffix : {"", "_i"}) {
    SCOPED_TRACE(suffix);
    {
      TIEBitmap bmp;
      TIOParamsVals params;
      params.IsNativePixelFormat = true;
      ASSERT_FALSE(ReadBytes(ReadFile(Fixture(std::string("gray16") + suffix + ".png")), &bmp, params).aborted);
      ASSERT_EQ(bmp.PixelFormat(), ie16g);
      const auto raw = ReadFile(Fixture(std::string("gray16") + suffix + ".raw16"));
      for (int y = 0; y < 7; ++y)
        for (int x = 0; x < 13; ++x) {
          const uint16_t* row = reinterpret_cast<const uint16_t*>(bmp.GetScanline(y));
          ASSERT_EQ(row[x], raw[(y * 13 + x) * 2] | (raw[(y * 13 + x) * 2 + 1] << 8));
        }
    }
    {
      TIEBitmap bmp;
      TIOParamsVals params;
      params.IsNativePixelFormat = true;
      ASSERT_FALSE(ReadBytes(ReadFile(Fixture(std::string("gray8") + suffix + ".png")), &bmp, params).aborted);
      ASSERT_EQ(bmp.PixelFormat(), ie8g);
      const auto rgba = ReadFile(Fixture(std::string("gray8") + suffix + ".rgba"));
      for (int y = 0; y < 7; ++y)
        for (int x = 0; x < 13; ++x) ASSERT_EQ(bmp.GetScanline(y)[x], rgba[(y * 13 + x) * 4]);
    }
    {
      TIEBitmap bmp;
      TIOParamsVals params;
      params.IsNativePixelFormat = true;
      ASSERT_FALSE(ReadBytes(ReadFile(Fixture(std::string("pal8") + suffix + ".png")), &bmp, params).aborted);
      ASSERT_EQ(bmp.PixelFormat(), ie8p);
      ASSERT_GT(params.ColorMapCount, 0);
      const auto rgba = ReadFile(Fixture(std::string("pal8") + suffix + ".rgba"));
      for (int y = 0; y < 7; ++y)
        for (int x = 0; x < 13; ++x) {
          const TRGB c = bmp.GetPaletteColor(bmp.GetScanline(y)[x]);
          const uint8_t* e = &rgba[(y * 13 + x) * 4];
          ASSERT_EQ(c.r, e[0]);
          ASSERT_EQ(c.g, e[1]);
          ASSERT_EQ(c.b, e[2]);
        }
    }
  }
}

TEST(PNGReader, ParametersOnlyLeavesBitmapAlone) {
  TIEBitmap bmp(3, 2, ie24RGB);
  TIOParamsVals params;
  const ReadResult r = ReadBytes(ReadFile(Fixture("pal4_i.png")), &bmp, params, true);
  EXPECT_FALSE(r.aborted);
  EXPECT_EQ(bmp.Width(), 3);
  EXPECT_EQ(params.Width, 13);
  EXPECT_EQ(params.Height, 7);
  EXPECT_EQ(params.BitsPerSample, 4);
  EXPECT_TRUE(params.PNG_Interlaced);
  EXPECT_GT(params.ColorMapCount, 1);
  EXPECT_EQ(params.ImageCount, 1);
  // No pHYs: the default resolution.
  EXPECT_GT(params.DpiX, 0);

  TIOParamsVals p2;
  EXPECT_FALSE(ReadBytes(ReadFile(Fixture("rgb8.png")), nullptr, p2, true).aborted);
  EXPECT_EQ(p2.SamplesPerPixel, 3);
}

TEST(PNGReader, StopsRightAfterIEND) {
  auto bytes = ReadFile(Fixture("rgba8.png"));
  const size_t n = bytes.size();
  bytes.insert(bytes.end(), {1, 2, 3, 4, 5, 6, 7});
  TIEBitmap bmp;
  TIOParamsVals params;
  const ReadResult r = ReadBytes(bytes, &bmp, params);
  EXPECT_FALSE(r.aborted);
  EXPECT_EQ(r.endPos, int64_t(n));
}

TEST(PNGReader, TruncatedAndCorruptFilesFailCleanly) {
  for (const char* name : {"rgba8_i.png", "pal1.png", "gray16.png"}) {
    SCOPED_TRACE(name);
    const auto bytes = ReadFile(Fixture(name));
    for (size_t len = 0; len < bytes.size(); ++len) {
      TIEBitmap bmp(2, 2, ie8g);
      bmp.Fill(77);
      TIOParamsVals params;
      const ReadResult r = ReadBytes(std::vector<uint8_t>(bytes.begin(), bytes.begin() + len), &bmp, params);
      ASSERT_TRUE(r.aborted) << len;
      ASSERT_EQ(bmp.Width(), 2);
      ASSERT_EQ(bmp.PixelFormat(), ie8g);
      ASSERT_EQ(bmp.GetScanline(1)[1], 77);
    }
    // A flipped byte inside the image data breaks a CRC.
    auto bad = bytes;
    bad[bad.size() / 2] ^= 0x5A;
    TIEBitmap bmp(2, 2, ie8g);
    TIOParamsVals params;
    EXPECT_TRUE(ReadBytes(bad, &bmp, params).aborted);
    EXPECT_EQ(bmp.Width(), 2);
  }
}

TEST(PNGReader, Recogniser) {
  const auto bytes = ReadFile(Fixture("gray8.png"));
  TMemoryStream s;
  s.Write(bytes.data(), int64_t(bytes.size()));
  s.SetPosition(0);
  EXPECT_TRUE(IsPNGStream(s));
  EXPECT_EQ(s.Position(), 0);
  // A 5-byte tail: the position comes back by what was read.
  s.SetPosition(int64_t(bytes.size()) - 5);
  EXPECT_FALSE(IsPNGStream(s));
  EXPECT_EQ(s.Position(), int64_t(bytes.size()) - 5);
}

TEST(PNGReader, SampleFilesNeverCrash) {
  LUMARIS_TESTIMAGE(dir, "pillow");
  if (!std::filesystem::exists(dir)) LUMARIS_MISSING();
  int good = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    if (entry.path().extension() != ".png") continue;
    TIEBitmap bmp;
    TIOParamsVals params;
    if (!ReadBytes(ReadFile(entry.path().string()), &bmp, params).aborted) {
      ++good;
      EXPECT_EQ(bmp.Width(), params.Width) << entry.path();
    }
  }
  EXPECT_GT(good, 50);
}

namespace {

// A chunk whose length field says `declared`, with its CRC.
void AppendChunk(std::vector<uint8_t>& out, const char* type, const std::vector<uint8_t>& data,
                 uint32_t declared) {
  for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<uint8_t>(declared >> s));
  std::vector<uint8_t> body(type, type + 4);
  body.insert(body.end(), data.begin(), data.end());
  out.insert(out.end(), body.begin(), body.end());
  const uint32_t crc = static_cast<uint32_t>(crc32(0, body.data(), static_cast<uInt>(body.size())));
  for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<uint8_t>(crc >> s));
}

// A 1-bit gray PNG of 4 x 2 pixels (rows 1010, 0101), with a tRNS chunk naming
// transGray when it is 0 or more. Built by hand so the chunk is exactly known.
std::vector<uint8_t> OneBitGray(int transGray) {
  std::vector<uint8_t> out = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  auto chunk = [&out](const char* type, const std::vector<uint8_t>& data) {
    AppendChunk(out, type, data, static_cast<uint32_t>(data.size()));
  };
  chunk("IHDR", {0, 0, 0, 4, 0, 0, 0, 2, 1, 0, 0, 0, 0});
  if (transGray >= 0) chunk("tRNS", {static_cast<uint8_t>(transGray >> 8), static_cast<uint8_t>(transGray)});
  const uint8_t raw[] = {0, 0xA0, 0, 0x50};  // filter byte + one byte per row
  uLongf zn = compressBound(sizeof raw);
  std::vector<uint8_t> z(zn);
  compress(z.data(), &zn, raw, sizeof raw);
  z.resize(zn);
  chunk("IDAT", z);
  chunk("IEND", {});
  return out;
}

}  // namespace

// The tRNS level of a 1-bit gray image makes those pixels transparent (the
// image then reads as RGB with alpha); a level a 1-bit image cannot hold
// matches nothing and the image stays 1-bit.
TEST(PNGReader, OneBitGrayTransparency) {
  struct Row {
    int trans;
    TIEPixelFormat format;
    std::vector<uint8_t> rgba;  // 8 pixels
  };
  auto rgba = [](int transparentLevel) {
    std::vector<uint8_t> v;
    const int bits[8] = {1, 0, 1, 0, 0, 1, 0, 1};
    for (int b : bits) {
      const uint8_t c = b ? 255 : 0;
      v.insert(v.end(), {c, c, c, static_cast<uint8_t>(b == transparentLevel ? 0 : 255)});
    }
    return v;
  };
  const Row rows[] = {{-1, ie1g, rgba(-1)}, {0, ie24RGB, rgba(0)}, {1, ie24RGB, rgba(1)}, {0xFF, ie1g, rgba(-1)}};
  for (const Row& r : rows) {
    SCOPED_TRACE("tRNS " + std::to_string(r.trans));
    TIEBitmap bmp;
    TIOParamsVals params;
    ASSERT_FALSE(ReadBytes(OneBitGray(r.trans), &bmp, params).aborted);
    ASSERT_EQ(bmp.PixelFormat(), r.format);
    ExpectPixels(bmp, r.rgba, r.format == ie24RGB);
  }
}

namespace {

// Resident memory the process has touched since the last call: the peak is
// reset first (Linux clear_refs), then read back through getrusage.
bool ResetPeakMemory() {
  std::ofstream f("/proc/self/clear_refs");
  f << "5";
  f.flush();
  return static_cast<bool>(f);
}

int64_t PeakMemoryKB() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss;
}

int64_t CurrentMemoryKB() {
  std::ifstream f("/proc/self/statm");
  int64_t pages = 0, resident = 0;
  f >> pages >> resident;
  return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

std::vector<uint8_t> Text(const char* key, const char* value) {
  std::vector<uint8_t> v(key, key + std::strlen(key));
  v.push_back(0);
  v.insert(v.end(), value, value + std::strlen(value));
  return v;
}

// A 2 x 1 gray PNG: tEXt "before", the bomb chunk declaring `declared` bytes
// (of which `present` follow), then, when the bomb's bytes are all there,
// tEXt "after", the image data and IEND.
std::vector<uint8_t> BombFile(const char* type, uint32_t declared, size_t present) {
  std::vector<uint8_t> out = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  AppendChunk(out, "IHDR", {0, 0, 0, 2, 0, 0, 0, 1, 8, 0, 0, 0, 0}, 13);
  AppendChunk(out, "tEXt", Text("before", "1"), 8);
  // A keyword, a separator and a compression byte: what each type starts with.
  std::vector<uint8_t> data = {'k', 0, 0, 0};
  data.resize(present, 'x');
  if (present < declared) {
    for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<uint8_t>(declared >> s));
    out.insert(out.end(), type, type + 4);
    out.insert(out.end(), data.begin(), data.end());
    return out;
  }
  AppendChunk(out, type, data, declared);
  AppendChunk(out, "tEXt", Text("after", "2"), 7);
  const uint8_t raw[] = {0, 10, 20};
  uLongf zn = compressBound(sizeof raw);
  std::vector<uint8_t> z(zn);
  compress(z.data(), &zn, raw, sizeof raw);
  z.resize(zn);
  AppendChunk(out, "IDAT", z, static_cast<uint32_t>(z.size()));
  AppendChunk(out, "IEND", {}, 0);
  return out;
}

}  // namespace

// An ancillary chunk that declares more than the reader's limit for one chunk,
// or more than the file still holds, costs nothing: the file of a few dozen
// bytes that declares 2 GB of text must not make the reader allocate it. With
// the bytes present the chunk is passed over and the texts around it are kept;
// where the file ends inside it, the read fails as for any truncated file.
TEST(PNGReader, DeclaredLengthBombsCostNothing) {
  const uint32_t lengths[] = {9u << 20, 512u << 20, 1u << 30, 0x7fffffffu};
  for (const char* type : {"tEXt", "zTXt", "iTXt", "sPLT", "pCAL", "iCCP", "eXIf"}) {
    for (const uint32_t declared : lengths) {
      for (const bool present : {false, true}) {
        if (present && declared > (9u << 20)) continue;  // the test holds 9 MB, not gigabytes
        SCOPED_TRACE(std::string(type) + " " + std::to_string(declared) + (present ? " present" : " absent"));
        const auto bytes = BombFile(type, declared, present ? declared : 40);
        TMemoryStream s;
        s.Write(bytes.data(), static_cast<int64_t>(bytes.size()));
        s.SetPosition(0);
        TIEBitmap bmp;
        TIOParamsVals params;
        std::atomic<bool> aborting{false};
        TIOProgressRecord progress(nullptr, nullptr, &aborting);
        if (!ResetPeakMemory()) LUMARIS_MISSING() << "no /proc/self/clear_refs";
        const int64_t before = CurrentMemoryKB();
        ReadPNGStream(s, &bmp, params, false, progress);
        EXPECT_LT(PeakMemoryKB() - before, 64 << 10);
        EXPECT_EQ(aborting.load(), !present);
        if (present) {
          ASSERT_EQ(bmp.Width(), 2);
          EXPECT_EQ(bmp.GetScanline(0)[3], 20);
          EXPECT_EQ(params.PNG_TextKeys, (std::vector<std::string>{"before", "after"}));
          EXPECT_EQ(params.PNG_TextValues, (std::vector<std::string>{"1", "2"}));
        }
      }
    }
  }
}

}  // namespace test_png
