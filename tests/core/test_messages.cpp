// Global settings and the message table.
#include <gtest/gtest.h>

#include <string>

#include "core/zodizevi.h"

namespace {

// Restores the system row choice and any entries a test wrote.
class Messages : public ::testing::Test {
protected:
  // The row choice and the table outlive a single test, so anything left changed here would reach
  // the tests that run later. It runs after a failed assertion as well. A test that writes another
  // entry has to add that entry to this list.
  void TearDown() override {
    IEOverrideSystemMessageLanguage(msSystem);
    IESetMessage(msPolish, 5, "");
    IESetMessage(msUser, 1, "");
  }
};

TEST_F(Messages, LocaleNamesChooseTheRow) {
  struct Case {
    const char* locale;
    TMsgLanguage row;
  };
  // For Chinese the region decides: TW and CN each have a row, while HK, SG and a bare "zh" get
  // English. The other languages go by the language code alone, so "sv" needs no region, and an
  // encoding after "." or a modifier after "@" does not change the result.
  const Case cases[] = {
      {"pl_PL.UTF-8", msPolish}, {"zh_TW.UTF-8", msChineseTraditional}, {"zh_CN", msChinese},
      {"zh_HK.UTF-8", msEnglish}, {"zh_SG", msEnglish},                  {"zh", msEnglish},
      {"de_DE@euro", msGerman},  {"C", msEnglish},                        {"POSIX", msEnglish},
      {"C.UTF-8", msEnglish},    {"", msEnglish},                         {"fa_IR", msFarsi},
      {"pt_BR", msPortuguese},   {"el_GR", msGreek},                      {"xx_YY", msEnglish},
      {"ja_JP.eucJP", msJapanese}, {"sv", msSwedish},
  };
  for (const Case& c : cases) EXPECT_EQ(IELanguageFromLocaleName(c.locale), c.row) << c.locale;
}

TEST_F(Messages, EnglishRowAndFallbacks) {
  EXPECT_EQ(IEGetMessage(0, msEnglish), "Preview");
  EXPECT_EQ(IEGetMessage(145, msEnglish), "Fit");
  EXPECT_EQ(IEGetMessage(11, msEnglish), "Value");
  EXPECT_EQ(IEGetMessage(103, msEnglish), "Value");
  EXPECT_EQ(IEGetMessage(128, msEnglish), "Automatically updates your preview with the changes you have selected");
  // An explicit language falls back to English for an empty entry.
  EXPECT_EQ(IEGetMessage(0, msUser), "Preview");
  // The Polish row has no text for 123, so this "Rate" is the English entry. The system language
  // test below reads the same gap without the fallback.
  EXPECT_EQ(IEGetMessage(123, msPolish), "Rate");
  IESetMessage(msUser, 1, "Urspr\xC3\xBCnglich");
  EXPECT_EQ(IEGetMessage(1, msUser), "Urspr\xC3\xBCnglich");
  // Out of range: ignored, and read as empty.
  IESetMessage(23, 0, "x");
  IESetMessage(-1, 0, "x");
  // 145 is the last valid message number, read above as "Fit", so 146 is the first one outside the
  // table.
  IESetMessage(msEnglish, 146, "x");
  IESetMessage(msEnglish, -1, "x");
  EXPECT_EQ(IEGetMessage(146, msEnglish), "");
  EXPECT_EQ(IEGetMessage(-1, msEnglish), "");
  EXPECT_EQ(IEGetMessage(0, static_cast<TMsgLanguage>(40)), "");
  // Reads a valid entry again to show that the ignored writes did not land on it.
  EXPECT_EQ(IEGetMessage(0, msEnglish), "Preview");
}

TEST_F(Messages, SystemLanguageHasNoFallback) {
  // Pins the row that msSystem stands for, so the result does not depend on the locale of the
  // machine running the test.
  IEOverrideSystemMessageLanguage(msPolish);
  EXPECT_EQ(IESystemMessageLanguage(), msPolish);
  EXPECT_EQ(IEGetMessage(123, msSystem), "");
  // The literal is split after \x85 because "d" is a hex digit and would otherwise be taken into
  // the escape.
  IESetMessage(msPolish, 5, "Zablokuj podgl\xC4\x85""d");
  EXPECT_EQ(IEGetMessage(5, msSystem), "Zablokuj podgl\xC4\x85""d");
  IEOverrideSystemMessageLanguage(msEnglish);
  EXPECT_EQ(IEGetMessage(123, msSystem), "Rate");
}

TEST(Settings, Defaults) {
  IEDefsInit();
  // The three weights are percentages of a whole: 21 + 71 + 8 = 100.
  EXPECT_EQ(IEGrayWeightRed, 21);
  EXPECT_EQ(IEGrayWeightGreen, 71);
  EXPECT_EQ(IEGrayWeightBlue, 8);
  EXPECT_EQ(IEDialogBackground, 0);
  EXPECT_STREQ(IEVizidAdVersion, "3.1.2");
  EXPECT_EQ(IELANGUAGECHARINFO[msFarsi].CodePage, 1256);
  EXPECT_STREQ(IELANGUAGECHARINFO[msFarsi].FontName, "Tahoma");
  EXPECT_EQ(IELANGUAGECHARINFO[msGreek].CharSet, 161);
  EXPECT_EQ(IELANGUAGECHARINFO[msSystem].CodePage, 0);
}

TEST(Settings, PixelLimit) {
  EXPECT_EQ(IEGetPixelLimit(), IEDefaultPixelLimit);
  struct Case {
    int64_t w, h;
    bool ok;
  };
  // 32768 x 32768 is 1073741824 pixels and passes, while one more row of 32768 is refused. The
  // product of the last case does not fit in 64 bits, so a plain multiplication could not be
  // relied on to reject it.
  const Case cases[] = {{1, 1, true},
                        {0, 5, false},
                        {5, -1, false},
                        {32768, 32768, true},
                        {32768, 32769, false},
                        {2147483647, 2, false},
                        {INT64_MAX, INT64_MAX, false}};
  for (const Case& c : cases) EXPECT_EQ(IEPixelCountAllowed(c.w, c.h), c.ok) << c.w << " x " << c.h;
  IESetPixelLimit(100);
  // The limit is inclusive: 10 x 10 is exactly 100, and 110 is over.
  EXPECT_TRUE(IEPixelCountAllowed(10, 10));
  EXPECT_FALSE(IEPixelCountAllowed(10, 11));
  IESetPixelLimit(IEDefaultPixelLimit);
}

TEST(Settings, InputCanHold) {
  struct Case {
    int64_t w, h, bytes, perByte;
    bool ok;
  };
  // Below the pixel limit, an image passes if its pixels number at most 1024 x 1024 or at most
  // bytes times perByte. For example 7031250 x 128 = 900000000 = 30000 x 30000 passes, and one
  // byte less fails.
  const Case cases[] = {
      {1, 1, 0, 1, true},                         // tiny images need no data
      {1024, 1024, 0, 1, true},                   // the floor itself
      {1025, 1024, 0, 1000, false},               // just past it, nothing to decode from
      {30000, 30000, 112, 4096, false},           // a header over a few bytes
      {30000, 30000, 900000000, 1, true},         // stored pixels that are all there
      {30000, 30000, 899999999, 1, false},        // one byte short
      {30000, 30000, 7031250, 128, true},         // runs of 128 pixels a byte
      {30000, 30000, 7031249, 128, false},
      {30000, 30000, -1, 1, true},                // unknown size: the pixel limit alone
      {40000, 40000, -1, 1, false},               // over the pixel limit
      {40000, 40000, INT64_MAX, INT64_MAX, false},
      {2000, 2000, 10, 0, false},                 // a zero expansion counts as one
      {2000, 2000, 4000000, 0, true},
      {0, 10, 1000, 1, false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(IEInputCanHold(c.w, c.h, c.bytes, c.perByte), c.ok)
        << c.w << " x " << c.h << " from " << c.bytes << " bytes at " << c.perByte;
}

}  // namespace
