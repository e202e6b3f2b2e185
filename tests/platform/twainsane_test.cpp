// The TWAIN source manager stand-in over SANE's `test` backend (a virtual
// scanner in a private configuration) and over a fake SANE interface.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "platform/devices/twain.h"
#include "platform/devices/twainsane.h"
#include "tests/common/sanetest.h"
#include "tests/common/testutil.h"

namespace {

// The read is bounded by the field's 34 bytes, so a name that fills the field without a
// terminating zero is still read within it.
std::string NameOf(const TW_IDENTITY& id) { return std::string(id.ProductName, strnlen(id.ProductName, 34)); }
std::string InfoOf(const TW_IDENTITY& id) { return std::string(id.Version.Info, strnlen(id.Version.Info, 34)); }

// A source manager opened over libsane, with its application identity.
struct TSaneDSM {
  // Members are built in this order, so the manager and the window both exist before the
  // constructor body sends MSG_OPENDSM. On the way out the destructor body destroys the window
  // first, and the manager goes after it.
  TTwainSaneManager dsm{CreateLibSaneInterface()};
  TW_IDENTITY app{};
  TW_HANDLE window = TWCreateProxyWindow(nullptr);
  TSaneDSM() {
    EXPECT_TRUE(dsm.Started());
    EXPECT_EQ(Mgr(DAT_PARENT, MSG_OPENDSM, &window), TWRC_SUCCESS);
  }
  ~TSaneDSM() { TWDestroyWindow(window); }
  // The null source addresses the call to the manager itself; DS below passes a source identity
  // instead, which routes the same entry point to that source.
  TW_UINT16 Mgr(TW_UINT16 DAT, TW_UINT16 MSG, void* data) { return dsm.DSM_Entry(&app, nullptr, DG_CONTROL, DAT, MSG, data); }
  TW_UINT16 DS(TW_IDENTITY& src, TW_UINT32 DG, TW_UINT16 DAT, TW_UINT16 MSG, void* data) {
    return dsm.DSM_Entry(&app, &src, DG, DAT, MSG, data);
  }
  // An empty list answers TWRC_ENDOFLIST at MSG_GETFIRST, so the loop never runs. The cap of 100
  // stops a manager that never ends its list; rc is then still TWRC_SUCCESS and the expectation
  // below reports it.
  std::vector<TW_IDENTITY> List() {
    std::vector<TW_IDENTITY> out;
    TW_IDENTITY id{};
    TW_UINT16 rc = Mgr(DAT_IDENTITY, MSG_GETFIRST, &id);
    while (rc == TWRC_SUCCESS && out.size() < 100) {
      out.push_back(id);
      // Blanked before each step, so nothing of the previous identity can pass for part of the
      // next one.
      id = TW_IDENTITY{};
      rc = Mgr(DAT_IDENTITY, MSG_GETNEXT, &id);
    }
    EXPECT_EQ(rc, TWRC_ENDOFLIST);
    return out;
  }
  TW_IDENTITY Open(const std::string& name) {
    TW_IDENTITY id{};
    // Copies at most 33 characters into a zeroed 34-byte field, so the last byte stays zero. An
    // empty name leaves the field empty, which asks for the default source.
    std::strncpy(id.ProductName, name.c_str(), 33);
    EXPECT_EQ(Mgr(DAT_IDENTITY, MSG_OPENDS, &id), TWRC_SUCCESS) << name;
    return id;
  }
  void Close(TW_IDENTITY& id) { EXPECT_EQ(Mgr(DAT_IDENTITY, MSG_CLOSEDS, &id), TWRC_SUCCESS); }
  // MSG_GET/GETCURRENT of a capability: its container type and bytes.
  TW_UINT16 Get(TW_IDENTITY& src, TW_UINT16 cap, TW_UINT16 msg, std::vector<uint8_t>& bytes) {
    TW_CAPABILITY c{cap, TWON_DONTCARE16, nullptr};
    TW_UINT16 rc = DS(src, DG_CONTROL, DAT_CAPABILITY, msg, &c);
    // Cleared before the result is looked at, so a refused call gives no bytes and container type
    // 0, not the contents of an earlier call.
    bytes.clear();
    if (rc == TWRC_SUCCESS) {
      // The source allocates the container and the caller owns it from here: its bytes are copied
      // out while it is locked, then it is unlocked and freed.
      const auto* p = static_cast<const uint8_t*>(TWGlobalLock(c.hContainer));
      bytes.assign(p, p + TWGlobalSize(c.hContainer));
      TWGlobalUnlock(c.hContainer);
      TWGlobalFree(c.hContainer);
      return c.ConType;
    }
    return 0;
  }
  TW_UINT16 Set(TW_IDENTITY& src, TW_UINT16 cap, TW_UINT16 conType, const std::vector<uint8_t>& bytes) {
    TW_HANDLE h = TWGlobalAlloc(GHND, bytes.size());
    std::memcpy(TWGlobalLock(h), bytes.data(), bytes.size());
    TWGlobalUnlock(h);
    TW_CAPABILITY c{cap, conType, h};
    TW_UINT16 rc = DS(src, DG_CONTROL, DAT_CAPABILITY, MSG_SET, &c);
    // For a set the block stays the caller's, so it is freed whether the source took the value or
    // refused it.
    TWGlobalFree(h);
    return rc;
  }
};

uint32_t U32(const std::vector<uint8_t>& b, size_t at) {
  uint32_t v;
  // Container items follow a two-byte type and so sit at offsets such as 2 and 6; copying avoids a
  // misaligned 32-bit read.
  std::memcpy(&v, b.data() + at, 4);
  return v;
}
// Lays out a one-value container by hand: the item type in bytes 0 and 1, the item in bytes 2 to
// 5. U32(b, 2) reads the item back.
std::vector<uint8_t> OneValue(uint16_t type, uint32_t item) {
  std::vector<uint8_t> b(6);
  std::memcpy(b.data(), &type, 2);
  std::memcpy(b.data() + 2, &item, 4);
  return b;
}

}  // namespace

