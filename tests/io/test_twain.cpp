// The TWAIN session and its capability containers, driven through a scripted
// source manager.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <regex>
#include <sstream>

#include "core/iebitmap.h"
#include "core/ieparams.h"
#include "core/ieprogress.h"
#include "io/ietwain.h"
#include "io/vizidadio.h"
#include "platform/devices/twain.h"
#include "tests/common/testutil.h"
#include "tests/io/twain_script.h"

namespace test_twain {

namespace {

// The TWAIN log of a test, without the date and time of each line.
class TLogCapture {
public:
  // Members are initialised in declaration order, not in the order written here, so dir_ has to
  // stay declared before file_, whose path is built from it.
  TLogCapture() : file_(dir_.File("twain.log")) { SetIETWainLogFileName(file_); }
  ~TLogCapture() {
    // This body runs before the members are destroyed, so the log is detached and closed while its
    // directory object still exists. Without the reset, later tests would go on logging to this
    // path.
    SetIETWainLogFileName(std::string());
    IETWainLogClose();
  }
  // Reads the log back and cuts each line after its first " : ", which ends the date and time.
  // Later separators and the indentation stay: a stamp followed by " :   IETW_Acquire : end" gives
  // "  IETW_Acquire : end", with the two leading spaces that the golden lines rely on.
  std::vector<std::string> Lines() const {
    std::vector<std::string> out;
    std::istringstream in(ReadFileBytes(file_));
    std::string line;
    while (std::getline(in, line)) {
      size_t p = line.find(" : ");
      std::string msg = p == std::string::npos ? line : line.substr(p + 3);
      // Window handles differ from run to run.
      msg = std::regex_replace(msg, std::regex("hParent=[0-9]+"), "hParent=H");
      out.push_back(msg);
    }
    return out;
  }

private:
  TempDir dir_;
  std::string file_;
};

// Passes the Globals of p itself, so a source manager loaded by one call is found again by the
// next call with the same p. The bitmap is local and dropped, so tests judge a round by the
// result, by p and by the script. The caller ends with IETW_FreeResources.
bool RunAcquire(TIETWainParams& p) {
  TIEBitmap bmp;
  TIOParamsVals params(nullptr);
  return IETW_Acquire(&bmp, false, &p, nullptr, &params, nullptr, &p.Globals, nullptr, false);
}

std::vector<uint8_t> Bytes(std::initializer_list<int> v) {
  std::vector<uint8_t> out;
  for (int b : v) out.push_back(static_cast<uint8_t>(b));
  return out;
}
// Low byte first: 0x1234 is appended as 34 12, which is how a little-endian machine holds it in
// memory.
void Put16(std::vector<uint8_t>& b, uint16_t v) {
  b.push_back(uint8_t(v));
  b.push_back(uint8_t(v >> 8));
}
// Appends without padding, so a 32-bit field may start at offset 2, right after a 16-bit type, as
// the packed TWAIN containers need.
void Put32(std::vector<uint8_t>& b, uint32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back(uint8_t(v >> (8 * i)));
}
// Returns the raw four bytes of the structure, not the number times 65536. On a little-endian
// machine 1.5 (Whole 1, Frac 32768) comes out as 0x80000001, and Put32 then lays Whole down before
// Frac, as the structure does.
uint32_t Fix(double x) {
  TW_FIX32 f{};
  EXPECT_TRUE(IEDoubleToFix32(x, f));
  uint32_t w;
  std::memcpy(&w, &f, 4);
  return w;
}
// Builds the packed container: type (2 bytes), NumItems, CurrentIndex and a default index of 0 (4
// bytes each), then the items. The header takes 14 bytes, so two UINT16 items make 18. `current`
// is an index, not a value, and it is not checked, which lets tests build containers that break
// the rules.
std::vector<uint8_t> Enumeration(uint16_t type, std::vector<uint32_t> items, uint32_t current) {
  std::vector<uint8_t> b;
  Put16(b, type);
  Put32(b, uint32_t(items.size()));
  Put32(b, current);
  Put32(b, 0);
  // The item width follows the type: two bytes where TWItemSize says 2, four bytes otherwise.
  for (uint32_t v : items) TWItemSize(type) == 2 ? Put16(b, uint16_t(v)) : Put32(b, v);
  return b;
}
// The item takes four bytes even for a 16-bit type, so the block is 6 bytes long for each type
// used here.
std::vector<uint8_t> OneValue(uint16_t type, uint32_t item) {
  std::vector<uint8_t> b;
  Put16(b, type);
  Put32(b, item);
  return b;
}
// Five 32-bit fields follow the type: minimum, maximum, step, default and current, 22 bytes in
// all. `cur` fills both of the last two.
std::vector<uint8_t> Range(uint16_t type, uint32_t mn, uint32_t mx, uint32_t step, uint32_t cur) {
  std::vector<uint8_t> b;
  Put16(b, type);
  for (uint32_t v : {mn, mx, step, cur, cur}) Put32(b, v);
  return b;
}

}  // namespace

// ---------------------------------------------------------------------------
// The session

TEST(TwainSession, FullSessionTripletOrderStatesAndLog) {
  auto script = std::make_shared<TTwainScript>();
  TScriptedLoader loader(script);
  TLogCapture log;
  TIETWainParams p(nullptr);
  Prepare(p, {"Scanner A", "Scanner B"});
  p.SetSelectedSource(1);  // fetches from the newly selected source at once
  EXPECT_TRUE(script->Has(DG_CONTROL, DAT_IDENTITY, MSG_OPENDS));
  EXPECT_TRUE(p.CapabilitiesValid());
  // The selection above has already run a session of its own to fetch capabilities. Its calls are
  // dropped so that the list compared below belongs to the acquisition alone.
  script->Calls.clear();
  EXPECT_FALSE(RunAcquire(p));  // the round is aborted: no image
  // Capability calls are left out, since their number depends on the negotiation and not on the
  // order of the session's states.
  std::vector<TTwainCall> core;
  for (const TTwainCall& c : script->Calls)
    if (c.DAT != DAT_CAPABILITY) core.push_back(c);
  // The way up opens the manager, walks the list until the name matches (GETFIRST gives Scanner A,
  // GETNEXT gives Scanner B), then opens and enables the source. The event brings the transfer
  // round, which resets the pending transfers when it gives up. The way down undoes each opening
  // step in reverse.
  const std::vector<std::pair<TW_UINT16, TW_UINT16>> expected = {
      {DAT_PARENT, MSG_OPENDSM},          {DAT_IDENTITY, MSG_GETFIRST},   {DAT_IDENTITY, MSG_GETNEXT},
      {DAT_IDENTITY, MSG_OPENDS},         {DAT_USERINTERFACE, MSG_ENABLEDS}, {DAT_EVENT, MSG_PROCESSEVENT},
      {DAT_IMAGEINFO, MSG_GET},           {DAT_PENDINGXFERS, MSG_RESET},      {DAT_USERINTERFACE, MSG_DISABLEDS}, {DAT_IDENTITY, MSG_CLOSEDS},
      {DAT_PARENT, MSG_CLOSEDSM}};
  // ASSERT, not EXPECT: the loop below indexes core by the positions of expected and would read
  // past its end if core were shorter.
  ASSERT_EQ(core.size(), expected.size());
  for (size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(core[i].DAT, expected[i].first);
    EXPECT_EQ(core[i].MSG, expected[i].second);
  }
  // Index 3 is the MSG_OPENDS call, after the manager's opening and the two listing calls.
  EXPECT_EQ(core[3].Name, "Scanner B");
  EXPECT_EQ(script->OpenedId, 2u);
  // The library stays loaded and the proxy alive for the next session.
  EXPECT_EQ(script->Loads, 1);
  EXPECT_EQ(script->Frees, 0);
  EXPECT_NE(p.Globals.DSMLibrary, nullptr);
  EXPECT_TRUE(TWIsWindow(p.Globals.ProxyWindow));
  // A second round with the same p must reuse the loaded library, so the load count stays at 1.
  // Only the explicit IETW_FreeResources below unloads it and clears the pointers.
  EXPECT_FALSE(RunAcquire(p));
  EXPECT_EQ(script->Loads, 1);
  IETW_FreeResources(&p.Globals, nullptr);
  EXPECT_EQ(script->Frees, 1);
  EXPECT_EQ(p.Globals.DSMLibrary, nullptr);
  EXPECT_EQ(p.Globals.ProxyWindow, nullptr);

  std::vector<std::string> lines = log.Lines();
  // The first session's log, capability negotiation left out.
  std::vector<std::string> first;
  // The log also holds the fetch made by SetSelectedSource before this and the second acquisition
  // after it. Lines are taken from the first "IETW_Acquire" up to its own end line, where the loop
  // stops.
  bool started = false;
  for (const std::string& l : lines) {
    started = started || l == "IETW_Acquire";
    if (!started) continue;
    if (l == "  IETW_Acquire : end") {
      first.push_back(l);
      break;
    }
    // "IETW_DS : " counts only at the start of a line, while the other texts are dropped wherever
    // they occur. A new log line in the negotiation has to match one of these or it will show up
    // in the golden list.
    if (l.find("Capability") != std::string::npos || l.find("IETW_SetCapabilities") != std::string::npos ||
        l.find("IETW_DS : ") == 0 || l.find("GetUINT16asInteger") != std::string::npos)
      continue;
    first.push_back(l);
  }
  // The proxy window and the manager are reported as already there because the fetch in
  // SetSelectedSource made them. The event $0101 is MSG_XFERREADY, which starts the IETW_XferReady
  // lines.
  const std::vector<std::string> golden = {
      "IETW_Acquire",
      "  CreateProxyWindow : already created",
      "  IETW_LoadSourceManager : already loaded",
      "  IETW_OpenSource : Ok",
      "  IETW_EnableSource : ShowUI=0 hParent=H ModalUI=-1",
      "IETW_ModalEventLoop : event.msg=$8EE0",
      "IETW_MessageHook : state>=5",
      "IETW_MessageHook : event.msg=$0101",
      "IETW_XferReady",
      "IETW_XferReady.ImageInfo",
      "  IETW_XferReady.ImageInfo : end",
      "IETW_XferReady : ABORTED, image info not available!",  // the script's image is 0 x 0
      "  IETW_MessageHook : processed MSG_XFERREADY",
      "IETW_MessageHook : end",
      "  IETW_UnloadSourceManager not Unloaded, for future uses",
      "  DestroyProxyWindow : not destroyed, for future uses",
      "  IETW_Acquire : end",
  };
  EXPECT_EQ(first, golden);
}

TEST(TwainSession, EachFailingStepClosesInReverseOrder) {
  struct Case {
    const char* name;
    TW_UINT16 DAT, MSG, rc;
    std::vector<std::pair<TW_UINT16, TW_UINT16>> after;  // the calls that follow the failure
  };
  // A step that fails is not itself undone, only those that succeeded before it. So a failed
  // MSG_OPENDSM is followed by nothing, and a failed MSG_ENABLEDS by closing the source and then
  // the manager, with no MSG_DISABLEDS. A cancel at that step closes the same way as a failure.
  const Case cases[] = {
      {"OPENDSM", DAT_PARENT, MSG_OPENDSM, TWRC_FAILURE, {}},
      {"OPENDS", DAT_IDENTITY, MSG_OPENDS, TWRC_FAILURE, {{DAT_PARENT, MSG_CLOSEDSM}}},
      {"ENABLEDS failure",
       DAT_USERINTERFACE,
       MSG_ENABLEDS,
       TWRC_FAILURE,
       {{DAT_IDENTITY, MSG_CLOSEDS}, {DAT_PARENT, MSG_CLOSEDSM}}},
      {"ENABLEDS cancel",
       DAT_USERINTERFACE,
       MSG_ENABLEDS,
       TWRC_CANCEL,
       {{DAT_IDENTITY, MSG_CLOSEDS}, {DAT_PARENT, MSG_CLOSEDSM}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto script = std::make_shared<TTwainScript>();
    script->Condition = TWCC_BUMMER;
    // Returning false leaves the call to the script's own default answer, so just the step under
    // test goes wrong. Capturing c by reference works because script and loader end with this
    // iteration.
    script->Answer = [&c](const TTwainCall& call, void*, TW_UINT16& rc) {
      if (call.DAT != c.DAT || call.MSG != c.MSG) return false;
      rc = c.rc;
      return true;
    };
    TScriptedLoader loader(script);
    TIETWainParams p(nullptr);
    Prepare(p, {});
    EXPECT_FALSE(RunAcquire(p));
    std::vector<std::pair<TW_UINT16, TW_UINT16>> after;
    bool seen = false;
    for (const TTwainCall& call : script->Calls) {
      // The test on `seen` comes before it is set, so the failing call itself is not counted among
      // those that follow it.
      if (seen && call.DAT != DAT_CAPABILITY) after.push_back({call.DAT, call.MSG});
      if (call.DAT == c.DAT && call.MSG == c.MSG) seen = true;
    }
    EXPECT_EQ(after, c.after);
    // Just TWRC_FAILURE leads to the condition code. After a cancel LastError keeps what earlier
    // calls left there, so it is not checked.
    if (c.rc == TWRC_FAILURE) {
      EXPECT_EQ(p.LastError, TWCC_BUMMER);
    }
    // A failed round keeps the library loaded too, so it still takes this call to free it, and it
    // must be freed exactly once.
    IETW_FreeResources(&p.Globals, nullptr);
    EXPECT_EQ(script->Frees, 1);
  }
  // No source manager, or one without DSM_Entry: false, nothing called.
  {
    // The loader is global state. It has to be put back to nullptr at the end of the block, or the
    // tests that follow would find no source manager.
    SetTwainSourceManagerLoader([]() -> TTwainLibrary* { return nullptr; });
    TIETWainParams p(nullptr);
    Prepare(p, {});
    EXPECT_FALSE(RunAcquire(p));
    SetTwainSourceManagerLoader(nullptr);
  }
  {
    auto script = std::make_shared<TTwainScript>();
    // The library loads but offers no entry point. Nothing could use it later, so it is not kept
    // for the next session as a working one is.
    script->NoEntry = true;
    TScriptedLoader loader(script);
    TIETWainParams p(nullptr);
    Prepare(p, {});
    EXPECT_FALSE(RunAcquire(p));
    EXPECT_TRUE(script->Calls.empty());
    EXPECT_EQ(script->Frees, 1);  // freed at once
    EXPECT_EQ(p.Globals.DSMLibrary, nullptr);
  }
}

TEST(TwainSession, SourceSelectionByName) {
  // Empty name: the default source, no listing.
  {
    auto script = std::make_shared<TTwainScript>();
    TScriptedLoader loader(script);
    TIETWainParams p(nullptr);
    Prepare(p, {});
    RunAcquire(p);
    EXPECT_FALSE(script->Has(DG_CONTROL, DAT_IDENTITY, MSG_GETFIRST));
    ASSERT_TRUE(script->Has(DG_CONTROL, DAT_IDENTITY, MSG_OPENDS));
    for (const TTwainCall& c : script->Calls) {
      if (c.MSG == MSG_OPENDS) {
        EXPECT_EQ(c.Name, "");
      }
    }
    IETW_FreeResources(&p.Globals, nullptr);
  }
  // A name no source has: false, no MSG_OPENDS, LastError 3.
  {
    auto script = std::make_shared<TTwainScript>();
    TScriptedLoader loader(script);
    TIETWainParams p(nullptr);
    // The selected name comes from p and not from the script, so the listing runs to its end
    // without a match.
    Prepare(p, {"Unplugged scanner"});
    EXPECT_FALSE(RunAcquire(p));
    EXPECT_TRUE(script->Has(DG_CONTROL, DAT_IDENTITY, MSG_GETFIRST));
    EXPECT_FALSE(script->Has(DG_CONTROL, DAT_IDENTITY, MSG_OPENDS));
    EXPECT_EQ(p.LastError, 3);
    EXPECT_EQ(p.LastErrorStr, "Source Manager unable to find the specified Source.");
    // The manager had to be opened to list the sources, so it has to be closed again even though
    // no source was opened.
    EXPECT_EQ(script->Messages(DAT_PARENT), (std::vector<TW_UINT16>{MSG_OPENDSM, MSG_CLOSEDSM}));
    IETW_FreeResources(&p.Globals, nullptr);
  }
}

TEST(TwainSession, ErrorTextsFromTheConditionCode) {
  // Codes 20 and 21 share one text, so the text alone does not tell them apart; LastError does.
  EXPECT_EQ(IETWConditionText(20), "Transfer failed because of a feeder error");
  EXPECT_EQ(IETWConditionText(21), "Transfer failed because of a feeder error");
  EXPECT_EQ(IETWConditionText(99), "Unknown Condition 99");
  // A code in a gap between known ones is handled like one beyond them: 7 falls to the same text
  // as 99, with its number added.
  EXPECT_EQ(IETWConditionText(7), "Unknown Condition 7");
  // A failure takes DAT_STATUS's condition; other codes leave LastError alone.
  auto script = std::make_shared<TTwainScript>();
  script->Condition = 20;
  // Refuses just the enabling of the source, so the session gets as far as an open source before
  // the failure.
  script->Answer = [](const TTwainCall& call, void*, TW_UINT16& rc) {
    if (call.DAT != DAT_USERINTERFACE || call.MSG != MSG_ENABLEDS) return false;
    rc = TWRC_FAILURE;
    return true;
  };
  TScriptedLoader loader(script);
  TIETWainParams p(nullptr);
  Prepare(p, {});
  EXPECT_FALSE(RunAcquire(p));
  EXPECT_EQ(p.LastError, 20);
  EXPECT_EQ(p.LastErrorStr, "Transfer failed because of a feeder error");
  // The loader shares this script, so the change acts on the next round without a new setup. The
  // text from the round before must be replaced.
  script->Condition = 99;
  RunAcquire(p);
  EXPECT_EQ(p.LastErrorStr, "Unknown Condition 99");
  script->Answer = [](const TTwainCall& call, void*, TW_UINT16& rc) {
    if (call.DAT != DAT_USERINTERFACE || call.MSG != MSG_ENABLEDS) return false;
    rc = TWRC_CANCEL;
    return true;
  };
  // The capability reads before it fail with condition 13; the cancel that
  // follows leaves that as it is (no 3 from the return code).
  RunAcquire(p);
  EXPECT_EQ(p.LastError, 13);
  EXPECT_EQ(p.LastErrorStr, "Capability not supported by Source.");
  IETW_FreeResources(&p.Globals, nullptr);
}

TEST(TwainSession, SecondXferReadyDuringATransferIsIgnored) {
  auto script = std::make_shared<TTwainScript>();
  // The session is built by hand at the point of interest, without the opening calls. Library
  // points at a local object, so IETW_FreeResources is not called here.
  TIETWSession S;
  IETW_InitSession(S);
  TScriptedDSM dsm(script);
  S.Library = &dsm;
  S.HasEntry = true;
  // State 6 with InTransfer set is a transfer under way. A second round started from here would
  // send MSG_RESET and throw away the images still pending.
  S.State = 6;
  S.InTransfer = true;
  // The notification in the form of a window message: the TWAIN message number with MSG_XFERREADY
  // as its first parameter.
  TWMsg msg{nullptr, WM_TWAIN_SOURCE, MSG_XFERREADY, 1};
  // The message is still reported as handled, although nothing was done with it.
  EXPECT_TRUE(IETW_MessageHook(S, msg));
  EXPECT_FALSE(script->Has(DG_CONTROL, DAT_PENDINGXFERS, MSG_RESET));
  EXPECT_EQ(S.State, 6);
  // Outside a transfer the same message runs the round.
  S.InTransfer = false;
  // State 5 is an enabled source waiting for its first transfer, the state in which MSG_XFERREADY
  // normally arrives.
  S.State = 5;
  EXPECT_TRUE(IETW_MessageHook(S, msg));
  EXPECT_TRUE(script->Has(DG_CONTROL, DAT_PENDINGXFERS, MSG_RESET));
  // The flag must be down again after the round, even one that ended without an image, or later
  // notifications would be ignored.
  EXPECT_FALSE(S.InTransfer);
}

TEST(TwainSession, SettingsOnlyKeepsTheSourceData) {
  auto script = std::make_shared<TTwainScript>();
  script->Answer = [](const TTwainCall& call, void* data, TW_UINT16& rc) {
    if (call.DAT != DAT_CUSTOMDSDATA || call.MSG != MSG_GET) return false;
    auto* d = static_cast<TW_CUSTOMDSDATA*>(data);
    // The settings travel as a memory block with its length beside it. They are plain bytes
    // without a terminator, hence 4 and not 5 for "a=1" and a line feed.
    d->hData = MakeBlock(Bytes({'a', '=', '1', '\n'}));
    d->InfoLength = 4;
    rc = TWRC_SUCCESS;
    return true;
  };
  TScriptedLoader loader(script);
  TIETWainParams p(nullptr);
  Prepare(p, {});
  p.ShowSettingsOnly = true;
  // False, because a round that shows just the settings brings no image. The dialog was still
  // shown and closed again, as the next check proves.
  EXPECT_FALSE(RunAcquire(p));
  EXPECT_EQ(script->Messages(DAT_USERINTERFACE), (std::vector<TW_UINT16>{MSG_ENABLEDSUIONLY, MSG_DISABLEDS}));
  ASSERT_EQ(p.SourceSettings.Size(), 4);
  EXPECT_EQ(std::memcmp(p.SourceSettings.Memory(), "a=1\n", 4), 0);
  // The next open gives them back.
  script->Calls.clear();
  // The same p must be used, since SourceSettings carries the bytes from one session to the next.
  p.ShowSettingsOnly = false;
  RunAcquire(p);
  EXPECT_TRUE(script->Has(DG_CONTROL, DAT_CUSTOMDSDATA, MSG_SET));
  IETW_FreeResources(&p.Globals, nullptr);
}

TEST(TwainSession, LogCreatesAMissingFile) {
  TempDir dir;
  const std::string name = dir.File("new.log");
  SetIETWainLogFileName(name);
  IETWainLog("first");
  IETWainLog("second");
  SetIETWainLogFileName(std::string());
  // Closed before the file is read, so that both lines are sure to be in it.
  IETWainLogClose();
  const std::string text = ReadFileBytes(name);
  EXPECT_NE(text.find(" : first\n"), std::string::npos);
  EXPECT_NE(text.find(" : second\n"), std::string::npos);
  // With an empty file name logging does nothing. It neither reopens the last file nor adds to it.
  IETWainLog("not written");
  EXPECT_EQ(ReadFileBytes(name), text);
}

// ---------------------------------------------------------------------------
// Containers

TEST(TwainContainers, Fix32Conversion) {
  // Whole is rounded down and Frac counts 65536ths upwards from it, which matters for negative
  // numbers: -1.5 is -2 + 32768/65536, and -0.25 is -1 + 49152/65536. Cutting toward zero instead
  // would need a negative fraction, and Frac is unsigned.
  struct Case {
    double x;
    int16_t whole;
    uint16_t frac;
  } const cases[] = {{1.5, 1, 32768}, {-1.5, -2, 32768}, {0, 0, 0}, {300, 300, 0}, {-0.25, -1, 49152}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.x);
    TW_FIX32 f{};
    ASSERT_TRUE(IEDoubleToFix32(c.x, f));
    EXPECT_EQ(f.Whole, c.whole);
    EXPECT_EQ(f.Frac, c.frac);
    EXPECT_DOUBLE_EQ(IEFix32ToDouble(f), c.x);
  }
  // Bit for bit SANE's fixed point: SANE_FIX(1.5) is 98304.
  TW_FIX32 f{};
  ASSERT_TRUE(IEDoubleToFix32(1.5, f));
  int32_t sane;
  std::memcpy(&sane, &f, 4);
  // With Whole as the high half and Frac as the low one, 1.5 gives 1 * 65536 + 32768 = 98304.
  EXPECT_EQ(((uint32_t(uint16_t(f.Whole)) << 16) | f.Frac), 98304u);
  // Whole is a signed 16-bit number, so it ends at 32767 and -32768 and cannot take 40000 or
  // -40000. NaN and infinity have no fixed-point form at all. Each must be refused and not wrapped
  // or clamped.
  for (double bad : {40000.0, -40000.0, std::numeric_limits<double>::quiet_NaN(),
                     std::numeric_limits<double>::infinity()}) {
    TW_FIX32 g{7, 7};
    EXPECT_FALSE(IEDoubleToFix32(bad, g));
  }
}

TEST(TwainContainers, ReadersFollowTheContainerRules) {
  // One list serves all the reads below, so each successful read has to replace the current value
  // left by the one before.
  TIEDoubleList d;
  // One value: a resolution of -1 is 300, a contrast of -1 stays.
  auto minusOne = OneValue(TWTY_FIX32, Fix(-1));
  ASSERT_TRUE(IETW_ParseFix32List(d, ICAP_XRESOLUTION, TWON_ONEVALUE, minusOne.data(), minusOne.size()));
  EXPECT_EQ(d.CurrentValue(), 300);
  ASSERT_TRUE(IETW_ParseFix32List(d, ICAP_YRESOLUTION, TWON_ONEVALUE, minusOne.data(), minusOne.size()));
  EXPECT_EQ(d.CurrentValue(), 300);
  ASSERT_TRUE(IETW_ParseFix32List(d, ICAP_CONTRAST, TWON_ONEVALUE, minusOne.data(), minusOne.size()));
  EXPECT_EQ(d.CurrentValue(), -1);
  // An enumeration: items and the current one; empty fails for FIX32 only.
  auto e = Enumeration(TWTY_FIX32, {Fix(75), Fix(150), Fix(300)}, 1);
  ASSERT_TRUE(IETW_ParseFix32List(d, 0, TWON_ENUMERATION, e.data(), e.size()));
  EXPECT_EQ(d.Count(), 3);
  EXPECT_EQ(d.CurrentValue(), 150);
  auto empty = Enumeration(TWTY_FIX32, {}, 0);
  EXPECT_FALSE(IETW_ParseFix32List(d, 0, TWON_ENUMERATION, empty.data(), empty.size()));
  TIEIntegerList i;
  auto emptyU = Enumeration(TWTY_UINT16, {}, 0);
  EXPECT_TRUE(IETW_ParseUINT16List(i, TWON_ENUMERATION, emptyU.data(), emptyU.size()));
  EXPECT_EQ(i.Count(), 0);
  // A range: minimum, maximum, step and current value.
  auto r = Range(TWTY_FIX32, Fix(1), Fix(1200), Fix(1), Fix(50));
  ASSERT_TRUE(IETW_ParseFix32List(d, 0, TWON_RANGE, r.data(), r.size()));
  EXPECT_EQ(d.RangeMin(), 1);
  EXPECT_EQ(d.RangeMax(), 1200);
  EXPECT_EQ(d.RangeStep(), 1);
  EXPECT_EQ(d.CurrentValue(), 50);
  // Strings: Latin-1 becomes UTF-8, the text ends at the block.
  std::vector<uint8_t> s;
  Put16(s, TWTY_STR255);
  // The block carries no terminating zero, so its size is what ends the text. The byte E9 becomes
  // the two bytes C3 A9.
  for (char c : std::string("Caf\xe9")) s.push_back(uint8_t(c));
  std::string text;
  ASSERT_TRUE(IETW_ParseString(TWON_ONEVALUE, s.data(), s.size(), text));
  EXPECT_EQ(text, "Caf\xc3\xa9");
}

TEST(TwainContainers, MalformedContainersFailInBounds) {
  TIEDoubleList d;
  TIEIntegerList i;
  std::string text;
  double v;
  TW_UINT32 item;
  // NumItems past the block, CurrentIndex not below NumItems, an unknown
  // item type, an unknown container type.
  auto past = Enumeration(TWTY_FIX32, {Fix(1), Fix(2)}, 0);
  // Offset 2 is the lowest byte of NumItems. It now claims three items while the block holds two.
  past[2] = 3;
  // With two items the valid indices are 0 and 1, so 2 is the first one too high. The value
  // 0xFFFFFFFF is what the setters send for "no current item", but the reader refuses it.
  auto current = Enumeration(TWTY_UINT16, {1, 2}, 2);
  auto minus = Enumeration(TWTY_UINT16, {1, 2}, 0xFFFFFFFF);
  auto unknown = Enumeration(77, {1, 2}, 0);
  EXPECT_FALSE(IETW_ParseFix32List(d, 0, TWON_ENUMERATION, past.data(), past.size()));
  EXPECT_FALSE(IETW_ParseUINT16List(i, TWON_ENUMERATION, current.data(), current.size()));
  EXPECT_FALSE(IETW_ParseUINT16List(i, TWON_ENUMERATION, minus.data(), minus.size()));
  EXPECT_FALSE(IETW_ParseUINT16List(i, TWON_ENUMERATION, unknown.data(), unknown.size()));
  EXPECT_FALSE(IETW_ParseUINT16List(i, 9, current.data(), current.size()));
  // A huge count whose product with the item size wraps.
  auto huge = Enumeration(TWTY_FIX32, {Fix(1)}, 0);
  // NumItems becomes 0xFFFFFFFF. In 32 bits, times 4 gives 0xFFFFFFFC, and adding the 14-byte
  // header wraps to 10, which would pass for fitting in this 18-byte block. The size check must
  // not be computed that way.
  huge[2] = huge[3] = huge[4] = huge[5] = 0xFF;
  EXPECT_FALSE(IETW_ParseFix32List(d, 0, TWON_ENUMERATION, huge.data(), huge.size()));
  // An unterminated string stops at the block's end.
  std::vector<uint8_t> s;
  Put16(s, TWTY_STR32);
  // Forty characters are more than the type's name suggests. All are returned, so the block's size
  // is the limit and not the string type.
  for (int k = 0; k < 40; ++k) s.push_back('x');
  ASSERT_TRUE(IETW_ParseString(TWON_ONEVALUE, s.data(), s.size(), text));
  EXPECT_EQ(text.size(), 40u);
  // Every prefix of valid containers fails or reads within the prefix (ASan
  // checks the reads: each prefix is a block of its own size).
  const std::vector<std::vector<uint8_t>> valid = {
      Enumeration(TWTY_FIX32, {Fix(1), Fix(2)}, 1), Enumeration(TWTY_UINT16, {1, 2, 3}, 2),
      Range(TWTY_FIX32, Fix(1), Fix(2), Fix(1), Fix(1)), OneValue(TWTY_FIX32, Fix(2)), OneValue(TWTY_BOOL, 1), s};
  for (const auto& full : valid) {
    // Stops before the full length, so each container is tried with at least its last byte
    // missing. Length 0 is passed as a null pointer.
    for (size_t n = 0; n < full.size(); ++n) {
      std::vector<uint8_t> prefix(full.begin(), full.begin() + static_cast<std::ptrdiff_t>(n));
      const uint8_t* p = prefix.empty() ? nullptr : prefix.data();
      // Every prefix is read as each of the four container types, not just its own, since a source
      // may label a block wrongly.
      for (TW_UINT16 con : {TWON_ARRAY, TWON_ENUMERATION, TWON_ONEVALUE, TWON_RANGE}) {
        bool okD = IETW_ParseFix32List(d, 0, con, p, n);
        bool okI = IETW_ParseUINT16List(i, con, p, n);
        IETW_ParseOneFix32(con, p, n, v);
        IETW_ParseOneValue(TWTY_BOOL, con, p, n, item);
        IETW_ParseString(con, p, n, text);
        // A block too short for its fixed part must fail. In the other cases a shorter block may
        // still hold something readable, so the result is left open and just the reads matter.
        if ((con == TWON_ENUMERATION && n < TW_ENUMERATION_HEADER) || (con == TWON_RANGE && n < TW_RANGE_SIZE)) {
          EXPECT_FALSE(okD || okI);
        }
      }
    }
  }
}

namespace {
// A session on a scripted source that answers every MSG_GET with `answer`.
struct TCapSession {
  // Must stay declared before dsm, which is initialised from it.
  std::shared_ptr<TTwainScript> script = std::make_shared<TTwainScript>();
  TScriptedDSM dsm{script};
  TIETWSession S;
  std::vector<std::vector<uint8_t>> sent;
  std::vector<TW_UINT16> sentTypes;
  explicit TCapSession(std::vector<uint8_t> answer, TW_UINT16 conType) {
    IETW_InitSession(S);
    S.Library = &dsm;
    S.HasEntry = true;
    S.State = 4;
    // The lambda keeps `this` to record into sent and sentTypes, so a TCapSession must not be
    // copied or moved once built.
    script->Answer = [this, answer, conType](const TTwainCall& c, void* data, TW_UINT16& rc) {
      if (c.DAT != DAT_CAPABILITY) return false;
      auto* cap = static_cast<TW_CAPABILITY*>(data);
      if (c.MSG == MSG_GET) {
        cap->ConType = conType;
        cap->hContainer = MakeBlock(answer);
      } else if (c.MSG == MSG_SET) {
        // The bytes are copied while the block is locked, because the container belongs to the
        // setter and need not outlive the call. Each MSG_SET adds one entry to both lists, so
        // equal positions belong together.
        const auto* p = static_cast<const uint8_t*>(TWGlobalLock(cap->hContainer));
        sent.emplace_back(p, p + TWGlobalSize(cap->hContainer));
        sentTypes.push_back(cap->ConType);
        TWGlobalUnlock(cap->hContainer);
      }
      rc = TWRC_SUCCESS;
      return true;
    };
  }
};
}  // namespace

TEST(TwainContainers, SettersSendWhatTheFlagsSay) {
  {
    // All flags clear: nothing sent, true.
    TCapSession c(OneValue(TWTY_UINT16, 0), TWON_ONEVALUE);
    TIEIntegerList l;
    l.Add(1);
    // Add has marked the items for sending. Clearing the flags shows that they decide, not the
    // presence of items.
    l.SetFlags(0);
    EXPECT_TRUE(SetIntegerAsUINT16Capability(c.S, l, ICAP_PIXELTYPE));
    TIEDoubleList d;
    EXPECT_TRUE(SetDoubleAsFIX32Capability(c.S, d, ICAP_XRESOLUTION));
    EXPECT_TRUE(c.sent.empty());
  }
  {
    // Items with a current value outside them: enumeration with CurrentIndex
    // -1, then the one value.
    TCapSession c(OneValue(TWTY_UINT16, 0), TWON_ONEVALUE);
    TIEIntegerList l;
    l.Add(0);
    l.Add(1);
    // The value 2 is not among the items 0 and 1, so no index can stand for it. It has to follow
    // as a container of its own.
    l.SetCurrentValue(2);
    EXPECT_TRUE(SetIntegerAsUINT16Capability(c.S, l, ICAP_PIXELTYPE));
    ASSERT_EQ(c.sent.size(), 2u);
    EXPECT_EQ(c.sentTypes, (std::vector<TW_UINT16>{TWON_ENUMERATION, TWON_ONEVALUE}));
    EXPECT_EQ(c.sent[0], Enumeration(TWTY_UINT16, {0, 1}, 0xFFFFFFFF));
    std::vector<uint8_t> one;
    // A 16-bit value is widened to the 32-bit item field with a zero high half, making 6 bytes.
    Put16(one, TWTY_UINT16);
    Put16(one, 2);
    Put16(one, 0);
    EXPECT_EQ(c.sent[1], one);
  }
  {
    // FIX32 lists: items, current, range in this order.
    TCapSession c(OneValue(TWTY_FIX32, Fix(100)), TWON_ONEVALUE);
    TIEDoubleList d;
    d.Add(100);
    d.Add(200);
    // Here the current value is one of the items, so the enumeration carries its index, 1. The
    // single value is sent all the same.
    d.SetCurrentValue(200);
    d.SetRangeMin(50);
    d.SetRangeMax(600);
    d.SetRangeStep(1.5);
    EXPECT_TRUE(SetDoubleAsFIX32Capability(c.S, d, ICAP_XRESOLUTION));
    EXPECT_EQ(c.sentTypes, (std::vector<TW_UINT16>{TWON_ENUMERATION, TWON_ONEVALUE, TWON_RANGE}));
    ASSERT_EQ(c.sent.size(), 3u);
    EXPECT_EQ(c.sent[0], Enumeration(TWTY_FIX32, {Fix(100), Fix(200)}, 1));
    std::vector<uint8_t> range;
    Put16(range, TWTY_FIX32);
    // The default field is sent as 0, while the last field takes the list's current value, 200.
    for (uint32_t w : {Fix(50), Fix(600), Fix(1.5), 0u, Fix(200)}) Put32(range, w);
    EXPECT_EQ(c.sent[2], range);
  }
  {
    // A value 16.16 cannot hold is not sent: false.
    TCapSession c(OneValue(TWTY_FIX32, Fix(1)), TWON_ONEVALUE);
    EXPECT_FALSE(SetOneDoubleAsFIX32Capability(c.S, ICAP_HIGHLIGHT, 40000));
    EXPECT_FALSE(SetOneDoubleAsFIX32Capability(c.S, ICAP_HIGHLIGHT, std::nan("")));
    TIEDoubleList d;
    // The same refusal has to come through the list setter, where the value arrives as the list's
    // current value.
    d.SetCurrentValue(std::nan(""));
    EXPECT_FALSE(SetDoubleAsFIX32Capability(c.S, d, ICAP_BRIGHTNESS));
    EXPECT_TRUE(c.sent.empty());
    // A value that fits goes through the same session, which shows that the refusals above came
    // from the number and not from the source.
    EXPECT_TRUE(SetOneDoubleAsFIX32Capability(c.S, ICAP_HIGHLIGHT, 1.5));
    ASSERT_EQ(c.sent.size(), 1u);
    EXPECT_EQ(c.sent[0], OneValue(TWTY_FIX32, Fix(1.5)));
  }
  {
    // A capability the source does not answer is never set.
    auto script = std::make_shared<TTwainScript>();
    // Without an Answer the script refuses capability reads. The setter asks with MSG_GET first
    // and must stop there, so no MSG_SET follows.
    TScriptedDSM dsm(script);
    TIETWSession S;
    IETW_InitSession(S);
    S.Library = &dsm;
    S.HasEntry = true;
    EXPECT_FALSE(SetOnBoolCapability(S, true, CAP_FEEDERENABLED));
    EXPECT_EQ(script->Messages(DAT_CAPABILITY), (std::vector<TW_UINT16>{MSG_GET}));
  }
}

}  // namespace test_twain
