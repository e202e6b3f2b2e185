// TIETWainParams: defaults, the capability fetch and the negotiation through
// a scripted source manager, and the capability map of the SANE stand-in over
// a fake SANE interface and the `test` backend.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>

#include "core/iebitmap.h"
#include "core/ieparams.h"
#include "io/iemio.h"
#include "io/ietwain.h"
#include "io/vizidadio.h"
#include "platform/devices/twainsane.h"
#include "tests/common/sanetest.h"
#include "tests/common/fakesane.h"
#include "tests/io/twain_script.h"

namespace test_twainparams {

namespace {

// The vector starts as zeros, so a 16-bit item leaves the upper two bytes of the item field at 0
// and the block is 6 bytes long for either width.
std::vector<uint8_t> OneValue(uint16_t type, uint32_t item) {
  std::vector<uint8_t> b(6);
  std::memcpy(b.data(), &type, 2);
  if (TWItemSize(type) == 2) {
    uint16_t v = static_cast<uint16_t>(item);
    std::memcpy(b.data() + 2, &v, 2);
  } else {
    std::memcpy(b.data() + 2, &item, 4);
  }
  return b;
}
// The 14 bytes are the type (2) and NumItems, CurrentIndex and the default index (4 each). The
// default index at offset 10 is not written and stays 0. `current` is an index into items, not a
// value.
std::vector<uint8_t> Enumeration16(std::vector<uint16_t> items, uint32_t current) {
  std::vector<uint8_t> b(14 + 2 * items.size());
  uint16_t type = TWTY_UINT16;
  uint32_t n = static_cast<uint32_t>(items.size());
  std::memcpy(b.data(), &type, 2);
  std::memcpy(b.data() + 2, &n, 4);
  std::memcpy(b.data() + 6, &current, 4);
  for (size_t i = 0; i < items.size(); ++i) std::memcpy(b.data() + 14 + 2 * i, &items[i], 2);
  return b;
}

// The capabilities a fetch reads, in the table's order.
const std::vector<TW_UINT16> kFetchOrder = {
    ICAP_UNITS,         ICAP_XRESOLUTION,   ICAP_YRESOLUTION,     ICAP_XSCALING,        ICAP_YSCALING,
    ICAP_CONTRAST,      ICAP_BRIGHTNESS,    ICAP_THRESHOLD,       ICAP_ROTATION,        ICAP_PIXELTYPE,
    ICAP_BITDEPTH,      ICAP_GAMMA,         ICAP_PHYSICALHEIGHT,  ICAP_PHYSICALWIDTH,   CAP_FEEDERENABLED,
    CAP_AUTOFEED,       ICAP_AUTOMATICDESKEW, ICAP_AUTOMATICBORDERDETECTION, ICAP_AUTOBRIGHT, ICAP_AUTOMATICROTATE,
    ICAP_AUTODISCARDBLANKPAGES, ICAP_FILTER, ICAP_HIGHLIGHT,      ICAP_SHADOW,          CAP_FEEDERLOADED,
    CAP_PAPERDETECTABLE, CAP_DUPLEXENABLED, CAP_DUPLEX,           ICAP_ORIENTATION,     ICAP_SUPPORTEDSIZES,
    CAP_INDICATORS};

// Lists the capability codes sent with one message, in call order and with repeats kept, so tests
// can compare order and number at once.
std::vector<TW_UINT16> Caps(const TTwainScript& s, TW_UINT16 msg) {
  std::vector<TW_UINT16> out;
  for (const TTwainCall& c : s.Calls)
    if (c.DAT == DAT_CAPABILITY && c.MSG == msg) out.push_back(c.Cap);
  return out;
}

// A scripted source that answers MSG_GET of the given capabilities.
void Answers(TTwainScript& s, std::map<TW_UINT16, std::pair<TW_UINT16, std::vector<uint8_t>>> answers) {
  // The map is captured by copy, as the function's argument is gone by the time the script is
  // asked.
  s.Answer = [answers](const TTwainCall& c, void* data, TW_UINT16& rc) {
    if (c.DAT != DAT_CAPABILITY) return false;
    auto* cap = static_cast<TW_CAPABILITY*>(data);
    auto it = answers.find(c.Cap);
    // A capability not in the map falls to the script's default, which for a read is a failure.
    if (it == answers.end()) return false;
    if (c.MSG == MSG_GET) {
      cap->ConType = it->second.first;
      cap->hContainer = MakeBlock(it->second.second);
    }
    // A MSG_SET succeeds but changes nothing in the map, so a later read returns the first answer
    // again. Tests must not expect a set value to come back from this source.
    rc = TWRC_SUCCESS;
    return true;
  };
}

}  // namespace

TEST(TwainParams, Defaults) {
  // No source manager can be loaded here, so the values below are those of the constructor and not
  // read from a device. The loader is global and is put back at the end.
  SetTwainSourceManagerLoader([]() -> TTwainLibrary* { return nullptr; });
  {
    TIETWainParams p(nullptr);
    EXPECT_TRUE(p.VisibleDialog);
    EXPECT_FALSE(p.ShowSettingsOnly);
    EXPECT_TRUE(p.BufferedTransfer);
    EXPECT_TRUE(p.UseMemoryPointer);
    EXPECT_FALSE(p.FileTransfer());
    EXPECT_EQ(p.Language, 0xFFFF);
    EXPECT_EQ(p.Country, 1);
    EXPECT_FALSE(p.FeederEnabled());
    EXPECT_FALSE(p.DuplexEnabled());
    EXPECT_FALSE(p.AutoFeed());
    EXPECT_EQ(p.Gamma(), 2.2);
    EXPECT_EQ(p.Highlight(), -1);
    EXPECT_EQ(p.AutoDiscardBlankPages(), -2);
    EXPECT_TRUE(p.ProgressIndicators());
    // The frame has the four indices 0 to 3. The loop goes one past each end, where the getter
    // must return 0 as well.
    for (int i = -1; i <= 4; ++i) EXPECT_EQ(p.AcquireFrame(i), 0);
    EXPECT_EQ(p.SourceCount(), 0);
    EXPECT_EQ(p.GetSourceName(0), "");
  }
  {
    TVizidAdIO io;
    EXPECT_FALSE(io.TWainParams().fFeederEnabled);
    EXPECT_FALSE(io.TWainParams().fDuplexEnabled);
    EXPECT_FALSE(io.TWainParams().fAutoFeed);
  }
  {
    // The multipage class starts with feeder, duplex and automatic feeding on, unlike TVizidAdIO
    // above.
    TVizidAdMIO mio;
    EXPECT_TRUE(mio.TWainParams().fFeederEnabled);
    EXPECT_TRUE(mio.TWainParams().fDuplexEnabled);
    EXPECT_TRUE(mio.TWainParams().fAutoFeed);
    // ResetParams must restore the defaults of the owning class. Going back to those of a bare
    // TIETWainParams would leave this false.
    mio.TWainParams().fFeederEnabled = false;
    mio.TWainParams().ResetParams();
    EXPECT_TRUE(mio.TWainParams().fFeederEnabled);
  }
  SetTwainSourceManagerLoader(nullptr);
}

TEST(TwainParams, FetchReadsTheTableInOrderWithFallBacks) {
  auto script = std::make_shared<TTwainScript>();
  TScriptedLoader loader(script);
  TIETWainParams p(nullptr);
  // The values planted here differ from the fall-backs, so the checks below can tell a value that
  // was replaced from one that was never touched.
  p.fXScaling.Add(7);
  p.fGamma = 9;
  p.AcquireFrameEnabled = true;
  p.fAcquireFrame[2] = 5;
  // True although the source answers none of the reads: a capability that cannot be read is no
  // failure of the fetch.
  EXPECT_TRUE(IETW_GetCapabilities(&p, false));
  EXPECT_EQ(Caps(*script, MSG_GET), kFetchOrder);
  EXPECT_TRUE(script->Has(DG_IMAGE, DAT_IMAGELAYOUT, MSG_GET));
  // ICAP_UNITS is not set either, because the source did not answer the read that comes before it.
  EXPECT_TRUE(Caps(*script, MSG_SET).empty());
  // Every read failed: the fall-backs.
  ASSERT_EQ(p.fXScaling.Count(), 1);
  // The fall-back replaces the list and is not added to it: the planted 7 is gone and 1.0 is the
  // one item.
  EXPECT_EQ(p.fXScaling.GetItem(0), 1.0);
  ASSERT_EQ(p.fOrientation.Count(), 1);
  EXPECT_EQ(p.fOrientation.GetItem(0), 0);
  EXPECT_EQ(p.fXResolution.Count(), 0);
  EXPECT_EQ(p.fGamma, 2.2);
  EXPECT_EQ(p.fHighlight, -1);
  EXPECT_EQ(p.fShadow, -1);
  EXPECT_EQ(p.fAutoDiscardBlankPages, -2);
  EXPECT_EQ(p.fFilter, 0);
  EXPECT_TRUE(p.fProgressIndicators);
  EXPECT_FALSE(p.fDuplexSupported);
  EXPECT_EQ(p.fAcquireFrame[2], 5);  // unchanged
  // Without AcquireFrameEnabled the layout is not read.
  script->Calls.clear();
  p.AcquireFrameEnabled = false;
  IETW_GetCapabilities(&p, false);
  EXPECT_FALSE(script->Has(DG_IMAGE, DAT_IMAGELAYOUT, MSG_GET));
  IETW_FreeResources(&p.Globals, nullptr);
}

TEST(TwainParams, UnitsAreSetToInchesFirstAndFlagsFollowSetFirst) {
  auto script = std::make_shared<TTwainScript>();
  // The last number is an index. For ICAP_UNITS it selects the value 1, which is not inches, so
  // the fetch has something to change.
  Answers(*script, {{ICAP_UNITS, {TWON_ENUMERATION, Enumeration16({0, 1, 2}, 1)}},
                    {ICAP_PIXELTYPE, {TWON_ENUMERATION, Enumeration16({0, 1, 2}, 2)}}});
  TScriptedLoader loader(script);
  TIETWainParams p(nullptr);
  p.fBitDepth.SetCurrentValue(8);  // a send flag set by the caller
  IETW_GetCapabilities(&p, false);
  // ICAP_UNITS read, then set to 0 before the table.
  ASSERT_GE(script->Calls.size(), 4u);
  std::vector<TW_UINT16> sets = Caps(*script, MSG_SET);
  ASSERT_EQ(sets, std::vector<TW_UINT16>{ICAP_UNITS});
  // setAt ends as the position of the one MSG_SET, resAt as the first use of ICAP_XRESOLUTION. 0
  // means not found, which is possible because the session's first call is not a capability. If
  // the resolution were never read, the comparison below would fail.
  size_t setAt = 0, resAt = 0;
  for (size_t i = 0; i < script->Calls.size(); ++i) {
    if (script->Calls[i].MSG == MSG_SET) setAt = i;
    if (script->Calls[i].Cap == ICAP_XRESOLUTION && !resAt) resAt = i;
  }
  EXPECT_LT(setAt, resAt);
  // Without SetFirst every send flag is cleared; with it they come back.
  EXPECT_EQ(p.fPixelType.CurrentValue(), 2);
  // Just the three send bits are tested, as Flags may hold others.
  EXPECT_EQ(p.fPixelType.Flags() & (ielItems | ielRange | ielCurrent), 0);
  EXPECT_EQ(p.fBitDepth.Flags() & (ielItems | ielRange | ielCurrent), 0);
  p.fBitDepth.SetCurrentValue(8);
  IETW_GetCapabilities(&p, true);
  // The source does not answer ICAP_BITDEPTH, and the caller's wish to send it still survives the
  // fetch.
  EXPECT_NE(p.fBitDepth.Flags() & ielCurrent, 0);
  IETW_FreeResources(&p.Globals, nullptr);
}

TEST(TwainParams, CompatibilityModeReadsResolutionOnly) {
  auto script = std::make_shared<TTwainScript>();
  TScriptedLoader loader(script);
  TIETWainParams p(nullptr);
  p.CompatibilityMode = true;
  IETW_GetCapabilities(&p, false);
  EXPECT_EQ(Caps(*script, MSG_GET), (std::vector<TW_UINT16>{ICAP_XRESOLUTION, ICAP_YRESOLUTION}));
  // Compatibility mode goes by file transfer, although the parameter is off by default.
  EXPECT_TRUE(p.FileTransfer());
  // An acquisition negotiates nothing.
  script->Calls.clear();
  // Marked valid by hand, so that the calls counted below can come from the acquisition alone and
  // not from a fresh fetch.
  p.SetCapabilitiesValid(true);
  p.VisibleDialog = false;
  TIEBitmap bmp;
  IETW_Acquire(&bmp, false, &p, nullptr, nullptr, nullptr, &p.Globals, nullptr, false);
  EXPECT_TRUE(Caps(*script, MSG_GET).empty());
  EXPECT_TRUE(Caps(*script, MSG_SET).empty());
  IETW_FreeResources(&p.Globals, nullptr);
}

TEST(TwainParams, NegotiationAfterAFetchSendsOnlyTheFixedList) {
  // One source per case: the current units, pixel type and planar setting it reports, the transfer
  // mechanisms it offers, then the capabilities that must be set, in order, and the resulting
  // transfer mode.
  struct Case {
    const char* name;
    uint32_t units, pixelType, planar;
    std::vector<uint16_t> mechs;
    std::vector<TW_UINT16> sets;
    int mode;  // transfer mode afterwards
  };
  // A value already right is not sent: ICAP_UNITS goes out just for units other than 0,
  // ICAP_PIXELTYPE for the palette type and ICAP_PLANARCHUNKY for the planar source. ICAP_XFERMECH
  // is sent where 2 is among the mechanisms, giving mode 1. Without it the mode falls to 0. The
  // other five go out in every case.
  const Case cases[] = {
      {"inches, chunky, memory",
       0,
       1,
       0,
       {0, 1, 2},
       {ICAP_PIXELFLAVOR, ICAP_COMPRESSION, ICAP_XFERMECH, CAP_FEEDERENABLED, CAP_INDICATORS, CAP_DUPLEXENABLED},
       1},
      {"centimetres, planar RGB, no memory",
       1,
       2,
       1,
       {0, 1},
       {ICAP_UNITS, ICAP_PIXELFLAVOR, ICAP_COMPRESSION, ICAP_PLANARCHUNKY, CAP_FEEDERENABLED, CAP_INDICATORS,
        CAP_DUPLEXENABLED},
       0},
      {"palette pixel type",
       0,
       3,
       0,
       {0, 2},
       {ICAP_PIXELTYPE, ICAP_PIXELFLAVOR, ICAP_COMPRESSION, ICAP_XFERMECH, CAP_FEEDERENABLED, CAP_INDICATORS,
        CAP_DUPLEXENABLED},
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto script = std::make_shared<TTwainScript>();
    std::map<TW_UINT16, std::pair<TW_UINT16, std::vector<uint8_t>>> a;
    // A setter sends nothing the source does not answer, so each of these needs an entry. Codes
    // from 0x1000 to 0x10FF are answered as BOOL, the others as UINT16.
    for (TW_UINT16 cap : {ICAP_PIXELFLAVOR, ICAP_COMPRESSION, CAP_FEEDERENABLED, CAP_INDICATORS, CAP_DUPLEXENABLED})
      a[cap] = {TWON_ONEVALUE, OneValue(cap >= 0x1000 && cap < 0x1100 ? TWTY_BOOL : TWTY_UINT16, 0)};
    a[ICAP_UNITS] = {TWON_ONEVALUE, OneValue(TWTY_UINT16, c.units)};
    // The items equal their indices, so c.pixelType serves as index and value alike.
    a[ICAP_PIXELTYPE] = {TWON_ENUMERATION, Enumeration16({0, 1, 2, 3}, c.pixelType)};
    a[ICAP_PLANARCHUNKY] = {TWON_ONEVALUE, OneValue(TWTY_UINT16, c.planar)};
    // The last mechanism offered is the current one: 2 for {0, 1, 2} and {0, 2}, but 1 for {0, 1}.
    a[ICAP_XFERMECH] = {TWON_ENUMERATION, Enumeration16(c.mechs, c.mechs.size() - 1)};
    Answers(*script, a);
    TScriptedLoader loader(script);
    TIETWainParams p(nullptr);
    IETW_GetCapabilities(&p, false);
    // The fetch may set ICAP_UNITS itself. Dropping its calls leaves just those of the negotiation
    // to compare.
    script->Calls.clear();
    TIETWSession S;
    IETW_InitSession(S);
    TScriptedDSM dsm(script);
    S.Library = &dsm;
    S.HasEntry = true;
    S.Params = &p;
    S.State = 4;
    // Starts at 1, so the source without memory transfer shows that the negotiation really lowers
    // it to 0.
    S.TransferMode = 1;
    IETW_SetCapabilities(S);
    EXPECT_EQ(Caps(*script, MSG_SET), c.sets);
    EXPECT_EQ(S.TransferMode, c.mode);
    if (c.pixelType == 3) {
      // Sent as RGB.
      EXPECT_EQ(p.fPixelType.CurrentValue(), 2);
    }
    IETW_FreeResources(&p.Globals, nullptr);
  }
}

TEST(TwainParams, SourceListRefreshAndSelection) {
  auto fake = std::make_shared<TFakeSane>();
  TFakeSaneLoader loader(fake);
  TIETWainParams p(nullptr);
  // None listed: not kept, so a scanner switched on later is found.
  EXPECT_EQ(p.SourceCount(), 0);
  fake->Devices.push_back(TFakeSane::Scanner("fake:0"));
  EXPECT_EQ(p.SourceCount(), 1);
  EXPECT_EQ(p.GetSourceName(0), "Fake Scanner fake:0");
  fake->Devices.push_back(TFakeSane::Scanner("fake:1"));
  // Frees the library while a second scanner is already present, to show that the list of names
  // does not depend on the loaded manager.
  IETW_FreeResources(&p.Globals, nullptr);
  EXPECT_EQ(p.SourceCount(), 1);  // a non-empty list is kept
  // Selecting the current value fetches nothing; another value fetches once.
  const int opens = fake->Opens;
  p.SetSelectedSource(0);
  EXPECT_EQ(fake->Opens, opens);
  p.SetSelectedSource(5);  // out of range: the default source
  EXPECT_EQ(fake->Opens, opens + 1);
  EXPECT_TRUE(p.CapabilitiesValid());
  // The fetched values are still valid, so reading one must not open the device again.
  p.XResolution();
  EXPECT_EQ(fake->Opens, opens + 1);
  IETW_FreeResources(&p.Globals, nullptr);
  // Each start of the SANE interface must be matched by one exit, however many sessions ran in
  // between.
  EXPECT_EQ(fake->Exits, fake->Inits);
}

TEST(TwainParams, MappingsOfTheStandInReadBackWhatWasSet) {
  auto fake = std::make_shared<TFakeSane>();
  fake->Devices.push_back(TFakeSane::Scanner("fake:0"));
  TFakeSaneLoader loader(fake);
  TIETWainParams p(nullptr);
  ASSERT_TRUE(IETW_GetCapabilities(&p, false));
  // Resolution: the word list as an enumeration.
  EXPECT_EQ(p.fXResolution.Count(), 4);
  EXPECT_EQ(p.fXResolution.CurrentValue(), 150);
  EXPECT_EQ(p.fBrightness.RangeMin(), -100);
  EXPECT_EQ(p.fBrightness.RangeMax(), 100);
  EXPECT_EQ(p.fPixelType.CurrentValue(), 2);
  EXPECT_EQ(p.fPixelType.Count(), 3);
  EXPECT_TRUE(p.fDuplexSupported);
  EXPECT_FALSE(p.fFeederEnabled);
  // 8.5 x 11 inches from pixels at 150 dpi.
  EXPECT_NEAR(p.fPhysicalWidth, 8.5, 1e-3);
  EXPECT_NEAR(p.fPhysicalHeight, 11, 1e-3);
  // SetCurrentValue also marks the list for sending. The feeder, duplex and frame below are plain
  // fields without such a flag.
  p.fXResolution.SetCurrentValue(300);
  p.fYResolution.SetCurrentValue(300);
  p.fBrightness.SetCurrentValue(25);
  p.fContrast.SetCurrentValue(-10);
  p.fThreshold.SetCurrentValue(40);
  p.fPixelType.SetCurrentValue(1);
  p.fFeederEnabled = true;
  p.AcquireFrameEnabled = true;
  // The frame is left, top, right and bottom in inches.
  p.fAcquireFrame[0] = 1;
  p.fAcquireFrame[1] = 1;
  p.fAcquireFrame[2] = 4;
  p.fAcquireFrame[3] = 5;
  // True for SetFirst: the values are sent before the fetch reads everything back, so the checks
  // on p below show what the device accepted.
  ASSERT_TRUE(IETW_GetCapabilities(&p, true));
  EXPECT_EQ(fake->Value(0, "resolution").Words[0], 300);
  // This option is 16.16 fixed point, so 25 is held as 25 * 65536, while the resolution above is a
  // plain integer.
  EXPECT_EQ(fake->Value(0, "brightness").Words[0], 25 << 16);
  // Multiplied and not shifted, because a left shift of a negative number was undefined before
  // C++20.
  EXPECT_EQ(fake->Value(0, "contrast").Words[0], -10 * 65536);
  EXPECT_EQ(fake->Value(0, "threshold").Words[0], 40 << 16);
  EXPECT_EQ(fake->Value(0, "mode").Text, "Gray");
  EXPECT_EQ(fake->Value(0, "source").Text, "ADF");
  // Pixels at 300 dpi.
  EXPECT_EQ(fake->Value(0, "tl-x").Words[0], 300);
  // The device counts in pixels: the left edge is 1 inch * 300 = 300 and the bottom edge 5 inches
  // * 300 = 1500. The new resolution has to be in force before the frame is converted; at the old
  // 150 the bottom edge would be 750.
  EXPECT_EQ(fake->Value(0, "br-y").Words[0], 1500);
  EXPECT_EQ(p.fXResolution.CurrentValue(), 300);
  EXPECT_EQ(p.fPixelType.CurrentValue(), 1);
  EXPECT_TRUE(p.fFeederEnabled);
  EXPECT_NEAR(p.fAcquireFrame[2], 4, 1e-3);
  // The feeder is still on from before. Feeder and duplex together choose one SANE source: both
  // give "ADF Duplex", the feeder alone "ADF" and neither "Flatbed".
  p.fDuplexEnabled = true;
  IETW_GetCapabilities(&p, true);
  EXPECT_EQ(fake->Value(0, "source").Text, "ADF Duplex");
  p.fDuplexEnabled = false;
  p.fFeederEnabled = false;
  IETW_GetCapabilities(&p, true);
  EXPECT_EQ(fake->Value(0, "source").Text, "Flatbed");
  // Black and white selects the lineart mode.
  p.fPixelType.SetCurrentValue(0);
  IETW_GetCapabilities(&p, true);
  EXPECT_EQ(fake->Value(0, "mode").Text, "Lineart");
  IETW_FreeResources(&p.Globals, nullptr);
  // Five fetches ran on a single start of SANE, which is ended by the call above.
  EXPECT_EQ(fake->Exits, 1);
  EXPECT_EQ(fake->Inits, 1);
}

TEST(TwainParams, TestBackendTakesTheNegotiatedValues) {
  TSaneTestConfig config(1);
  TIETWainParams p(nullptr);
  ASSERT_TRUE(IETW_GetCapabilities(&p, false));
  EXPECT_EQ(p.fXResolution.RangeMin(), 1);
  EXPECT_EQ(p.fXResolution.RangeMax(), 1200);
  EXPECT_EQ(p.fXResolution.RangeStep(), 1);
  ASSERT_EQ(p.fPixelType.Count(), 3);  // BW is gray at depth 1
  EXPECT_EQ(p.fPixelType.GetItem(0), 0);
  EXPECT_EQ(p.fPixelType.GetItem(2), 2);
  ASSERT_EQ(p.fBitDepth.Count(), 3);
  EXPECT_EQ(p.fBitDepth.GetItem(1), 8);
  EXPECT_EQ(p.fBitDepth.GetItem(2), 16);
  // The backend measures in millimetres: 200 / 25.4 is about 7.874 inches.
  EXPECT_NEAR(p.fPhysicalWidth, 200 / 25.4, 1e-4);
  // The values from here to the highlight are the same fall-backs that a source without these
  // capabilities gets.
  EXPECT_EQ(p.fXScaling.GetItem(0), 1.0);
  EXPECT_EQ(p.fOrientation.GetItem(0), 0);
  EXPECT_EQ(p.fGamma, 2.2);
  EXPECT_EQ(p.fHighlight, -1);
  p.fXResolution.SetCurrentValue(254);
  p.fYResolution.SetCurrentValue(254);
  p.fPixelType.SetCurrentValue(1);
  p.fBitDepth.SetCurrentValue(8);
  p.AcquireFrameEnabled = true;
  p.fAcquireFrame[0] = p.fAcquireFrame[1] = 0;
  // 0.3937 inches times 25.4 is 9.99998 mm, so the device should report 10 within the tolerance
  // used below.
  p.fAcquireFrame[2] = p.fAcquireFrame[3] = 0.3937;
  ASSERT_TRUE(IETW_GetCapabilities(&p, true));
  // The device's own options (SANE stays started through the kept load).
  std::shared_ptr<TSaneInterface> sane = CreateLibSaneInterface();
  ASSERT_EQ(sane->Init(), ssGood);
  void* h = nullptr;
  ASSERT_EQ(sane->Open("test:0", h), ssGood);
  // Looks an option up by name, as its number depends on the backend. The search starts at 1
  // because SANE keeps the number of options in option 0.
  auto value = [&](const char* name) {
    for (int i = 1; i < sane->OptionCount(h); ++i) {
      TSaneOption o;
      if (sane->GetOption(h, i, o) && o.Name == name) {
        TSaneValue v;
        sane->GetValue(h, i, v);
        return v;
      }
    }
    // An unknown name gives an empty value. The checks below use at(0), which then throws and does
    // not read past the end.
    return TSaneValue();
  };
  // Here the resolution is a 16.16 number, unlike the fake scanner's plain integer, so the mapping
  // has to follow the option's own type.
  EXPECT_EQ(value("resolution").Words.at(0), 254 << 16);
  EXPECT_EQ(value("mode").Text, "Gray");
  EXPECT_EQ(value("depth").Words.at(0), 8);
  EXPECT_NEAR(value("tl-x").Words.at(0) / 65536.0, 0, 0.01);
  EXPECT_NEAR(value("tl-y").Words.at(0) / 65536.0, 0, 0.01);
  // Corners are read as 16.16 millimetres, so dividing by 65536 gives 10 for the right and bottom
  // edges.
  EXPECT_NEAR(value("br-x").Words.at(0) / 65536.0, 10, 0.01);
  EXPECT_NEAR(value("br-y").Words.at(0) / 65536.0, 10, 0.01);
  sane->Close(h);
  // Ends just the start made in this test. The one behind p.Globals is ended by
  // IETW_FreeResources.
  sane->Exit();
  IETW_FreeResources(&p.Globals, nullptr);
}

}  // namespace test_twainparams