TEST(TwainSane, SourceNamesAreCutAndMadeUnique) {
  std::vector<TSaneDeviceInfo> d = {{"test:0", "Noname", "frontend-tester virtual device", "virtual device"},
                                    {"test:1", "Noname", "frontend-tester virtual device", "virtual device"},
                                    {"x:0", "Acme", "S1", "flatbed"},
                                    {"x:1", "Acme", "S1", "flatbed"},
                                    {"x:2", "Acme", "S1", "flatbed"},
                                    {"net:5", "", "", ""}};
  std::vector<std::string> names = TTwainSaneManager::SourceNames(d);
  ASSERT_EQ(names.size(), d.size());
  EXPECT_EQ(names[0], "Noname frontend-tester virtual de");
  EXPECT_EQ(names[0].size(), 33u);
  // The suffix counts towards the 33 characters: " (2)" takes four, so the name is cut to 29
  // before it is added.
  EXPECT_EQ(names[1], "Noname frontend-tester virtua (2)");
  EXPECT_EQ(names[2], "Acme S1");
  EXPECT_EQ(names[3], "Acme S1 (2)");
  EXPECT_EQ(names[4], "Acme S1 (3)");
  // With neither vendor nor model to build from, the device name stands in.
  EXPECT_EQ(names[5], "net:5");
}

TEST(TwainSane, TestBackendSourcesOpenTheirDevices) {
  // Declared before the manager, so the configuration is also destroyed after it.
  TSaneTestConfig config(2);
  TSaneDSM m;
  std::vector<TW_IDENTITY> list = m.List();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_NE(NameOf(list[0]), NameOf(list[1]));
  // The devices scanimage -L lists, in order.
  const std::string listed = CaptureOutput(config.Env() + "scanimage -f '%d%n' 2>/dev/null");
  EXPECT_EQ(listed, "test:0\ntest:1\n");
  for (size_t i = 0; i < 2; ++i) {
    TW_IDENTITY src = m.Open(NameOf(list[i]));
    // Version.Info carries the SANE device name, which shows that each unique source name leads to
    // its own device and not to a twin of the same model.
    EXPECT_EQ(InfoOf(src), "test:" + std::to_string(i));
    EXPECT_EQ(src.Id, list[i].Id);
    m.Close(src);
  }
  // An empty name opens the default source, the first; an absent one fails
  // with TWCC_NODS.
  TW_IDENTITY def{};
  ASSERT_EQ(m.Mgr(DAT_IDENTITY, MSG_OPENDS, &def), TWRC_SUCCESS);
  EXPECT_EQ(InfoOf(def), "test:0");
  m.Close(def);
  TW_IDENTITY absent{};
  std::strcpy(absent.ProductName, "No such scanner");
  EXPECT_EQ(m.Mgr(DAT_IDENTITY, MSG_OPENDS, &absent), TWRC_FAILURE);
  TW_STATUS st{};
  ASSERT_EQ(m.Mgr(DAT_STATUS, MSG_GET, &st), TWRC_SUCCESS);
  EXPECT_EQ(st.ConditionCode, TWCC_NODS);
  EXPECT_EQ(m.Mgr(DAT_PARENT, MSG_CLOSEDSM, &m.window), TWRC_SUCCESS);
}

