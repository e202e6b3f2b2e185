/*
 * Checks the platform helpers group by group: GUID text, font flags, number formatting, URL
 * schemes, sorting by index, file and text queries, view defaults and string wrappers. Several
 * tests walk a table of inputs and expected results, so a new case there is one more row. The two
 * float tests first build a CommaLocale, which changes the process-wide locale and puts it back
 * when the test ends, while the expected texts keep a point as the decimal sign. The comparison
 * with Python runs an interpreter at a fixed path and reports a missing requirement when nothing
 * comes back.
 */
#include <gtest/gtest.h>

#include <array>
#include <clocale>
#include <cstddef>
#include <sys/stat.h>
#include <cstdio>
#include <cstring>
#include <locale>
#include <random>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

#include "core/ieplatformutils.h"
#include "platform/base/fileutil.h"
#include "platform/graphics/bitmap.h"
#include "tests/common/require.h"
#include "tests/common/testutil.h"
#include "platform/graphics/canvas.h"

namespace {


// Copies the 16 bytes straight over the struct, so D1, D2 and D3 take the byte order of the host.
// On a little-endian machine that is the order Python calls bytes_le.
TGUID GuidFromBytes(const uint8_t* b) {
  TGUID g;
  std::memcpy(&g, b, 16);
  return g;
}

}  // namespace

TEST(IEGUID, TextLayoutAndRoundTrip) {
  TGUID zero;
  EXPECT_EQ(IEGUIDToStr(zero), "{00000000-0000-0000-0000-000000000000}");
  TGUID g;
  g.D1 = 0xABCDEF01;
  g.D2 = 0x2345;
  g.D3 = 0x6789;
  // The first two bytes of D4 print as the fourth group, abcd, and the other six as the last
  // group.
  const uint8_t d4[8] = {0xAB, 0xCD, 0xEF, 0x01, 0x23, 0x45, 0x67, 0x89};
  std::memcpy(g.D4, d4, 8);
  const std::string text = IEGUIDToStr(g);
  EXPECT_EQ(text, "{abcdef01-2345-6789-abcd-ef0123456789}");
  TGUID back;
  IEStrToGUID(text, back);
  EXPECT_TRUE(IEEqualGUID(back, g));
  // Upper-case digits must read to the same value, although the writer produces lower case.
  IEStrToGUID("{ABCDEF01-2345-6789-ABCD-EF0123456789}", back);
  EXPECT_TRUE(IEEqualGUID(back, g));
  EXPECT_FALSE(IEEqualGUID(back, zero));
}

// Digits are taken from fixed positions and whatever is absent or not a hex digit counts as zero.
// "{12" fills the two highest digits of D1, giving 12000000 and not 00000012.
TEST(IEGUID, ShortAndMalformedTextsReadAsZeros) {
  struct Case {
    const char* text;
    const char* expected;
  } cases[] = {
      {"", "{00000000-0000-0000-0000-000000000000}"},
      {"{12", "{12000000-0000-0000-0000-000000000000}"},
      {"{abcdef01-2345-67", "{abcdef01-2345-6700-0000-000000000000}"},
      {"{abcdef01-2345-6789-abcd-ef01234567", "{abcdef01-2345-6789-abcd-ef0123456700}"},
      {"xzzzzzzzzxzzzzxzzzzxzzzzxzzzzzzzzzzzzx", "{00000000-0000-0000-0000-000000000000}"},
      // Braces and dashes are not checked: the positions are read whatever stands there.
      {"(abcdef01/2345/6789/abcd/ef0123456789)", "{abcdef01-2345-6789-abcd-ef0123456789}"},
  };
  for (const auto& c : cases) {
    TGUID g;
    // D1 starts non-zero, so a reader that returned early on a short text and left the field alone
    // would be noticed.
    g.D1 = 0xFFFFFFFF;
    IEStrToGUID(c.text, g);
    EXPECT_EQ(IEGUIDToStr(g), c.expected) << c.text;
  }
}

