// The ieCIELab byte format against scikit-image's sRGB <-> CIELab conversions,
// the values the format pins (red, black, white and its round trip), and the
// locale-free real parser.
#include <gtest/gtest.h>

#include <array>
#include <clocale>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <locale>
#include <sstream>
#include <string>
#include <vector>

#include "core/iehelpers.h"
#include "tests/common/require.h"

namespace {

std::array<uint8_t, 3> Lab(uint8_t r, uint8_t g, uint8_t b) {
  std::array<uint8_t, 3> out{};
  IERGBToCIELab(out.data(), (uint32_t(r) << 16) | (uint32_t(g) << 8) | b);
  return out;
}
TRGB ToRGB(uint8_t L, int8_t a, int8_t b) {
  TRGB out;
  IECIELabToRGB(out, L | (uint32_t(uint8_t(a)) << 8) | (uint32_t(uint8_t(b)) << 16));
  return out;
}

// Runs a Python script with scikit-image (the system's /usr/bin/python3, where
// Debian installs it, else the first python3) and returns its standard output,
// or "" when neither has scikit-image.
std::string RunSkimage(const std::string& script) {
  std::string python;
  for (const char* candidate : {"/usr/bin/python3", "python3"})
    if (std::system((std::string(candidate) + " -c 'import skimage.color' >/dev/null 2>&1").c_str()) == 0) {
      python = candidate;
      break;
    }
  if (python.empty()) return "";
  char path[] = "/tmp/lumaris_skimageXXXXXX";
  const int fd = mkstemp(path);
  if (fd < 0) return "";
  FILE* f = fdopen(fd, "w");
  fputs(script.c_str(), f);
  fclose(f);
  std::string out;
  if (FILE* p = popen((python + " " + path + " 2>/dev/null").c_str(), "r")) {
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    pclose(p);
  }
  std::remove(path);
  return out;
}

}  // namespace

TEST(CIELab, PinnedValues) {
  EXPECT_EQ(Lab(0, 0, 0), (std::array<uint8_t, 3>{0, 0, 0}));
  EXPECT_EQ(Lab(255, 0, 0), (std::array<uint8_t, 3>{133, 80, 67}));
  // a and b below zero keep their low 8 bits: green has a about -86.
  const auto green = Lab(0, 255, 0);
  EXPECT_LT(int8_t(green[1]), -80);
  EXPECT_GT(int8_t(green[2]), 80);

  EXPECT_EQ(ToRGB(0, 0, 0), (TRGB{0, 0, 0}));
  EXPECT_EQ(ToRGB(255, 0, 0), (TRGB{255, 255, 255}));
  // The round trip of white: stored with L * 2.5, read with L * 100 / 255.
  const auto white = Lab(255, 255, 255);
  const TRGB back = ToRGB(white[0], int8_t(white[1]), int8_t(white[2]));
  EXPECT_EQ(back, (TRGB{249, 249, 249}));
}

TEST(CIELab, RowsAgreeWithSinglePixels) {
  std::vector<TRGB> rgb;
  for (int i = 0; i < 4096; ++i) rgb.push_back(TRGB{uint8_t(i * 7), uint8_t(i * 13 + 5), uint8_t(i >> 4)});
  std::vector<uint8_t> lab(rgb.size() * 3);
  IERGBRowToCIELab(lab.data(), rgb.data(), int64_t(rgb.size()));
  std::vector<TRGB> back(rgb.size());
  IECIELabRowToRGB(back.data(), lab.data(), int64_t(rgb.size()));
  for (size_t i = 0; i < rgb.size(); ++i) {
    const auto one = Lab(rgb[i].r, rgb[i].g, rgb[i].b);
    ASSERT_EQ(one[0], lab[i * 3]);
    ASSERT_EQ(one[1], lab[i * 3 + 1]);
    ASSERT_EQ(one[2], lab[i * 3 + 2]);
    ASSERT_EQ(back[i], ToRGB(one[0], int8_t(one[1]), int8_t(one[2])));
  }
}

// rgb2lab on a 16 x 16 x 16 grid: our bytes are within 1 of Trunc of
// scikit-image's L * 2.5, a and b (its white point differs in the fifth digit).
TEST(CIELab, RGBToLabMatchesScikitImage) {
  const std::string out = RunSkimage(R"(
import numpy as np
from skimage.color import rgb2lab
v = np.arange(16) * 17
g = np.array([[r, gg, b] for r in v for gg in v for b in v], dtype=np.float64) / 255.0
lab = rgb2lab(g.reshape(-1, 1, 3)).reshape(-1, 3)
for c, l in zip((g * 255).round().astype(int), lab):
    print(c[0], c[1], c[2], repr(l[0]), repr(l[1]), repr(l[2]))
)");
  if (out.empty()) LUMARIS_MISSING() << "python3 with scikit-image (python3-skimage) not installed";
  std::istringstream in(out);
  int r, g, b, count = 0;
  double L, A, B;
  while (in >> r >> g >> b >> L >> A >> B) {
    const auto ours = Lab(uint8_t(r), uint8_t(g), uint8_t(b));
    SCOPED_TRACE(testing::Message() << "rgb " << r << " " << g << " " << b);
    EXPECT_NEAR(ours[0], std::trunc(L * 2.5), 1.0);
    EXPECT_NEAR(int8_t(ours[1]), std::trunc(A), 1.0);
    EXPECT_NEAR(int8_t(ours[2]), std::trunc(B), 1.0);
    ++count;
  }
  EXPECT_EQ(count, 4096);
}