TEST(TwainSane, EmptyConfigurationListsNone) {
  TSaneTestConfig config(0);
  TSaneDSM m;
  EXPECT_TRUE(m.List().empty());
  TW_IDENTITY def{};
  EXPECT_EQ(m.Mgr(DAT_IDENTITY, MSG_OPENDS, &def), TWRC_FAILURE);
}

TEST(TwainSane, OptionsBecomeContainers) {
  TSaneTestConfig config(1);
  TSaneDSM m;
  TW_IDENTITY src = m.Open("");
  const TW_UINT16 enable = m.dsm.OptionCapability(src.Id, "enable-test-options");
  ASSERT_NE(enable, 0);
  // SANE's test backend keeps its test options inactive until this one is on, so it has to be set
  // before the options below are used.
  ASSERT_EQ(m.Set(src, enable, TWON_ONEVALUE, OneValue(TWTY_BOOL, 1)), TWRC_SUCCESS);
  std::vector<uint8_t> b;

  // A range: TW_RANGE of INT32, 4..192 step 2; equal after a set.
  const TW_UINT16 range = m.dsm.OptionCapability(src.Id, "int-constraint-range");
  ASSERT_NE(range, 0);
  ASSERT_EQ(m.Get(src, range, MSG_GET, b), TWON_RANGE);
  ASSERT_EQ(b.size(), size_t(TW_RANGE_SIZE));
  // Byte 0 is the low byte of the item type. The minimum follows at 2, the maximum at 6, the step
  // at 10 and the current value at 18.
  EXPECT_EQ(b[0], TWTY_INT32);
  EXPECT_EQ(U32(b, 2), 4u);
  EXPECT_EQ(U32(b, 6), 192u);
  EXPECT_EQ(U32(b, 10), 2u);
  ASSERT_EQ(m.Set(src, range, TWON_ONEVALUE, OneValue(TWTY_INT32, 100)), TWRC_SUCCESS);
  ASSERT_EQ(m.Get(src, range, MSG_GETCURRENT, b), TWON_ONEVALUE);
  EXPECT_EQ(U32(b, 2), 100u);
  ASSERT_EQ(m.Get(src, range, MSG_GET, b), TWON_RANGE);
  EXPECT_EQ(U32(b, 18), 100u);

  // A word list: TW_ENUMERATION; a set by CurrentIndex reads back equal.
  const TW_UINT16 words = m.dsm.OptionCapability(src.Id, "int-constraint-word-list");
  ASSERT_NE(words, 0);
  ASSERT_EQ(m.Get(src, words, MSG_GET, b), TWON_ENUMERATION);
  const uint32_t count = U32(b, 2);
  ASSERT_EQ(count, 9u);
  ASSERT_EQ(b.size(), TW_ENUMERATION_HEADER + 4 * count);
  EXPECT_EQ(static_cast<int32_t>(U32(b, TW_ENUMERATION_HEADER)), -42);
  // The container just read is sent back with only CurrentIndex, at offset 6, changed.
  std::vector<uint8_t> choose = b;
  const uint32_t index = 5;
  std::memcpy(choose.data() + 6, &index, 4);
  ASSERT_EQ(m.Set(src, words, TWON_ENUMERATION, choose), TWRC_SUCCESS);
  ASSERT_EQ(m.Get(src, words, MSG_GET, b), TWON_ENUMERATION);
  EXPECT_EQ(U32(b, 6), index);
  EXPECT_TRUE(std::equal(b.begin() + TW_ENUMERATION_HEADER, b.end(), choose.begin() + TW_ENUMERATION_HEADER));
  // A CurrentIndex outside the items is refused (condition 10).
  const uint32_t outside = 0xFFFFFFFF;
  // Read as signed this index is -1, which is below the item count of 9, so only an unsigned bound
  // check refuses it.
  std::memcpy(choose.data() + 6, &outside, 4);
  EXPECT_EQ(m.Set(src, words, TWON_ENUMERATION, choose), TWRC_FAILURE);
  TW_STATUS st{};
  ASSERT_EQ(m.DS(src, DG_CONTROL, DAT_STATUS, MSG_GET, &st), TWRC_SUCCESS);
  EXPECT_EQ(st.ConditionCode, TWCC_BADVALUE);

  // A fixed option is FIX32 bit for bit: 41.83 is SANE_FIX(41.83).
  const TW_UINT16 fixed = m.dsm.OptionCapability(src.Id, "fixed-constraint-range");
  ASSERT_NE(fixed, 0);
  ASSERT_EQ(m.Get(src, fixed, MSG_GETCURRENT, b), TWON_ONEVALUE);
  EXPECT_EQ(b[0], TWTY_FIX32);
  TW_FIX32 f;
  std::memcpy(&f, b.data() + 2, 4);
  // 41.83 * 65536 is 2741370.88, cut to 2741370: Whole 41 and Frac 54394. The cast to uint16_t
  // keeps a negative Whole from spreading its sign over the upper bits.
  EXPECT_EQ((uint32_t(uint16_t(f.Whole)) << 16) | f.Frac, uint32_t(41.83 * 65536));
  m.Close(src);
}