// The text equals Python's uuid module reading the same 16 bytes in the
// platform's little-endian layout.
TEST(IEGUID, AgreesWithPythonUuid) {
  // The fixed seed gives the same 20 GUIDs in each run, so a failure can be repeated.
  std::mt19937 rng(11);
  std::vector<std::array<uint8_t, 16>> guids(20);
  std::string arg;
  for (auto& g : guids) {
    for (auto& b : g) b = static_cast<uint8_t>(rng());
    char hex[33];
    // Each call writes two digits and a NUL, and the next call overwrites that NUL. The last one
    // lands in hex[32], which is why the buffer has 33 characters.
    for (int i = 0; i < 16; ++i) std::snprintf(hex + 2 * i, 3, "%02x", g[static_cast<size_t>(i)]);
    arg += std::string(hex) + " ";
  }
  // The script prints one line per argument in argument order, so the n-th line read below belongs
  // to the n-th GUID. Error text is discarded to keep the output empty when Python cannot run.
  const std::string out = CaptureOutput("/usr/bin/python3 -c \"import sys,uuid\nfor h in sys.argv[1:]: "
                              "print('{'+str(uuid.UUID(bytes_le=bytes.fromhex(h)))+'}')\" " + arg + " 2>/dev/null");
  if (out.empty()) LUMARIS_MISSING() << "python3 is not available";
  std::istringstream lines(out);
  for (const auto& g : guids) {
    std::string expected;
    std::getline(lines, expected);
    const TGUID guid = GuidFromBytes(g.data());
    EXPECT_EQ(IEGUIDToStr(guid), expected);
    TGUID back;
    IEStrToGUID(expected, back);
    EXPECT_TRUE(IEEqualGUID(back, guid));
  }
}

// Bold begins exactly at weight 700; 699 still gives no style. A null font gives no style either.
TEST(IELogFontToFontStyles, WeightAndFlags) {
  EXPECT_EQ(IELogFontToFontStyles(nullptr), 0);
  LOGFONT f;
  f.lfWeight = 699;
  EXPECT_EQ(IELogFontToFontStyles(&f), 0);
  f.lfWeight = 700;
  EXPECT_EQ(IELogFontToFontStyles(&f), fsBold);
  f.lfItalic = 1;
  // Any non-zero flag byte counts as set, so 255 must work like 1.
  f.lfUnderline = 255;
  f.lfStrikeOut = 1;
  EXPECT_EQ(IELogFontToFontStyles(&f), fsBold | fsItalic | fsUnderline | fsStrikeOut);
  // These offsets pin the binary layout: five 4-byte fields come before lfItalic, and eight
  // single-byte fields fill 20 to 27 before the face name.
  EXPECT_EQ(offsetof(LOGFONT, lfItalic), 20u);
  EXPECT_EQ(offsetof(LOGFONT, lfFaceName), 28u);
}

namespace {
struct CommaDecimal : std::numpunct<char> {
  char do_decimal_point() const override { return ','; }
  char do_thousands_sep() const override { return '.'; }
  // The grouping string holds the character value 3, not the digit, and means groups of three:
  // 1234567 prints as 1.234.567.
  std::string do_grouping() const override { return "\3"; }
};

// Puts a comma-decimal locale in place for the C++ library (and the C library
// when the system has a German locale) and restores the previous ones.
class CommaLocale {
public:
  // The new locale owns the facet and deletes it with its last copy. The call to global returns
  // the locale it replaces, which is kept for the destructor.
  CommaLocale() : previous_(std::locale::global(std::locale(std::locale::classic(), new CommaDecimal))) {
    const char* cur = std::setlocale(LC_NUMERIC, nullptr);
    // The name is copied because a later setlocale call may overwrite the buffer it points to.
    cNumeric_ = cur ? cur : "C";
    // Stops at the first name the system accepts. C.UTF-8 uses a point, so with that one the comma
    // is in force just for C++ streams.
    for (const char* name : {"de_DE.UTF-8", "de_DE.utf8", "fr_FR.UTF-8", "C.UTF-8"})
      if (std::setlocale(LC_NUMERIC, name)) break;
  }
  ~CommaLocale() {
    // The C++ locale goes back first: restoring a named one also sets the C locale, which would
    // undo a LC_NUMERIC value put back earlier.
    std::locale::global(previous_);
    std::setlocale(LC_NUMERIC, cNumeric_.c_str());
  }

private:
  std::locale previous_;
  std::string cNumeric_;
};
}  // namespace

