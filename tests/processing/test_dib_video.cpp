// YUV video frames into TIEBitmap, checked against ffmpeg's conversion of the
// same frames (tests/data/dib, made by make_yuv.sh) and against hand-made
// frames for the layouts ffmpeg does not write.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "core/iebitmap.h"
#include "core/iedib.h"
#include "tests/common/testimages.h"
#include "tests/common/testutil.h"

namespace test_dib_video {

namespace {

using Bytes = std::vector<uint8_t>;

Bytes ReadFile(const std::string& path) {
  return ReadFileData(path);
}

// A 40-byte header for a w x h frame of the given FourCC.
Bytes FrameHeader(int32_t w, int32_t h, uint32_t fourcc, uint16_t bits = 16) {
  Bytes b(40, 0);
  auto put32 = [&](size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
  };
  put32(0, 40);
  put32(4, static_cast<uint32_t>(w));
  put32(8, static_cast<uint32_t>(h));
  b[12] = 1;
  b[14] = static_cast<uint8_t>(bits);
  put32(16, fourcc);
  return b;
}

// Reads a frame given as separate bits, in an exact-size block.
int32_t ReadFrame(TIEBitmap& bmp, int32_t w, int32_t h, uint32_t fourcc, const Bytes& frame) {
  const Bytes header = FrameHeader(w, h, fourcc);
  Bytes exact(frame);
  return DIBToIEBitmap(header.data(), 40, &bmp, exact.data(), static_cast<int64_t>(exact.size()));
}

// The YV12 / YVU9 twin of an I420 / YUV410 frame: the chroma planes exchanged.
Bytes SwapPlanes(const Bytes& f, int64_t lumaBytes) {
  const int64_t c = (static_cast<int64_t>(f.size()) - lumaBytes) / 2;
  Bytes out(f.begin(), f.begin() + lumaBytes);
  out.insert(out.end(), f.begin() + lumaBytes + c, f.end());
  out.insert(out.end(), f.begin() + lumaBytes, f.begin() + lumaBytes + c);
  return out;
}

}  // namespace

TEST(VideoFrames, MatchFfmpegWithinTwo) {
  struct Case {
    const char* ffmpegName;
    uint32_t fourcc;
    bool swapPlanes;
  };
  const Case cases[] = {
      {"yuyv422", IEFourCC('Y', 'U', 'Y', '2'), false}, {"yuyv422", IEFourCC('Y', 'U', 'N', 'V'), false},
      {"uyvy422", IEFourCC('U', 'Y', 'V', 'Y'), false}, {"uyvy422", IEFourCC('U', 'Y', 'N', 'V'), false},
      {"yvyu422", IEFourCC('Y', 'V', 'Y', 'U'), false}, {"yuv420p", IEFourCC('I', '4', '2', '0'), false},
      {"yuv420p", IEFourCC('I', 'Y', 'U', 'V'), false}, {"yuv420p", IEFourCC('Y', 'V', '1', '2'), true},
      {"yuv410p", IEFourCC('Y', 'V', 'U', '9'), true},
  };
  for (const Case& c : cases) {
    for (int w : {7, 8, 9}) {
      const int h = std::string(c.ffmpegName).rfind("yuv4", 0) == 0 ? 4 : 5;
      SCOPED_TRACE(testing::Message() << c.ffmpegName << " " << std::string(reinterpret_cast<const char*>(&c.fourcc), 4)
                                      << " width " << w);
      const std::string base = TestDataDir() + "/dib/" + c.ffmpegName + "-" + std::to_string(w);
      Bytes frame = ReadFile(base + ".yuv");
      const Bytes bgr = ReadFile(base + ".bgr");
      ASSERT_EQ(bgr.size(), static_cast<size_t>(w * h * 3));
      if (c.swapPlanes) frame = SwapPlanes(frame, w * h);
      TIEBitmap bmp;
      ASSERT_EQ(ReadFrame(bmp, w, h, c.fourcc, frame), 16);
      ASSERT_EQ(bmp.PixelFormat(), ie24RGB);
      ASSERT_EQ(bmp.Width(), w);
      ASSERT_EQ(bmp.Height(), h);
      int worst = 0;
      for (int y = 0; y < h; ++y) {
        const uint8_t* row = bmp.GetScanline(y);
        for (int i = 0; i < w * 3; ++i) worst = std::max(worst, std::abs(row[i] - bgr[(y * w) * 3 + i]));
      }
      EXPECT_LE(worst, 2);
      // One byte short of the frame: refused.
      frame.pop_back();
      EXPECT_EQ(ReadFrame(bmp, w, h, c.fourcc, frame), 0);
      EXPECT_TRUE(bmp.IsEmpty());
    }
  }
}

TEST(VideoFrames, BlackAndWhiteAtNeutralChroma) {
  // IYU2: U Y V per pixel. Y 16 is black, Y 235 white (254.9 rounds to 255).
  TIEBitmap bmp;
  ASSERT_GT(ReadFrame(bmp, 2, 1, IEFourCC('I', 'Y', 'U', '2'), Bytes{128, 16, 128, 128, 235, 128}), 0);
  EXPECT_EQ(bmp.GetRGBRow(0)[0], (TRGB{0, 0, 0}));
  EXPECT_EQ(bmp.GetRGBRow(0)[1], (TRGB{255, 255, 255}));
}

// The samples each pixel takes, for the layouts ffmpeg does not write: a frame
// whose Y values are distinct per position and U, V set apart, read at neutral
// chroma so that each pixel's gray shows which Y it took, then with one chroma
// sample moved to show which U or V it took.
TEST(VideoFrames, SampleOrderOfTheOtherLayouts) {
  auto gray = [](uint8_t y) {  // the gray level of Y at neutral chroma
    const double e = (y - 16) * 1.164;
    return static_cast<uint8_t>(std::clamp(static_cast<int>(std::nearbyint(e)), 0, 255));
  };
  struct Case {
    const char* name;
    uint32_t fourcc;
    int w;
    Bytes frame;                 // one row
    std::vector<int> yIndex;     // per pixel: the byte holding its Y
    bool bottomUp;
  };
  const Case cases[] = {
      // IYU1: U Y0 Y1 V Y2 Y3; width 5 takes a partial second group.
      {"IYU1", IEFourCC('I', 'Y', 'U', '1'), 5, {128, 40, 50, 128, 60, 70, 128, 80, 90, 128, 100, 110}, {1, 2, 4, 5, 7}, false},
      // Y211: Y0 U Y2 V; pixels 0, 1 take Y0 and 2, 3 Y2.
      {"Y211", IEFourCC('Y', '2', '1', '1'), 6, {40, 128, 60, 128, 80, 128, 100, 128}, {0, 0, 2, 2, 4, 4}, false},
      // Y41P: U0 Y0 V0 Y1 U4 Y2 V4 Y3 Y4 Y5 Y6 Y7, filled bottom-up.
      {"Y41P", IEFourCC('Y', '4', '1', 'P'), 8, {128, 40, 128, 50, 128, 60, 128, 70, 80, 90, 100, 110}, {1, 3, 5, 7, 8, 9, 10, 11}, true},
      // cyuv: as UYVY, filled bottom-up.
      {"cyuv", IEFourCC('c', 'y', 'u', 'v'), 3, {128, 40, 128, 50, 128, 60, 128, 70}, {1, 3, 5}, true},
      // IYU2 at width 3.
      {"IYU2", IEFourCC('I', 'Y', 'U', '2'), 3, {128, 40, 128, 128, 50, 128, 128, 60, 128}, {1, 4, 7}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Two rows: the second row's Y values are 100 more, so that the fill order shows.
    Bytes frame = c.frame;
    for (size_t i = 0; i < c.frame.size(); ++i) frame.push_back(c.frame[i] == 128 ? 128 : c.frame[i] + 100);
    TIEBitmap bmp;
    ASSERT_GT(ReadFrame(bmp, c.w, 2, c.fourcc, frame), 0);
    for (int r = 0; r < 2; ++r) {
      const int y = c.bottomUp ? 1 - r : r;  // bitmap row of frame row r
      for (int x = 0; x < c.w; ++x) {
        const uint8_t expectY = static_cast<uint8_t>(c.frame[c.yIndex[x]] + 100 * r);
        EXPECT_EQ(bmp.GetRGBRow(y)[x].g, gray(expectY)) << "row " << r << " pixel " << x;
      }
    }
    EXPECT_EQ(ReadFrame(bmp, c.w, 2, c.fourcc, Bytes(frame.begin(), frame.end() - 1)), 0);
  }
  // Y41P: pixels 4 to 7 take U4 (byte 4), pixels 0 to 3 U0.
  Bytes y41p = {128, 100, 128, 100, 200, 100, 128, 100, 100, 100, 100, 100};
  TIEBitmap bmp;
  ASSERT_GT(ReadFrame(bmp, 8, 1, IEFourCC('Y', '4', '1', 'P'), y41p), 0);
  EXPECT_EQ(bmp.GetRGBRow(0)[3].b, bmp.GetRGBRow(0)[3].g);
  EXPECT_GT(bmp.GetRGBRow(0)[4].b, bmp.GetRGBRow(0)[4].g);
  EXPECT_GT(bmp.GetRGBRow(0)[7].b, bmp.GetRGBRow(0)[7].g);
}

TEST(VideoFrames, CLJRWidensItsFields) {
  // One word: V = 0x20 and U = 0x21 (6 bits: 130 and 134 widened), Y0 = 31
  // (255 widened), Y1 = 0, Y2 = 16 (132), Y3 = 2 (16).
  const uint32_t word = 0x20u | (0x21u << 6) | (31u << 12) | (0u << 17) | (16u << 22) | (2u << 27);
  Bytes frame(4);
  for (int i = 0; i < 4; ++i) frame[i] = static_cast<uint8_t>(word >> (8 * i));
  TIEBitmap bmp;
  ASSERT_GT(ReadFrame(bmp, 4, 1, IEFourCC('C', 'L', 'J', 'R'), frame), 0);
  auto rgb = [](int y, int u, int v) {
    const double e = (y - 16) * 1.164;
    auto c = [](double x) { return static_cast<uint8_t>(std::clamp(static_cast<int>(std::nearbyint(x)), 0, 255)); };
    return TRGB{c(e + (u - 128) * 2.018), c(e - (v - 128) * 0.813 - (u - 128) * 0.391), c(e + (v - 128) * 1.596)};
  };
  const int ys[4] = {255, 0, 132, 16};
  for (int x = 0; x < 4; ++x) EXPECT_EQ(bmp.GetRGBRow(0)[x], rgb(ys[x], 134, 130)) << x;
}

TEST(VideoFrames, UnknownFourCCIsRefused) {
  TIEBitmap bmp(2, 2, ie24RGB);
  EXPECT_EQ(ReadFrame(bmp, 2, 2, IEFourCC('X', 'V', 'I', 'D'), Bytes(100, 0)), 0);
  EXPECT_TRUE(bmp.IsEmpty());
}

// Every Y and U with a spread of V values through IYU2 (one pixel per U Y V
// triple): the table-driven conversion must give exactly the direct formula,
// rounded half to even and clamped.
TEST(VideoFrames, EveryLumaAndChromaMatchesTheFormula) {
  auto ref = [](int y, int u, int v) {
    const double e = (y - 16) * 1.164;
    auto r = [](double x) { return static_cast<uint8_t>(std::clamp(std::nearbyint(x), 0.0, 255.0)); };
    return TRGB{r(e + (u - 128) * 2.018), r(e - (v - 128) * 0.813 - (u - 128) * 0.391), r(e + (v - 128) * 1.596)};
  };
  const int vs[] = {0, 1, 16, 100, 127, 128, 129, 200, 240, 254, 255};
  const int w = 256 * 256;
  for (int v : vs) {
    Bytes frame;
    frame.reserve(static_cast<size_t>(w) * 3);
    for (int y = 0; y < 256; ++y)
      for (int u = 0; u < 256; ++u) {
        frame.push_back(static_cast<uint8_t>(u));
        frame.push_back(static_cast<uint8_t>(y));
        frame.push_back(static_cast<uint8_t>(v));
      }
    TIEBitmap bmp;
    ASSERT_GT(ReadFrame(bmp, w, 1, IEFourCC('I', 'Y', 'U', '2'), frame), 0);
    const TRGB* row = bmp.GetRGBRow(0);
    int bad = 0;
    for (int i = 0; i < w && bad < 5; ++i)
      if (!(row[i] == ref(i >> 8, i & 255, v))) {
        ++bad;
        ADD_FAILURE() << "Y " << (i >> 8) << " U " << (i & 255) << " V " << v;
      }
  }
}

}  // namespace test_dib_video