TEST(TwainSane, CustomDataCarriesTheOptionsByName) {
  TSaneTestConfig config(1);
  TSaneDSM m;
  TW_IDENTITY src = m.Open("");
  const TW_UINT16 res = m.dsm.OptionCapability(src.Id, "resolution");
  ASSERT_NE(res, 0);
  // The backend reports a fixed-point set as inexact: TWRC_CHECKSTATUS.
  ASSERT_NE(m.Set(src, res, TWON_ONEVALUE, OneValue(TWTY_FIX32, 123u)), TWRC_FAILURE);
  TW_CUSTOMDSDATA data{};
  ASSERT_EQ(m.DS(src, DG_CONTROL, DAT_CUSTOMDSDATA, MSG_GET, &data), TWRC_SUCCESS);
  std::string text(static_cast<const char*>(TWGlobalLock(data.hData)), data.InfoLength);
  TWGlobalUnlock(data.hData);
  // The set put 123 in Whole and 0 in Frac, so the saved text holds the fixed-point word 123 <<
  // 16, which is 8060928.
  EXPECT_NE(text.find("resolution=" + std::to_string(123 << 16) + "\n"), std::string::npos);
  m.Close(src);
  // Changed after the save, the saved data restores 123 dpi; garbage lines
  // are skipped.
  src = m.Open("");
  std::vector<uint8_t> b;
  ASSERT_NE(m.Set(src, res, TWON_ONEVALUE, OneValue(TWTY_FIX32, 77u)), TWRC_FAILURE);
  ASSERT_EQ(m.Get(src, res, MSG_GETCURRENT, b), TWON_ONEVALUE);
  EXPECT_EQ(U32(b, 2), 77u);  // FIX32 item: Whole in the low half
  // The junk covers a line without a value, an unknown option and a known option with no number.
  // The real lines come last, so a reader that stopped at the first bad line would leave 77.
  const std::string withJunk = "nonsense\nno-such-option=5\nresolution=abc\n" + text;
  TW_HANDLE h = TWGlobalAlloc(GHND, withJunk.size());
  std::memcpy(TWGlobalLock(h), withJunk.data(), withJunk.size());
  TWGlobalUnlock(h);
  TW_CUSTOMDSDATA back{static_cast<TW_UINT32>(withJunk.size()), h};
  ASSERT_EQ(m.DS(src, DG_CONTROL, DAT_CUSTOMDSDATA, MSG_SET, &back), TWRC_SUCCESS);
  ASSERT_EQ(m.Get(src, res, MSG_GETCURRENT, b), TWON_ONEVALUE);
  EXPECT_EQ(U32(b, 2), 123u);
  TWGlobalFree(h);
  TWGlobalFree(data.hData);
  m.Close(src);
}

TEST(TwainSane, GlobalBlocksAreCheckedHandles) {
  TW_HANDLE h = TWGlobalAlloc(GHND, 10);
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(TWGlobalSize(h), 10u);
  auto* p = static_cast<uint8_t*>(TWGlobalLock(h));
  ASSERT_NE(p, nullptr);
  for (int i = 0; i < 10; ++i) EXPECT_EQ(p[i], 0);  // zero-filled
  TWGlobalUnlock(h);
  EXPECT_EQ(TWGlobalFree(h), nullptr);
  // A freed or foreign handle is refused.
  EXPECT_EQ(TWGlobalSize(h), 0u);
  EXPECT_EQ(TWGlobalLock(h), nullptr);
  int foreign = 0;
  EXPECT_EQ(TWGlobalLock(&foreign), nullptr);
  // Null comes back here as it does for a block really freed above, so the result does not tell
  // the two apart.
  EXPECT_EQ(TWGlobalFree(&foreign), nullptr);
}