// The text carries at most 15 significant digits, so 72.00000000000001 becomes 72. Plain notation
// runs from 0.00001 up to 999999999999999, and the neighbours 1.5E-6 and 1E15 show the exponent
// form. Negative zero loses its sign.
TEST(IEFloatToStrDot, GeneralFormWithAPointUnderAnyLocale) {
  CommaLocale comma;
  std::ostringstream check;
  check << 0.5;
  ASSERT_EQ(check.str(), "0,5");  // the locale really is in force
  struct Case {
    double v;
    const char* text;
  } cases[] = {
      {0.5, "0.5"},
      {1e-20, "1E-20"},
      {1.5e20, "1.5E20"},
      {-0.25, "-0.25"},
      {0, "0"},
      {-0.0, "0"},
      {123456, "123456"},
      {1e-5, "0.00001"},
      {1.5e-6, "1.5E-6"},
      {999999999999999, "999999999999999"},
      {1e15, "1E15"},
      {1.0 / 3, "0.333333333333333"},
      {2.0 / 3, "0.666666666666667"},
      {72.00000000000001, "72"},
      {-1234.5678, "-1234.5678"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IEFloatToStrDot(c.v), c.text) << c.v;
    EXPECT_EQ(IEFloatToDotStr(c.v), c.text) << c.v;
  }
}

// Precision rounds first and digits then sets the decimals: 1/3 at precision 4 is 0.3333, padded
// to 0.333300. For ffExponent, digits is the least number of exponent digits, so 2 gives E+03 and
// 0 gives E-4. A value that rounds to zero drops its sign, and 1e300 falls back to the exponent
// form.
TEST(IEFloatToStrF, Formats) {
  CommaLocale comma;
  struct Case {
    double v;
    TFloatFormat f;
    int precision, digits;
    const char* text;
  } cases[] = {
      {1234.5678, ffFixed, 15, 2, "1234.57"},
      {1.0 / 3, ffFixed, 4, 6, "0.333300"},
      {-0.001, ffFixed, 15, 2, "0.00"},
      {2.5, ffFixed, 15, 0, "2"},  // binary 2.5 rounds to even
      {0, ffFixed, 15, 3, "0.000"},
      {1234567.891, ffNumber, 15, 2, "1,234,567.89"},
      {-1234.5, ffNumber, 15, 1, "-1,234.5"},
      {1234.56, ffExponent, 4, 2, "1.235E+03"},
      {-0.00012, ffExponent, 3, 0, "-1.20E-4"},
      {1.5e20, ffGeneral, 15, 0, "1.5E20"},
      {0.1, ffGeneral, 15, 0, "0.1"},
      {1e300, ffFixed, 15, 2, "1E300"},
  };
  for (const auto& c : cases) EXPECT_EQ(IEFloatToStrF(c.v, c.f, c.precision, c.digits), c.text) << c.v;
}

// The scheme is matched without regard to case and just at the start of the text, and it needs
// both slashes, so "http:/x" gives 0.
TEST(IEIsURL, Schemes) {
  struct Case {
    const char* name;
    int kind;
  } cases[] = {
      {"http://example.com/a.jpg", 1}, {"HTTPS://EXAMPLE.COM/", 2}, {"Ftp://host/x.tif", 3},
      {"file:///home/a.jpg", 0},       {"/home/http://x", 0},       {"http:/x", 0},
      {"", 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IEIsURL(c.name), c.kind) << c.name;
    EXPECT_EQ(IEIsURLW(c.name), c.kind) << c.name;
  }
}

