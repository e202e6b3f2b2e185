// CMYK <-> RGB through the built-in profile and the formula, and the
// colour-conversion routine's table of pairs and ICC path.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <thread>
#include <vector>

#include "core/ieicc.h"
#include "core/zodizevi.h"
#include "core/iecmyk.h"
#include "platform/devices/colormanagement.h"
#include "tests/common/testimages.h"
#include "tests/common/testutil.h"

namespace {

// Expected values: transicc -t0 between the built-in profile and LittleCMS's
// own sRGB (-i/-o '*sRGB'), in its real-valued mode (ink in per cent), rounded.
// CMYK bytes (255 = no ink) -> R, G, B
constexpr int kCMYKToRGB[30][7] = {
  {54, 126, 138, 130, 49, 72, 81},
  {149, 37, 230, 155, 117, 48, 98},
  {238, 203, 201, 60, 91, 82, 77},
  {134, 114, 161, 183, 122, 99, 112},
  {133, 184, 76, 82, 71, 79, 50},
  {140, 84, 5, 35, 45, 30, 1},
  {62, 172, 14, 42, 20, 45, 16},
  {140, 104, 195, 206, 137, 103, 133},
  {224, 48, 57, 186, 172, 65, 49},
  {92, 48, 249, 99, 66, 38, 80},
  {138, 231, 111, 248, 153, 188, 135},
  {144, 130, 52, 62, 65, 53, 29},
  {45, 142, 143, 60, 18, 48, 53},
  {14, 82, 210, 58, 8, 30, 57},
  {47, 217, 245, 86, 0, 79, 105},
  {197, 233, 158, 248, 206, 212, 173},
  {235, 223, 213, 48, 79, 77, 74},
  {131, 242, 201, 120, 82, 121, 125},
  {230, 250, 34, 73, 102, 99, 24},
  {250, 136, 225, 9, 42, 25, 28},
  {207, 216, 10, 177, 170, 156, 16},
  {188, 241, 134, 182, 161, 171, 126},
  {154, 96, 21, 240, 164, 106, 50},
  {131, 48, 198, 50, 55, 27, 46},
  {17, 98, 159, 12, 0, 12, 22},
  {0, 144, 183, 128, 0, 70, 96},
  {255, 255, 255, 255, 255, 255, 255},
  {0, 0, 0, 0, 2, 0, 0},
  {255, 255, 255, 0, 32, 31, 30},
  {0, 255, 255, 255, 0, 159, 227},
};
// R, G, B -> CMYK bytes (255 = no ink)
constexpr int kRGBToCMYK[30][7] = {
  {58, 17, 74, 91, 36, 252, 105},
  {101, 0, 117, 105, 24, 255, 172},
  {128, 135, 93, 187, 218, 112, 144},
  {127, 106, 169, 140, 134, 254, 181},
  {149, 188, 16, 152, 251, 20, 213},
  {81, 101, 187, 86, 141, 255, 185},
  {251, 196, 125, 255, 193, 112, 234},
  {198, 160, 249, 171, 159, 255, 245},
  {16, 126, 219, 69, 181, 254, 196},
  {240, 173, 45, 255, 171, 34, 228},
  {134, 52, 66, 255, 55, 164, 119},
  {102, 27, 72, 208, 32, 240, 104},
  {108, 132, 249, 91, 154, 255, 233},
  {229, 64, 194, 199, 53, 255, 247},
  {26, 54, 131, 44, 106, 255, 144},
  {188, 217, 214, 206, 244, 227, 225},
  {65, 227, 113, 110, 255, 83, 252},
  {46, 75, 88, 100, 181, 193, 88},
  {75, 8, 113, 73, 32, 255, 159},
  {180, 23, 208, 128, 51, 255, 244},
  {239, 136, 240, 204, 125, 255, 247},
  {165, 39, 187, 126, 48, 255, 236},
  {31, 49, 35, 114, 185, 116, 42},
  {218, 58, 26, 255, 37, 25, 228},
  {87, 34, 0, 254, 86, 25, 65},
  {156, 22, 69, 255, 23, 173, 156},
  {255, 255, 255, 255, 255, 255, 255},
  {0, 0, 0, 0, 22, 113, 0},
  {200, 100, 50, 255, 93, 50, 198},
  {0, 0, 255, 16, 95, 255, 222},
};

TCMYK C(int c, int m, int y, int k) {
  return MakeCMYK(static_cast<uint8_t>(c), static_cast<uint8_t>(m), static_cast<uint8_t>(y), static_cast<uint8_t>(k));
}
TRGB RGBOf(int r, int g, int b) {
  TRGB t;
  MakeRGB(static_cast<uint8_t>(r), static_cast<uint8_t>(g), static_cast<uint8_t>(b), t);
  return t;
}
int32_t Packed(int r, int g, int b) { return (r << 16) | (g << 8) | b; }
TCMYK Unpack(int32_t v) {
  return C(v & 255, (v >> 8) & 255, (v >> 16) & 255, (v >> 24) & 255);
}

std::vector<uint8_t> ReadFixture(const std::string& name) {
  return ReadFileData(TestDataDir() + "/icc/" + name);
}

// Restores the switches and the colour system after each test.
class CMYKTest : public ::testing::Test {
protected:
  void TearDown() override {
    UseCMYKProfile = true;
    UseICCInColorConversion = false;
    IEParamsICCProfiles = nullptr;
    CMSetAvailableForTesting(true);
    CMSetTranslationFailureForTesting(false);
    IEFreeDefaultCMYKProfile();
  }
};

// The formula's edges, checked with the profile switched off and with the
// colour system unavailable (the profile then cannot open).
void CheckFormula(const char* how) {
  SCOPED_TRACE(how);
  TRGB rgb;
  CMYKToRGB(C(255, 255, 255, 255), rgb);
  EXPECT_EQ(rgb, RGBOf(255, 255, 255));
  CMYKToRGB(C(0, 0, 0, 255), rgb);
  EXPECT_EQ(rgb, RGBOf(0, 0, 0));
  CMYKToRGB(C(200, 100, 50, 128), rgb);
  EXPECT_EQ(rgb, RGBOf(200 * 128 / 255, 100 * 128 / 255, 50 * 128 / 255));
  EXPECT_EQ(Unpack(RGBToCMYK(Packed(0, 0, 0))), C(0, 0, 0, 1));
  EXPECT_EQ(Unpack(RGBToCMYK(Packed(255, 255, 255))), C(255, 255, 255, 255));
  EXPECT_EQ(Unpack(RGBToCMYK(Packed(200, 100, 50))), C(255, 127, 63, 200));
  // Run forms give the same bytes.
  const TRGB in[3] = {RGBOf(0, 0, 0), RGBOf(200, 100, 50), RGBOf(1, 2, 3)};
  TCMYK out[3];
  RGBToCMYK(in, out, 3);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(out[i], Unpack(RGBToCMYK(static_cast<int32_t>(TRGBToPacked(in[i])))));
  TRGB back[3];
  CMYKToRGB(out, back, 3);
  for (int i = 0; i < 3; ++i) {
    TRGB one;
    CMYKToRGB(out[i], one);
    EXPECT_EQ(back[i], one);
  }
  // Through the routine: 1 -> 2 and 2 -> 1.
  TCMYK viaRoutine[3];
  IEDefaultConvertColor(in, 1, viaRoutine, nullptr, 3, 2);
  EXPECT_EQ(std::memcmp(viaRoutine, out, sizeof out), 0);
}

}  // namespace