// lab2rgb over stored Lab bytes (L read as byte * 100 / 255): within 1 of
// scikit-image rounded to bytes, for the colours inside the sRGB gamut (outside
// it, the four-digit matrix of the format and the steep start of the sRGB curve
// part ways with scikit-image's exact matrix before both clip).
TEST(CIELab, LabToRGBMatchesScikitImage) {
  const std::string out = RunSkimage(R"(
import numpy as np, warnings
from skimage.color import lab2rgb
warnings.simplefilter('ignore')
rows = []
for L in range(0, 256, 15):
    for a in range(-128, 128, 8):
        for b in range(-128, 128, 8):
            fy = (L * 100.0 / 255.0 + 16.0) / 116.0
            if fy - b / 200.0 < 16.0 / 116.0:
                continue
            rows.append((L, a, b))
lab = np.array([[L * 100.0 / 255.0, a, b] for L, a, b in rows], dtype=np.float64)
rgb = lab2rgb(lab.reshape(-1, 1, 3)).reshape(-1, 3)
for (L, a, b), c in zip(rows, rgb):
    if c.min() <= 0.0 or c.max() >= 1.0:
        continue
    print(L, a, b, repr(c[0]), repr(c[1]), repr(c[2]))
)");
  if (out.empty()) LUMARIS_MISSING() << "python3 with scikit-image (python3-skimage) not installed";
  std::istringstream in(out);
  int L, a, b, count = 0;
  double R, G, B;
  while (in >> L >> a >> b >> R >> G >> B) {
    const TRGB ours = ToRGB(uint8_t(L), int8_t(a), int8_t(b));
    SCOPED_TRACE(testing::Message() << "lab " << L << " " << a << " " << b);
    EXPECT_NEAR(ours.r, std::nearbyint(R * 255.0), 1.0);
    EXPECT_NEAR(ours.g, std::nearbyint(G * 255.0), 1.0);
    EXPECT_NEAR(ours.b, std::nearbyint(B * 255.0), 1.0);
    ++count;
  }
  EXPECT_GT(count, 1000);
}

TEST(WinVersion, AnswersAnythingElse) {
  EXPECT_EQ(IEGetWinVersion(), 9);
  EXPECT_GT(IEGetWinVersion(), 2);  // the NT family
}

namespace {

struct CommaPoint : std::numpunct<char> {
  char do_decimal_point() const override { return ','; }
  char do_thousands_sep() const override { return '.'; }
};

void CheckRealTable() {
  struct Case {
    const char* text;
    double def;
    double expected;
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const Case cases[] = {
      {"1,5", 0, 1.5},       {"1.5", 0, 1.5},     {"abc", 7, 7},       {"12abc", 7, 7},
      {"", 7, 7},            {"nan", 7, 7},       {"inf", 7, 7},       {"-inf", 7, 7},
      {"1e400", 7, 7},       {"-1e400", 7, 7},    {" -2,25 ", 0, -2.25}, {"+3", 0, 3},
      {"1,5,5", 7, 7},       {"1.5.5", 7, 7},     {"1,234.5", 7, 7},   {"1e3", 0, 1000},
      {"2,5e-1", 0, 0.25},   {"0x10", 7, 7},      {"--1", 7, 7},       {"+-1", 7, 7},
      {"1e-400", 7, 0},      {"-1,5e-400", 7, 0}, {"1e-310", 7, 1e-310},
      {".5", 0, 0.5},        {",5", 0, 0.5},      {"1,5", nan, 1.5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(IEStrToFloatDef(c.text, c.def), c.expected);
  }
}

}  // namespace

TEST(StrToFloatDef, TableUnderTheCLocale) { CheckRealTable(); }

// Under a global locale whose decimal point is "," the results are the same.
TEST(StrToFloatDef, TableUnderACommaLocale) {
  const std::locale previous = std::locale::global(std::locale(std::locale::classic(), new CommaPoint));
  const std::string cPrevious = std::setlocale(LC_NUMERIC, nullptr);
  // A C-level locale with a comma, when the system has one installed.
  for (const char* name : {"de_DE.UTF-8", "de_DE.utf8", "fr_FR.UTF-8", "nl_NL.UTF-8"})
    if (std::setlocale(LC_NUMERIC, name)) break;
  CheckRealTable();
  std::setlocale(LC_NUMERIC, cPrevious.c_str());
  std::locale::global(previous);
}