// The sorter sees nothing but indexes; the callbacks own the data and do the comparing and
// swapping.
TEST(IEQuickSort, SortsByIndexThroughTheCallbacks) {
  std::mt19937 rng(3);
  for (const int n : {0, 1, 2, 3, 10, 1000}) {
    // Two distinct values make nearly everything a duplicate, while a million make duplicates
    // rare.
    for (const int distinct : {2, 1000000}) {
      std::vector<int> v(static_cast<size_t>(n));
      for (auto& x : v) x = static_cast<int>(rng() % static_cast<unsigned>(distinct));
      std::vector<int> expected = v;
      std::sort(expected.begin(), expected.end());
      int swaps = 0;
      // Comparing by subtraction cannot overflow here because the values lie between 0 and 999999.
      IEQuickSort(
          n, [&](int a, int b) { std::swap(v[static_cast<size_t>(a)], v[static_cast<size_t>(b)]); ++swaps; },
          [&](int a, int b) { return v[static_cast<size_t>(a)] - v[static_cast<size_t>(b)]; });
      EXPECT_EQ(v, expected) << n;
    }
  }
  // Sorted, reversed and all-equal inputs of a size that a deep recursion would not survive.
  for (int kind = 0; kind < 3; ++kind) {
    std::vector<int> v(200000);
    for (size_t i = 0; i < v.size(); ++i) v[i] = kind == 0 ? static_cast<int>(i) : kind == 1 ? -static_cast<int>(i) : 7;
    IEQuickSort(
        static_cast<int>(v.size()), [&](int a, int b) { std::swap(v[static_cast<size_t>(a)], v[static_cast<size_t>(b)]); },
        [&](int a, int b) { return (v[static_cast<size_t>(a)] > v[static_cast<size_t>(b)]) - (v[static_cast<size_t>(a)] < v[static_cast<size_t>(b)]); });
    EXPECT_TRUE(std::is_sorted(v.begin(), v.end()));
  }
}

TEST(PlatformQueries, FileSizeAndProcessor) {
  std::string path;
  const int fd = CreatePrivateTempFile("", "size-", &path);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, "12345", 5), 5);
  ::close(fd);
  ::chmod(path.c_str(), 0);  // attributes only: no need to open the file
  EXPECT_EQ(IEGetFileSize(path), 5);
  ::unlink(path.c_str());
  // A deleted file and a directory both report -1.
  EXPECT_EQ(IEGetFileSize(path), -1);
  EXPECT_EQ(IEGetFileSize(TempDirectory()), -1);
  EXPECT_FALSE(IEIsRemoteSession());
#if defined(__x86_64__)
  // MMX is part of every x86-64 processor, so the answer is certain on that platform alone.
  EXPECT_TRUE(IEHasMMX());
#endif
}

// Widths depend on the fonts installed, so the test compares sizes with each other or with zero
// and names no pixel count.
TEST(PlatformQueries, TextExtentOnACanvas) {
  TBitmap bmp;
  bmp.SetPixelFormat(pf24bit);
  bmp.SetSize(100, 40);
  TCanvas& c = bmp.Canvas();
  EXPECT_GT(IETextWidthW(c, "Ωmega"), IETextWidthW(c, "Ω"));
  EXPECT_EQ(IETextWidthW(c, ""), 0);
  EXPECT_GT(IETextHeightW(c, "Ag"), 0);
}

TEST(ViewSettings, Defaults) {
  const TIEScrollBarParams sb;
  EXPECT_EQ(sb.LineSize, -1);
  EXPECT_EQ(sb.PageSize, -1);
  EXPECT_TRUE(sb.TrackThumb);
  const TIEMouseWheelParams mw;
  EXPECT_FALSE(mw.Reverse);
  EXPECT_EQ(mw.WheelAction, 2);
  EXPECT_EQ(mw.StepKind, 1);
  EXPECT_EQ(mw.StepValue, 8);
  EXPECT_FALSE(mw.KeepPointer);
}