TEST_F(CMYKTest, FormulaWithTheProfileSwitchedOff) {
  UseCMYKProfile = false;
  CheckFormula("UseCMYKProfile off");
}

TEST_F(CMYKTest, FormulaWithoutTheColourSystemAndTheFailureSticks) {
  IEFreeDefaultCMYKProfile();
  CMSetAvailableForTesting(false);
  EXPECT_FALSE(EnsureDefaultCMYKProfile());
  CheckFormula("colour system off");
  // Once failed, the profile is not tried again while the process runs.
  CMSetAvailableForTesting(true);
  EXPECT_FALSE(EnsureDefaultCMYKProfile());
  CheckFormula("after a failure");
  IEFreeDefaultCMYKProfile();
  EXPECT_TRUE(EnsureDefaultCMYKProfile());
}

TEST_F(CMYKTest, AFailedTranslationGivesTheFormula) {
  ASSERT_TRUE(EnsureDefaultCMYKProfile());
  CMSetTranslationFailureForTesting(true);
  CheckFormula("translation fails");
}

TEST_F(CMYKTest, ProfileMatchesTransicc) {
  ASSERT_TRUE(EnsureDefaultCMYKProfile());
  TCMYK cm[30];
  TRGB rgbs[30];
  for (int i = 0; i < 30; ++i) {
    const int* s = kCMYKToRGB[i];
    cm[i] = C(s[0], s[1], s[2], s[3]);
    TRGB rgb;
    CMYKToRGB(cm[i], rgb);
    EXPECT_NEAR(rgb.r, s[4], 1) << "sample " << i;
    EXPECT_NEAR(rgb.g, s[5], 1) << "sample " << i;
    EXPECT_NEAR(rgb.b, s[6], 1) << "sample " << i;

    const int* t = kRGBToCMYK[i];
    rgbs[i] = RGBOf(t[0], t[1], t[2]);
    const TCMYK c = Unpack(RGBToCMYK(Packed(t[0], t[1], t[2])));
    EXPECT_NEAR(c.c, t[3], 1) << "sample " << i;
    EXPECT_NEAR(c.m, t[4], 1) << "sample " << i;
    EXPECT_NEAR(c.y, t[5], 1) << "sample " << i;
    EXPECT_NEAR(c.k, t[6], 1) << "sample " << i;
  }
  // The run forms give exactly the per-pixel bytes.
  TRGB run[30];
  CMYKToRGB(cm, run, 30);
  TCMYK runC[30];
  RGBToCMYK(rgbs, runC, 30);
  for (int i = 0; i < 30; ++i) {
    TRGB one;
    CMYKToRGB(cm[i], one);
    EXPECT_EQ(run[i], one) << i;
    EXPECT_EQ(runC[i], Unpack(RGBToCMYK(static_cast<int32_t>(TRGBToPacked(rgbs[i]))))) << i;
  }
  // In place, the smaller RGB result over its own CMYK source.
  std::vector<uint8_t> buf(30 * 4);
  std::memcpy(buf.data(), cm, sizeof cm);
  CMYKToRGB(reinterpret_cast<const TCMYK*>(buf.data()), reinterpret_cast<TRGB*>(buf.data()), 30);
  EXPECT_EQ(std::memcmp(buf.data(), run, sizeof run), 0);
}

TEST_F(CMYKTest, EightThreadsMakeTheFirstCallsAtOnce) {
  IEFreeDefaultCMYKProfile();
  std::vector<TRGB> results(8);
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&results, i] {
      TRGB rgb;
      CMYKToRGB(C(kCMYKToRGB[0][0], kCMYKToRGB[0][1], kCMYKToRGB[0][2], kCMYKToRGB[0][3]), rgb);
      const TRGB in[4] = {RGBOf(1, 2, 3), RGBOf(200, 100, 50), RGBOf(9, 9, 9), RGBOf(255, 0, 0)};
      TCMYK out[4];
      RGBToCMYK(in, out, 4);
      results[i] = rgb;
    });
  for (auto& t : threads) t.join();
  for (int i = 0; i < 8; ++i) {
    EXPECT_EQ(results[i], results[0]);
    EXPECT_NEAR(results[i].r, kCMYKToRGB[0][4], 1);
  }
}

TEST_F(CMYKTest, ConversionTableOfPairs) {
  UseCMYKProfile = false;
  // Source bytes of every code, one or two pixels each.
  const uint8_t rgb0[6] = {10, 20, 30, 40, 50, 60};
  const uint8_t bgr1[6] = {30, 20, 10, 60, 50, 40};
  const uint8_t inv3[8] = {0, 0, 0, 0, 255, 255, 255, 255};  // 255 = full ink
  const uint8_t le6[6] = {0x01, 0x80, 0x02, 0x40, 0x03, 0x20};  // R 0x8001, G 0x4002, B 0x2003
  const uint8_t be7[6] = {0x80, 0x01, 0x40, 0x02, 0x20, 0x03};
  const uint8_t ycc8[3] = {128, 128, 128};
  uint8_t dst[16];

  memset(dst, 0xEE, sizeof dst);
  IEDefaultConvertColor(rgb0, 0, dst, nullptr, 2, 1);
  EXPECT_EQ(std::vector<uint8_t>(dst, dst + 7), (std::vector<uint8_t>{30, 20, 10, 60, 50, 40, 0xEE}));

  memset(dst, 0xEE, sizeof dst);
  IEDefaultConvertColor(bgr1, 1, dst, nullptr, 2, 1);
  EXPECT_EQ(std::memcmp(dst, bgr1, 6), 0);
  EXPECT_EQ(dst[6], 0xEE);

  // Gray with the global weights 21, 71, 8.
  memset(dst, 0xEE, sizeof dst);
  IEDefaultConvertColor(bgr1, 1, dst, nullptr, 2, 5);
  EXPECT_EQ(dst[0], (10 * 21 + 20 * 71 + 30 * 8) / 100);
  EXPECT_EQ(dst[1], (40 * 21 + 50 * 71 + 60 * 8) / 100);
  EXPECT_EQ(dst[2], 0xEE);

  // Count 0 writes nothing.
  memset(dst, 0xEE, sizeof dst);
  IEDefaultConvertColor(bgr1, 1, dst, nullptr, 0, 5);
  IEDefaultConvertColor(bgr1, 1, dst, nullptr, 0, 1);
  EXPECT_EQ(dst[0], 0xEE);

  // 3 -> 1 inverts into its own storage; the caller's source stays.
  uint8_t src3[8];
  std::memcpy(src3, inv3, 8);
  IEDefaultConvertColor(src3, 3, dst, nullptr, 2, 1);
  EXPECT_EQ(std::memcmp(src3, inv3, 8), 0);
  EXPECT_EQ(std::vector<uint8_t>(dst, dst + 6), (std::vector<uint8_t>{255, 255, 255, 0, 0, 0}));

  IEDefaultConvertColor(le6, 6, dst, nullptr, 1, 1);
  EXPECT_EQ(std::vector<uint8_t>(dst, dst + 3), (std::vector<uint8_t>{0x20, 0x40, 0x80}));
  IEDefaultConvertColor(be7, 7, dst, nullptr, 1, 1);
  EXPECT_EQ(std::vector<uint8_t>(dst, dst + 3), (std::vector<uint8_t>{0x20, 0x40, 0x80}));
  IEDefaultConvertColor(ycc8, 8, dst, nullptr, 1, 1);
  EXPECT_EQ(std::vector<uint8_t>(dst, dst + 3), (std::vector<uint8_t>{128, 128, 128}));

  // CIELab there and back (the stored format's scaling: white comes back 249).
  const uint8_t white[3] = {255, 255, 255};
  uint8_t lab[3];
  IEDefaultConvertColor(white, 1, lab, nullptr, 1, 4);
  EXPECT_EQ(lab[0], 250);
  IEDefaultConvertColor(lab, 4, dst, nullptr, 1, 1);
  EXPECT_EQ(std::vector<uint8_t>(dst, dst + 3), (std::vector<uint8_t>{249, 249, 249}));

  // Unlisted pairs leave the destination untouched.
  for (const auto& pair : {std::pair<int, int>{5, 1}, {1, 3}, {2, 2}, {0, 5}, {9, 1}, {1, 9}}) {
    memset(dst, 0xEE, sizeof dst);
    IEDefaultConvertColor(rgb0, static_cast<uint8_t>(pair.first), dst, nullptr, 2, static_cast<uint8_t>(pair.second));
    for (uint8_t b : dst) EXPECT_EQ(b, 0xEE) << pair.first << " -> " << pair.second;
  }

  // In place where the result is no larger.
  uint8_t same[6] = {10, 20, 30, 40, 50, 60};
  IEDefaultConvertColor(same, 0, same, nullptr, 2, 1);
  EXPECT_EQ(std::vector<uint8_t>(same, same + 6), (std::vector<uint8_t>{30, 20, 10, 60, 50, 40}));

  EXPECT_EQ(IEConvertColorFunction.load(), &IEDefaultConvertColor);
}