TEST(RunTimeWrappers, Table) {
  EXPECT_EQ(IETrim("  \t a b \r\n"), "a b");
  EXPECT_EQ(IEUpperCase("abcÜz"), "ABCÜZ");
  EXPECT_EQ(IELowerCase("ABC.JPG"), "abc.jpg");
  EXPECT_EQ(IEIntToStr(-9000000000), "-9000000000");
  struct IntCase {
    const char* text;
    int32_t value;
  } ints[] = {{"42", 42},       {" -17 ", -17},          {"+5", 5},      {"$1F", 31},
              {"0x10", 16},     {"$FFFFFFFF", -1},       {"2147483647", 2147483647},
              {"2147483648", -99}, {"-2147483648", INT32_MIN}, {"12a", -99}, {"", -99},
              {"-", -99},       {"0x", -99},             {"1 2", -99}};
  // -99 marks a rejected text. Blanks around a number are accepted but not inside it, $FFFFFFFF
  // wraps to -1 as 32 bits, and decimal 2147483648 is refused as out of range.
  for (const auto& c : ints) EXPECT_EQ(IEStrToIntDef(c.text, -99), c.value) << c.text;
  // Positions count from 1. A start of 0 reads like 1, too large a count stops at the end, and a
  // start past the end or a negative count gives an empty text.
  EXPECT_EQ(IECopy("abcdef", 2, 3), "bcd");
  EXPECT_EQ(IECopy("abcdef", 0, 2), "ab");
  EXPECT_EQ(IECopy("abcdef", 5, 100), "ef");
  EXPECT_EQ(IECopy("abcdef", 7, 1), "");
  EXPECT_EQ(IECopy("abcdef", 2, -1), "");
  EXPECT_EQ(IEPos("cd", "abcdcd"), 3);
  EXPECT_EQ(IEPos("x", "abc"), 0);
  EXPECT_EQ(IEPos("", "abc"), 0);
  // The digit count is a minimum: 255 is padded to 00FF, while -1 shows the full width of its
  // type, 8 digits for 32 bits and 16 for 64.
  EXPECT_EQ(IEIntToHex(255, 4), "00FF");
  EXPECT_EQ(IEIntToHex(-1, 2), "FFFFFFFF");
  EXPECT_EQ(IEIntToHex(int64_t{-1}, 2), "FFFFFFFFFFFFFFFF");
  EXPECT_EQ(IEIntToHex(0, 0), "0");
  EXPECT_EQ(IEExtractFileExt("/a/B.JPEG", true), ".jpeg");
  EXPECT_EQ(IEExtractFileExtS("/a.b/c", false), "");
  EXPECT_EQ(IEExtractFileExtS("x.Tif", false), "tif");
  // Case-blind comparison of at most n characters, ending at a NUL.
  struct CaseBlind {
    const char* a;
    const char* b;
    size_t n;
    int sign;
  } blind[] = {{"FUJIFILM", "Fujifilm", 8, 0}, {"FUJIFILM\0x", "fujifilm\0y", 10, 0}, {"Fuji", "FUJIFILM", 8, -1},
               {"abcX", "ABCy", 3, 0},         {"abd", "ABC", 3, 1},                    {"", "", 5, 0},
               {"a", "b", 0, 0},               {"[", "{", 1, -1}};
  // "[" and "{" differ by 0x20 just as a letter and its capital do, so folding case by that bit
  // without checking for letters would wrongly call them equal.
  for (const auto& c : blind) {
    const int r = IEStrLICompare(c.a, c.b, c.n);
    EXPECT_EQ((r > 0) - (r < 0), c.sign) << c.a << " " << c.b << " " << c.n;
  }
}