namespace {

TIEICC* g_input = nullptr;
TIEICC* g_output = nullptr;
TIEICCProfileSet TestProfiles(TIOParamsVals*) {
  TIEICCProfileSet s;
  s.InputICCProfile = g_input;
  s.OutputICCProfile = g_output;
  return s;
}

}  // namespace

TEST_F(CMYKTest, ICCPathThroughTheRecordsProfiles) {
  const std::vector<uint8_t> adobeBytes = ReadFixture("compatibleWithAdobeRGB1998.icc");
  const std::vector<uint8_t> grayBytes = ReadFixture("Gray.icc");
  ASSERT_FALSE(adobeBytes.empty());
  TIEICC adobe, srgb, gray;
  adobe.LoadFromBuffer(adobeBytes.data(), static_cast<int64_t>(adobeBytes.size()));
  gray.LoadFromBuffer(grayBytes.data(), static_cast<int64_t>(grayBytes.size()));
  srgb.LoadSRGBProfile();
  // The record is only a key for the accessor here.
  auto* record = reinterpret_cast<TIOParamsVals*>(&srgb);
  IEParamsICCProfiles = &TestProfiles;
  g_input = &adobe;
  g_output = &srgb;

  // Pixel (1, 0) of the tificc fixture: Adobe (17, 0, 40) -> sRGB.
  const std::vector<uint8_t> expected = ReadFixture("adobergb_to_srgb_16x16.rgb");
  const uint8_t bgr[3] = {40, 0, 17};
  uint8_t out[3];
  IEDefaultConvertColor(bgr, 1, out, record, 1, 1);
  EXPECT_EQ(std::vector<uint8_t>(out, out + 3), std::vector<uint8_t>(bgr, bgr + 3));  // switch off: plain copy
  UseICCInColorConversion = true;
  IEDefaultConvertColor(bgr, 1, out, record, 1, 1);
  EXPECT_NEAR(out[2], expected[3], 1);
  EXPECT_NEAR(out[1], expected[4], 1);
  EXPECT_NEAR(out[0], expected[5], 1);

  // To gray through a gray output profile: the pixels are written.
  g_output = &gray;
  const uint8_t whiteBlack[6] = {255, 255, 255, 0, 0, 0};
  uint8_t g2[2] = {0x77, 0x77};
  IEDefaultConvertColor(whiteBlack, 1, g2, record, 2, 5);
  EXPECT_GE(g2[0], 254);
  EXPECT_LE(g2[1], 1);
  // An input profile already applied is skipped: the table converts instead.
  g_output = &srgb;
  adobe.Applied = true;
  IEDefaultConvertColor(bgr, 1, out, record, 1, 1);
  EXPECT_EQ(std::vector<uint8_t>(out, out + 3), std::vector<uint8_t>(bgr, bgr + 3));
  // The default profile stands in for a missing input profile.
  TIEICCProfileSet set;
  set.DefaultICCProfile = &gray;
  set.OutputICCProfile = &gray;
  uint8_t g1 = 0x77;
  const uint8_t mid[3] = {128, 128, 128};
  IEConvertColorWithProfiles(mid, 5, &g1, &set, 1, 5);  // gray -> gray through one profile
  EXPECT_EQ(g1, 128);
}
