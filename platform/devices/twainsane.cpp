/*
 * Presents SANE scanners as TWAIN sources: every triplet passed to DSM_Entry is checked against
 * the session and source state, then answered from an open SANE device. A triplet without a
 * destination goes to Manager, which opens the session, lists the devices and opens or closes
 * sources; one with a destination is looked up by Id in sources_ and goes through SourceCall to a
 * handler. Enabling takes a source from state 4 to 5, or on to 6 when a scan may begin, and a
 * message posted to the window tells the application the outcome. Failures leave a condition code
 * that the next status call reads and clears. Option values travel both ways in global-memory
 * containers, which the free functions build and parse.
 */
#include "platform/devices/twainsane.h"

#include "platform/devices/twainsane_source.h"

#include <QCoreApplication>
#include <QThread>
#include <algorithm>
#include <cmath>
#include <cstring>
#include <mutex>

namespace {
// Guards the procedure behind DialogProc(). RunDialog holds it just long enough to copy the
// procedure, not while the dialog is on screen.
std::mutex g_dialogLock;
// The static is built on first use, so a registration made during another file's static
// initialisation finds it ready. It comes back by reference, so callers must hold g_dialogLock.
TTwainSourceDialogProc& DialogProc() {
  static TTwainSourceDialogProc proc;
  return proc;
}

// Also false when no application object exists, in which case no dialog is shown.
bool OnGuiThread() {
  QCoreApplication* app = QCoreApplication::instance();
  return app && QThread::currentThread() == app->thread();
}

// Copies at most 33 bytes into the cleared field, so the 34th stays zero and ends the string.
void CopyName(char (&dst)[34], const std::string& s) {
  std::memset(dst, 0, sizeof dst);
  std::memcpy(dst, s.data(), std::min<size_t>(s.size(), 33));
}

// The scan for the end stops at the field's size, since an application may hand over a name that
// fills all 34 bytes without a zero.
std::string NameOf(const char (&src)[34]) { return std::string(src, strnlen(src, sizeof src)); }

// The item is the memory image of a TW_FIX32, not the SANE number: 300.5 is 0x012C8000 in SANE,
// splits into Whole 300 and Frac 0x8000, and on a little-endian machine reads back as 0x8000012C.
TW_UINT32 FixItem(int32_t fixed) {
  // SANE_Fixed and TW_FIX32 are both 16.16: Whole is the high half, Frac the low.
  TW_FIX32 f;
  // Negative values work because Frac always counts upwards: -0.5 is 0xFFFF8000, giving Whole -1
  // and Frac 0x8000, that is -1 + 0.5.
  f.Whole = static_cast<TW_INT16>(static_cast<uint32_t>(fixed) >> 16);
  f.Frac = static_cast<TW_UINT16>(static_cast<uint32_t>(fixed) & 0xFFFF);
  TW_UINT32 item;
  std::memcpy(&item, &f, 4);
  return item;
}

// Undoes FixItem. Whole passes through uint16_t so that a negative one is not sign-extended before
// the shift, which would then be done on a wider negative number.
int32_t FixFromItem(TW_UINT32 item) {
  TW_FIX32 f;
  std::memcpy(&f, &item, 4);
  return static_cast<int32_t>((static_cast<uint32_t>(static_cast<uint16_t>(f.Whole)) << 16) | f.Frac);
}

// 0xFFFF marks an option type that has no value to put in a container.
TW_UINT16 ItemTypeOf(const TSaneOption& o) {
  switch (o.Type) {
    case svBool:
      return TWTY_BOOL;
    case svInt:
      return TWTY_INT32;
    case svFixed:
      return TWTY_FIX32;
    case svString:
      return TWTY_STR255;
    default:
      return 0xFFFF;
  }
}

TW_UINT32 WordItem(const TSaneOption& o, int32_t w) { return o.Type == svFixed ? FixItem(w) : static_cast<TW_UINT32>(w); }

// Stores the low half of v for two-byte types such as TWTY_BOOL and writes nothing for sizes other
// than 2 and 4. It uses memcpy because items start at offset 14 of a block and so need not be
// aligned.
void PutItem(uint8_t* p, TW_UINT16 type, TW_UINT32 v) {
  size_t n = TWItemSize(type);
  if (n == 2) {
    uint16_t s = static_cast<uint16_t>(v);
    std::memcpy(p, &s, 2);
  } else if (n == 4) {
    std::memcpy(p, &v, 4);
  }
}

// Writes no terminating zero. It relies on a 256-byte slot in a zero-filled block, where the byte
// after at most 255 characters is still zero.
void PutString(uint8_t* p, const std::string& s) { std::memcpy(p, s.data(), std::min<size_t>(s.size(), 255)); }

}  // namespace

// Statuses without a close TWAIN counterpart become TWCC_BUMMER. That includes ssGood, which
// MSG_OPENDS passes here when the device opened without giving a handle.
TW_UINT16 TWSaneCondition(int status) {
  switch (status) {
    case ssJammed:
      return TWCC_PAPERJAM;
    case ssNoMem:
      return TWCC_LOWMEMORY;
    case ssInval:
      return TWCC_BADVALUE;
    case ssDeviceBusy:
      return TWCC_MAXCONNECTIONS;
    case ssAccessDenied:
      return TWCC_DENIED;
    default:
      return TWCC_BUMMER;
  }
}

std::string TWSaneStatusText(int status) {
  switch (status) {
    case ssGood:
      return "Success";
    case ssUnsupported:
      return "Operation not supported";
    case ssCancelled:
      return "Operation was cancelled";
    case ssDeviceBusy:
      return "Device busy";
    case ssInval:
      return "Invalid argument";
    case ssEOF:
      return "End of file reached";
    case ssJammed:
      return "Document feeder jammed";
    case ssNoDocs:
      return "Document feeder out of documents";
    case ssCoverOpen:
      return "Scanner cover is open";
    case ssIOError:
      return "Error during device I/O";
    case ssNoMem:
      return "Out of memory";
    case ssAccessDenied:
      return "Access to resource has been denied";
    default:
      return "Unknown SANE status code " + std::to_string(status);
  }
}

TW_UINT32 TWSaneFixItem(int32_t fixed) { return FixItem(fixed); }
int32_t TWSaneFixFromItem(TW_UINT32 item) { return FixFromItem(item); }

// An empty Proc removes the dialog; RunDialog then lets scans go ahead without one.
void SetTwainSourceDialog(TTwainSourceDialogProc Proc) {
  std::lock_guard<std::mutex> g(g_dialogLock);
  DialogProc() = std::move(Proc);
}

// ---------------------------------------------------------------------------
// Containers of options

TW_HANDLE TWSaneOptionContainer(const TSaneOption& Option, const TSaneValue& Value, TW_UINT16& ConType) {
  // The option's constraint picks the container: a range gives TWON_RANGE, a list gives
  // TWON_ENUMERATION, anything else TWON_ONEVALUE. The caller owns the returned handle. Null means
  // the option has no single value to show or the memory ran out, and ConType may then be unset.
  const TW_UINT16 type = ItemTypeOf(Option);
  if (type == 0xFFFF) return nullptr;
  const bool words = Option.Type != svString;
  // Options that hold several words, such as a gamma table, have no container here and are turned
  // down, as is an empty value.
  if (words && Value.Words.size() != 1) return nullptr;
  const int32_t cur = words ? Value.Words[0] : 0;
  if (Option.Constraint == scRange && words) {
    ConType = TWON_RANGE;
    TW_HANDLE h = TWGlobalAlloc(GHND, TW_RANGE_SIZE);
    auto* r = static_cast<TW_RANGE*>(TWGlobalLock(h));
    // TWGlobalFree returns null, so this releases the block and reports the failure in one step;
    // if the allocation itself failed, the null handle is ignored.
    if (!r) return TWGlobalFree(h);
    r->ItemType = type;
    r->MinValue = WordItem(Option, Option.Min);
    r->MaxValue = WordItem(Option, Option.Max);
    r->StepSize = WordItem(Option, Option.Quant);
    // SANE options carry no default value, so the current one fills this field too.
    r->DefaultValue = WordItem(Option, cur);
    r->CurrentValue = WordItem(Option, cur);
    TWGlobalUnlock(h);
    return h;
  }
  // The list must match the kind of value. A word list on a string option, or the reverse, falls
  // through to a single value below.
  if ((Option.Constraint == scWordList && words) || (Option.Constraint == scStringList && !words)) {
    ConType = TWON_ENUMERATION;
    const size_t n = words ? Option.Words.size() : Option.Strings.size();
    const size_t isz = TWItemSize(type);
    // Three TWTY_INT32 resolutions, for example, take 14 + 3 * 4 = 26 bytes.
    TW_HANDLE h = TWGlobalAlloc(GHND, TW_ENUMERATION_HEADER + n * isz);
    auto* p = static_cast<uint8_t*>(TWGlobalLock(h));
    if (!p) return TWGlobalFree(h);
    // The current index stays 0 when the value is not in the list, so the first item then stands
    // as the current one.
    TW_UINT32 count = static_cast<TW_UINT32>(n), current = 0;
    for (size_t i = 0; i < n; ++i) {
      bool match = words ? Option.Words[i] == cur : Option.Strings[i] == Value.Text;
      if (match) {
        current = static_cast<TW_UINT32>(i);
        break;
      }
    }
    // The header is the type at 0, the item count at 2, the current index at 6 and the default
    // index at 10, with the items from 14. The counts sit at unaligned offsets, hence memcpy;
    // TWSaneValueFromContainer reads the same offsets.
    std::memcpy(p, &type, 2);
    std::memcpy(p + 2, &count, 4);
    std::memcpy(p + 6, &current, 4);
    std::memcpy(p + 10, &current, 4);
    for (size_t i = 0; i < n; ++i) {
      uint8_t* item = p + TW_ENUMERATION_HEADER + i * isz;
      if (words)
        PutItem(item, type, WordItem(Option, Option.Words[i]));
      else
        PutString(item, Option.Strings[i]);
    }
    TWGlobalUnlock(h);
    return h;
  }
  ConType = TWON_ONEVALUE;
  // A string takes 2 bytes of type plus 256 of text, 258 in all, whatever its length.
  const size_t size = words ? TW_ONEVALUE_SIZE : 2 + 256;
  TW_HANDLE h = TWGlobalAlloc(GHND, size);
  auto* p = static_cast<uint8_t*>(TWGlobalLock(h));
  if (!p) return TWGlobalFree(h);
  std::memcpy(p, &type, 2);
  if (words) {
    TW_UINT32 item = WordItem(Option, cur);
    std::memcpy(p + 2, &item, 4);
  } else {
    PutString(p + 2, Value.Text);
  }
  TWGlobalUnlock(h);
  return h;
}

namespace {
// The item at `index` of a container block as a 32-bit word (FIX32 as SANE
// fixed), checked against the block's size; false when it does not fit.
bool ReadWord(const uint8_t* p, size_t size, size_t offset, TW_UINT16 type, const TSaneOption& o, int32_t& w) {
  size_t n = TWItemSize(type);
  // Unknown types have size 0, and strings and frames are larger than a word. The bounds check
  // must come before any byte is read, since the block comes from the application.
  if (n == 0 || n > 4 || offset + n > size) return false;
  TW_UINT32 v = 0;
  if (n == 2) {
    uint16_t s;
    std::memcpy(&s, p + offset, 2);
    // Signed types are widened with their sign: the bytes FF FF give -1 as TWTY_INT16 but 65535 as
    // TWTY_UINT16.
    v = type == TWTY_INT16 ? static_cast<TW_UINT32>(static_cast<int32_t>(static_cast<int16_t>(s))) : s;
  } else if (n == 1) {
    v = type == TWTY_INT8 ? static_cast<TW_UINT32>(static_cast<int32_t>(static_cast<int8_t>(p[offset]))) : p[offset];
  } else {
    std::memcpy(&v, p + offset, 4);
  }
  // The item's type and the option's type may differ, so the number is rescaled to what the option
  // expects. A FIX32 of 300.5 stays 19693568 for a fixed option and rounds to 301 for an integer
  // one; an integer 300 becomes 300 * 65536 = 19660800 for a fixed option.
  if (type == TWTY_FIX32)
    w = o.Type == svFixed ? FixFromItem(v) : static_cast<int32_t>(std::lround(FixFromItem(v) / 65536.0));
  else
    w = o.Type == svFixed ? static_cast<int32_t>(static_cast<uint32_t>(v) << 16) : static_cast<int32_t>(v);
  // SANE booleans are 0 or 1, so other nonzero numbers are brought to 1.
  if (o.Type == svBool) w = w != 0;
  return true;
}

// Reads up to the first zero, the end of the block or 255 bytes, whichever comes first. An empty
// string counts as read; only an offset at or past the end fails.
bool ReadString(const uint8_t* p, size_t size, size_t offset, std::string& s) {
  if (offset >= size) return false;
  size_t max = std::min<size_t>(size - offset, 255);
  s.assign(reinterpret_cast<const char*>(p + offset), strnlen(reinterpret_cast<const char*>(p + offset), max));
  return true;
}
}  // namespace

// Reads the value an application sets. The item type is taken from the container and converted by
// ReadWord, so a TWTY_UINT16 is accepted for an integer option. Arrays are refused, and the block
// stays the caller's on every path.
bool TWSaneValueFromContainer(const TSaneOption& Option, TW_UINT16 ConType, TW_HANDLE Container, TSaneValue& Value) {
  const size_t size = TWGlobalSize(Container);
  const auto* p = static_cast<const uint8_t*>(TWGlobalLock(Container));
  // A block under 2 bytes cannot hold the item type, but it was locked and must be unlocked before
  // leaving.
  if (!p || size < 2) {
    if (p) TWGlobalUnlock(Container);
    return false;
  }
  bool ok = false;
  TW_UINT16 type;
  std::memcpy(&type, p, 2);
  Value = TSaneValue();
  const bool words = Option.Type == svBool || Option.Type == svInt || Option.Type == svFixed;
  const bool text = Option.Type == svString;
  if (ConType == TWON_ONEVALUE) {
    int32_t w;
    if (words && ReadWord(p, size, 2, type, Option, w)) {
      Value.Words.push_back(w);
      ok = true;
    } else if (text && type >= TWTY_STR32 && type <= TWTY_STR255) {
      ok = ReadString(p, size, 2, Value.Text);
    }
  } else if (ConType == TWON_ENUMERATION && size >= TW_ENUMERATION_HEADER) {
    TW_UINT32 n, cur;
    std::memcpy(&n, p + 2, 4);
    std::memcpy(&cur, p + 6, 4);
    const size_t isz = TWItemSize(type);
    // The count is checked by division because multiplying a huge n could overflow. With 26 bytes
    // and 4-byte items, n may be at most (26 - 14) / 4 = 3, and cur < n then keeps the chosen item
    // inside the block.
    if (isz && cur < n && n <= (size - TW_ENUMERATION_HEADER) / isz) {
      const size_t off = TW_ENUMERATION_HEADER + static_cast<size_t>(cur) * isz;
      int32_t w;
      if (words && ReadWord(p, size, off, type, Option, w)) {
        Value.Words.push_back(w);
        ok = true;
      } else if (text && type >= TWTY_STR32 && type <= TWTY_STR255) {
        // The limit is the end of this item's slot, so a text without a zero does not run on into
        // the next item.
        ok = ReadString(p, std::min(size, off + isz), off, Value.Text);
      }
    }
  } else if (ConType == TWON_RANGE && size >= TW_RANGE_SIZE && words) {
    int32_t w;
    // CurrentValue lies at offset 18, after the 2-byte type and four 4-byte fields. The limits and
    // the step sent along are not looked at.
    if (ReadWord(p, size, 18, type, Option, w)) {
      Value.Words.push_back(w);
      ok = true;
    }
  }
  TWGlobalUnlock(Container);
  return ok;
}

// ---------------------------------------------------------------------------
// The manager


TTwainSaneManager::TTwainSaneManager(std::shared_ptr<TSaneInterface> Sane) : sane_(std::move(Sane)) {
  // A null interface or a failed Init leaves started_ false: DSM_Entry then refuses every call and
  // the destructor does not call Exit.
  started_ = sane_ && sane_->Init() == ssGood;
}

// Closes what the application left open. Exit must come last, because SANE handles cannot be used
// after it.
TTwainSaneManager::~TTwainSaneManager() {
  if (!sane_) return;
  for (auto& [id, s] : sources_)
    if (s->Handle) {
      // A scan may still be running in these cases, and SANE wants it cancelled before the handle
      // is closed.
      if (s->State > 5 || s->Page.Started) sane_->Cancel(s->Handle);
      sane_->Close(s->Handle);
    }
  sources_.clear();
  if (started_) sane_->Exit();
}

// Makes names that fit a 34-byte field and differ from one another, because MSG_OPENDS finds a
// source by its product name alone. Vendor and model are joined, with the SANE device name as
// fallback when both are empty.
std::vector<std::string> TTwainSaneManager::SourceNames(const std::vector<TSaneDeviceInfo>& Devices) {
  std::vector<std::string> names;
  for (const TSaneDeviceInfo& d : Devices) {
    std::string base = d.Vendor;
    if (!d.Model.empty()) base += (base.empty() ? "" : " ") + d.Model;
    if (base.empty()) base = d.Name;
    base = base.substr(0, 33);
    std::string name = base;
    // Twins are numbered from 2. The suffix is put on the base, not on the previous attempt, and
    // the base is shortened to make room: a 33-byte name keeps 29 bytes before " (2)".
    for (int k = 2; std::find(names.begin(), names.end(), name) != names.end(); ++k) {
      std::string suffix = " (" + std::to_string(k) + ")";
      name = base.substr(0, 33 - suffix.size()) + suffix;
    }
    names.push_back(name);
  }
  return names;
}

// Fills devices_ and identities_ in step, so one index serves both. False means SANE could not
// list; finding no device is true, but listed_ stays false and the next call asks again.
bool TTwainSaneManager::ListDevices() {
  // sane_get_devices can take seconds with network backends: a non-empty
  // answer is kept for the life of this load.
  if (listed_) return true;
  std::vector<TSaneDeviceInfo> devices;
  if (sane_->GetDevices(devices) != ssGood) return false;
  devices_ = devices;
  identities_.clear();
  std::vector<std::string> names = SourceNames(devices_);
  for (size_t i = 0; i < devices_.size(); ++i) {
    TW_IDENTITY id{};
    // Ids run from 1 in list order, so 0 is not given to a source. The Id is the key in sources_
    // and the lParam of the notifications.
    id.Id = static_cast<TW_UINT32>(i + 1);
    id.Version.MajorNum = 1;
    id.Version.Language = 0xFFFF;
    id.Version.Country = 1;
    CopyName(id.Version.Info, devices_[i].Name);  // the SANE device behind the source
    id.ProtocolMajor = 1;
    id.ProtocolMinor = 9;
    id.SupportedGroups = DG_CONTROL | DG_IMAGE;
    CopyName(id.Manufacturer, devices_[i].Vendor);
    CopyName(id.ProductFamily, devices_[i].Type);
    CopyName(id.ProductName, names[i]);
    identities_.push_back(id);
  }
  listed_ = !devices_.empty();
  return true;
}

// Records why a call failed, on the source if there is one and otherwise on the manager, and
// returns TWRC_FAILURE so that callers can return its result directly. The old Reason is dropped
// so that it is not read as the explanation of this failure.
TW_UINT16 TTwainSaneManager::Fail(Source* S, TW_UINT16 Condition) {
  if (S) {
    S->Condition = Condition;
    S->Reason.clear();
  } else
    managerCondition_ = Condition;
  return TWRC_FAILURE;
}

TW_UINT16 TTwainSaneManager::DSM_Entry(TW_IDENTITY* pOrigin, TW_IDENTITY* pDest, TW_UINT32 DG, TW_UINT16 DAT,
                                       TW_UINT16 MSG, void* pData) {
  // No condition is recorded here, and DAT_STATUS is refused as well.
  if (!started_) return TWRC_FAILURE;
  if (!pDest) return Manager(pOrigin, DAT, MSG, pData);
  // TWAIN's structures are packed: the id is copied out before the lookup
  // binds a reference to it.
  const TW_UINT32 destId = pDest->Id;
  auto it = sources_.find(destId);
  if (it == sources_.end()) {
    // DAT_STATUS of an unknown source reports the bad destination.
    if (DG == DG_CONTROL && DAT == DAT_STATUS && MSG == MSG_GET && pData) {
      static_cast<TW_STATUS*>(pData)->ConditionCode = TWCC_BADDEST;
      return TWRC_SUCCESS;
    }
    // With no source to hold it, the condition is kept on the manager.
    return Fail(nullptr, TWCC_BADDEST);
  }
  if (!open_) return Fail(it->second.get(), TWCC_SEQERROR);
  return SourceCall(*it->second, DG, DAT, MSG, pData);
}

TW_UINT16 TTwainSaneManager::Manager(TW_IDENTITY*, TW_UINT16 DAT, TW_UINT16 MSG, void* pData) {
  // Answered before the check of open_, so that a failed MSG_OPENDSM can still be explained.
  // Reading clears the code: a second call reports TWCC_SUCCESS.
  if (DAT == DAT_STATUS && MSG == MSG_GET) {
    if (!pData) return TWRC_FAILURE;
    auto* st = static_cast<TW_STATUS*>(pData);
    st->ConditionCode = managerCondition_;
    st->Reserved = 0;
    managerCondition_ = TWCC_SUCCESS;
    return TWRC_SUCCESS;
  }
  if (DAT == DAT_PARENT) {
    if (MSG == MSG_OPENDSM) {
      if (open_) return Fail(nullptr, TWCC_SEQERROR);
      open_ = true;
      // pData points to the window handle rather than being it. The window receives the
      // notifications of sources enabled without a parent of their own.
      parent_ = pData ? *static_cast<TW_HANDLE*>(pData) : nullptr;
      return TWRC_SUCCESS;
    }
    if (MSG == MSG_CLOSEDSM) {
      // Sources must be closed first, which ensures that an entry in sources_ implies an open
      // manager.
      if (!open_ || !sources_.empty()) return Fail(nullptr, TWCC_SEQERROR);
      open_ = false;
      return TWRC_SUCCESS;
    }
    return Fail(nullptr, TWCC_BADPROTOCOL);
  }
  if (DAT != DAT_IDENTITY) return Fail(nullptr, TWCC_BADPROTOCOL);
  if (!open_) return Fail(nullptr, TWCC_SEQERROR);
  auto* id = static_cast<TW_IDENTITY*>(pData);
  if (!id) return Fail(nullptr, TWCC_BADVALUE);
  switch (MSG) {
    case MSG_GETFIRST:
    case MSG_GETNEXT:
    case MSG_GETDEFAULT: {
      if (!ListDevices()) return Fail(nullptr, TWCC_BUMMER);
      // MSG_GETDEFAULT rewinds as well, so a MSG_GETNEXT after it returns the first source.
      if (MSG == MSG_GETFIRST || MSG == MSG_GETDEFAULT) nextIdentity_ = 0;
      // An empty list simply ends an enumeration, but it is a failure for a caller that wants the
      // default source. The cast gives both branches the same type.
      if (identities_.empty()) return MSG == MSG_GETDEFAULT ? Fail(nullptr, TWCC_NODS) : static_cast<TW_UINT16>(TWRC_ENDOFLIST);
      if (MSG == MSG_GETDEFAULT) {
        *id = identities_[0];
        return TWRC_SUCCESS;
      }
      if (nextIdentity_ >= identities_.size()) return TWRC_ENDOFLIST;
      *id = identities_[nextIdentity_++];
      return TWRC_SUCCESS;
    }
    case MSG_OPENDS: {
      if (!ListDevices()) return Fail(nullptr, TWCC_BUMMER);
      const std::string name = NameOf(id->ProductName);
      size_t index = identities_.size();
      if (name.empty()) {
        index = 0;  // the default source: the first
      } else {
        for (size_t i = 0; i < identities_.size(); ++i)
          if (NameOf(identities_[i].ProductName) == name) index = i;
      }
      // Covers an unknown name and also the default source of an empty list, where index 0 equals
      // the size.
      if (index >= identities_.size()) return Fail(nullptr, TWCC_NODS);
      const TW_UINT32 sid = identities_[index].Id;
      // Each device can be open once; a second open is refused before SANE is asked.
      if (sources_.count(sid)) return Fail(nullptr, TWCC_MAXCONNECTIONS);
      auto s = std::make_unique<Source>();
      s->Identity = identities_[index];
      // The name comes from devices_, because the copy in Version.Info is cut to 33 bytes.
      s->Device = devices_[index].Name;
      s->Window = parent_;
      int st = sane_->Open(s->Device, s->Handle);
      if (st != ssGood || !s->Handle) return Fail(nullptr, TWSaneCondition(st));
      // Capability numbers are indexes into the option list, so it is loaded before the source can
      // be called. The identity is then copied back to give the application the Id it must use as
      // destination.
      s->Reload(*sane_);
      *id = s->Identity;
      sources_[sid] = std::move(s);
      return TWRC_SUCCESS;
    }
    case MSG_CLOSEDS: {
      const TW_UINT32 closeId = id->Id;
      auto it = sources_.find(closeId);
      if (it == sources_.end()) return Fail(nullptr, TWCC_NODS);
      // An enabled source has to be disabled before it can be closed. The condition goes to the
      // source, which is still open and can be asked.
      if (it->second->State > 4) return Fail(it->second.get(), TWCC_SEQERROR);
      sane_->Close(it->second->Handle);
      sources_.erase(it);
      return TWRC_SUCCESS;
    }
    default:
      return Fail(nullptr, TWCC_BADPROTOCOL);
  }
}

TW_UINT16 TTwainSaneManager::SourceCall(Source& S, TW_UINT32 DG, TW_UINT16 DAT, TW_UINT16 MSG, void* pData) {
  if (DG == DG_CONTROL) {
    switch (DAT) {
      case DAT_STATUS: {
        if (MSG != MSG_GET || !pData) return Fail(&S, TWCC_BADPROTOCOL);
        auto* st = static_cast<TW_STATUS*>(pData);
        st->ConditionCode = S.Condition;
        st->Reserved = 0;
        // Only the code is cleared; Reason stays for DAT_STATUSUTF8.
        S.Condition = TWCC_SUCCESS;
        return TWRC_SUCCESS;
      }
      case DAT_STATUSUTF8: {
        // The reason of the last failure, kept until the next one.
        if (MSG != MSG_GET || !pData) return Fail(&S, TWCC_BADPROTOCOL);
        auto* st = static_cast<TW_STATUSUTF8*>(pData);
        st->Size = 0;
        st->UTF8string = nullptr;
        // Having no words for the failure is not an error: the call succeeds with size 0 and a
        // null handle.
        if (S.Reason.empty()) return TWRC_SUCCESS;
        TW_HANDLE h = TWGlobalAlloc(GHND, S.Reason.size() + 1);
        auto* text = static_cast<char*>(TWGlobalLock(h));
        if (!text) {
          TWGlobalFree(h);
          return Fail(&S, TWCC_LOWMEMORY);
        }
        std::memcpy(text, S.Reason.data(), S.Reason.size());
        TWGlobalUnlock(h);
        // The size counts the terminating zero, which the zero-filled block supplies: "Device
        // busy" gives 12.
        st->Size = static_cast<TW_UINT32>(S.Reason.size() + 1);
        st->UTF8string = h;
        return TWRC_SUCCESS;
      }
      case DAT_EVENT: {
        if (MSG != MSG_PROCESSEVENT || !pData) return Fail(&S, TWCC_BADPROTOCOL);
        auto* ev = static_cast<TW_EVENT*>(pData);
        ev->TWMessage = MSG_NULL;
        const auto* msg = static_cast<const TWMsg*>(ev->pEvent);
        // The Id in lParam keeps two enabled sources from taking each other's messages. The state
        // test makes a message left in the queue ineffective once the source is disabled.
        if (S.State < 5 || !msg || msg->message != WM_TWAIN_SOURCE ||
            msg->lParam != static_cast<intptr_t>(S.Identity.Id))
          return TWRC_NOTDSEVENT;
        ev->TWMessage = static_cast<TW_UINT16>(msg->wParam);
        return TWRC_DSEVENT;
      }
      case DAT_USERINTERFACE:
        return Enable(S, MSG, static_cast<TW_USERINTERFACE*>(pData));
      case DAT_CAPABILITY:
        return Capability(S, MSG, static_cast<TW_CAPABILITY*>(pData));
      case DAT_CUSTOMDSDATA:
        return CustomData(S, MSG, static_cast<TW_CUSTOMDSDATA*>(pData));
      case DAT_PENDINGXFERS:
        return EndTransfer(S, MSG, static_cast<TW_PENDINGXFERS*>(pData));
      case DAT_SETUPMEMXFER: {
        auto* m = static_cast<TW_SETUPMEMXFER*>(pData);
        if (MSG != MSG_GET || !m) return Fail(&S, TWCC_BADPROTOCOL);
        if (S.State < 6) return Fail(&S, TWCC_SEQERROR);
        // The row length is known only once the page has started, so asking for buffer sizes
        // already starts the scan.
        int st = StartPage(S);
        if (st != ssGood) return PageError(S, st);
        // Whole rows: at least one, preferably 64 KiB.
        const TW_UINT32 row = static_cast<TW_UINT32>(std::max<int32_t>(S.Page.First.BytesPerLine, 1) *
                                                     ((S.Page.First.Format >= sfRed) ? 3 : 1));
        m->MinBufSize = row;
        m->MaxBufSize = std::max<TW_UINT32>(row, 1u << 24);
        m->Preferred = std::max<TW_UINT32>(row, 65536);
        return TWRC_SUCCESS;
      }
      case DAT_SETUPFILEXFER:
        return SetupFile(S, MSG, static_cast<TW_SETUPFILEXFER*>(pData));
      default:
        return Fail(&S, TWCC_BADPROTOCOL);
    }
  }
  if (DG == DG_IMAGE) {
    switch (DAT) {
      case DAT_IMAGELAYOUT:
        return ImageLayout(S, MSG, static_cast<TW_IMAGELAYOUT*>(pData));
      case DAT_IMAGEINFO:
        if (MSG != MSG_GET) return Fail(&S, TWCC_BADPROTOCOL);
        return ImageInfo(S, static_cast<TW_IMAGEINFO*>(pData));
      case DAT_IMAGEMEMXFER:
        if (MSG != MSG_GET) return Fail(&S, TWCC_BADPROTOCOL);
        return MemoryStrip(S, static_cast<TW_IMAGEMEMXFER*>(pData));
      case DAT_IMAGENATIVEXFER:
        if (MSG != MSG_GET) return Fail(&S, TWCC_BADPROTOCOL);
        return NativeTransfer(S, static_cast<TW_HANDLE*>(pData));
      case DAT_IMAGEFILEXFER:
        if (MSG != MSG_GET) return Fail(&S, TWCC_BADPROTOCOL);
        return FileTransfer(S);
      default:
        break;
    }
  }
  return Fail(&S, TWCC_BADPROTOCOL);
}

// Switches a source on or off. The dialog, if wanted, runs inside this call, and its outcome
// reaches the application only as the posted message; the return value says just that enabling
// worked.
TW_UINT16 TTwainSaneManager::Enable(Source& S, TW_UINT16 MSG, TW_USERINTERFACE* UI) {
  if (MSG == MSG_DISABLEDS) {
    if (S.State != 5) return Fail(&S, TWCC_SEQERROR);
    S.State = 4;
    // Notifications not yet taken are void now.
    return TWRC_SUCCESS;
  }
  if (MSG != MSG_ENABLEDS && MSG != MSG_ENABLEDSUIONLY) return Fail(&S, TWCC_BADPROTOCOL);
  if (S.State != 4 || !UI) return Fail(&S, UI ? TWCC_SEQERROR : TWCC_BADVALUE);
  const bool settingsOnly = MSG == MSG_ENABLEDSUIONLY;
  // The window given here wins over the one from MSG_OPENDSM and also receives the notification.
  S.Window = UI->hParent ? UI->hParent : parent_;
  S.State = 5;
  TW_UINT16 notify = MSG_XFERREADY;
  if (UI->ShowUI || settingsOnly) {
    bool accepted = RunDialog(S, settingsOnly);
    notify = !accepted ? MSG_CLOSEDSREQ : (settingsOnly ? MSG_CLOSEDSOK : MSG_XFERREADY);
  }
  // Set before posting, so that the application finds the source ready to transfer when it handles
  // the message. After the other two messages the state stays 5, from which MSG_DISABLEDS is
  // accepted.
  if (notify == MSG_XFERREADY) S.State = 6;
  TWPostMessage(S.Window, WM_TWAIN_SOURCE, notify, static_cast<intptr_t>(S.Identity.Id));
  return TWRC_SUCCESS;
}

// Gathers the device's settings, shows them and writes the choices back. Returns false when the
// user declines, and nothing is written then.
bool TTwainSaneManager::RunDialog(Source& S, bool SettingsOnly) {
  TTwainSourceDialogProc proc;
  {
    std::lock_guard<std::mutex> g(g_dialogLock);
    proc = DialogProc();
  }
  // No dialog can be shown: a scan goes ahead as without one; settings that
  // nobody can edit are left as they are.
  if (!proc || !OnGuiThread()) return !SettingsOnly;
  TTwainSourceDialogData d;
  d.SourceName = NameOf(S.Identity.ProductName);
  d.SettingsOnly = SettingsOnly;
  // Index 0 is SANE's option count, so i > 0 rules out both that and a name not found. Options
  // that are missing, inactive or unreadable leave their fields as they were.
  auto value = [&](const char* name, TSaneValue& v) {
    int i = S.Find(name);
    return i > 0 && S.Options[i].Active() && sane_->GetValue(S.Handle, i, v) == ssGood;
  };
  auto toDouble = [&](int i, int32_t w) {
    return S.Options[i].Type == svFixed ? w / 65536.0 : static_cast<double>(w);
  };
  TSaneValue v;
  if (value("mode", v)) {
    d.Modes = S.Options[S.Find("mode")].Strings;
    d.Mode = v.Text;
  }
  if (value("depth", v) && v.Words.size() == 1) {
    d.Depths = S.Options[S.Find("depth")].Words;
    d.Depth = v.Words[0];
  }
  if (value("resolution", v) && v.Words.size() == 1) {
    int i = S.Find("resolution");
    const TSaneOption& o = S.Options[i];
    // A list has no limits of its own, so its smallest and largest entries serve. With neither
    // constraint the limits keep their initial values, and ResolutionMax decides below whether the
    // resolution is written back.
    if (o.Constraint == scRange) {
      d.ResolutionMin = toDouble(i, o.Min);
      d.ResolutionMax = toDouble(i, o.Max);
    } else if (!o.Words.empty()) {
      d.ResolutionMin = toDouble(i, *std::min_element(o.Words.begin(), o.Words.end()));
      d.ResolutionMax = toDouble(i, *std::max_element(o.Words.begin(), o.Words.end()));
    }
    d.Resolution = toDouble(i, v.Words[0]);
  }
  if (value("source", v)) {
    d.Sources = S.Options[S.Find("source")].Strings;
    d.Source = v.Text;
  }
  // Edges and fields are in the same order, horizontal at even k and vertical at odd k, which is
  // how k % 2 picks the maximum to fill. One unusable edge drops the whole area.
  const char* edges[4] = {"tl-x", "tl-y", "br-x", "br-y"};
  double* fields[4] = {&d.Left, &d.Top, &d.Right, &d.Bottom};
  d.HasArea = true;
  for (int k = 0; k < 4; ++k) {
    if (!value(edges[k], v) || v.Words.size() != 1) {
      d.HasArea = false;
      break;
    }
    int i = S.Find(edges[k]);
    *fields[k] = toDouble(i, v.Words[0]);
    if (S.Options[i].Constraint == scRange) (k % 2 ? d.AreaMaxY : d.AreaMaxX) = toDouble(i, S.Options[i].Max);
  }
  if (!proc(d)) return false;
  // The user's choices go to the device; a value it refuses keeps the old one.
  auto setText = [&](const char* name, const std::string& text) {
    int i = S.Find(name);
    if (i <= 0 || text.empty()) return;
    TSaneValue nv;
    nv.Text = text;
    int info = 0;
    sane_->SetValue(S.Handle, i, nv, info);
    // Setting one option can change the others' limits or switch them on or off, so the list is
    // read again and each setter looks its option up afresh.
    S.Reload(*sane_);
  };
  auto setNumber = [&](const char* name, double x) {
    int i = S.Find(name);
    if (i <= 0) return;
    TSaneValue nv;
    // Fixed options take 16.16 numbers: 215.9 becomes 14149222.4 and is rounded to 14149222.
    double w = S.Options[i].Type == svFixed ? x * 65536.0 : x;
    // Written as a negated comparison so that NaN is turned away along with numbers too large for
    // 32 bits.
    if (!(std::fabs(w) < 2147483647.0)) return;
    nv.Words.push_back(static_cast<int32_t>(std::lround(w)));
    int info = 0;
    sane_->SetValue(S.Handle, i, nv, info);
    S.Reload(*sane_);
  };
  // Mode goes first because it can decide which depths and resolutions the device offers.
  setText("mode", d.Mode);
  if (!d.Depths.empty()) setNumber("depth", d.Depth);
  if (d.ResolutionMax > 0) setNumber("resolution", d.Resolution);
  setText("source", d.Source);
  if (d.HasArea)
    for (int k = 0; k < 4; ++k) setNumber(edges[k], *fields[k]);
  return true;
}

TW_UINT16 TTwainSaneManager::Capability(Source& S, TW_UINT16 MSG, TW_CAPABILITY* Cap) {
  if (!Cap) return Fail(&S, TWCC_BADVALUE);
  // Every option of the device is reachable as CAP_CUSTOMBASE + its index.
  if (Cap->Cap < CAP_CUSTOMBASE) return StandardCapability(S, MSG, Cap);
  // Capability 0x8005 is option 5. Index 0, SANE's option count, is not offered as a setting.
  const size_t index = Cap->Cap - CAP_CUSTOMBASE;
  if (index == 0 || index >= S.Options.size()) return Fail(&S, TWCC_CAPUNSUPPORTED);
  const TSaneOption& o = S.Options[index];
  // A sequence error rather than an unsupported capability: the option exists and may become
  // active once another one is set.
  if (!o.Active()) return Fail(&S, TWCC_CAPSEQERROR);
  switch (MSG) {
    case MSG_GET:
    case MSG_GETCURRENT:
    case MSG_GETDEFAULT: {
      TSaneValue v;
      if (sane_->GetValue(S.Handle, static_cast<int>(index), v) != ssGood) return Fail(&S, TWCC_BUMMER);
      // Only MSG_GET shows the whole range or list. The other two drop the constraint on a copy,
      // which yields a single value; for MSG_GETDEFAULT that is also the current one.
      TSaneOption shown = o;
      if (MSG != MSG_GET) shown.Constraint = scNone;
      TW_UINT16 con = 0;
      TW_HANDLE h = TWSaneOptionContainer(shown, v, con);
      if (!h) return Fail(&S, TWCC_CAPUNSUPPORTED);
      Cap->ConType = con;
      Cap->hContainer = h;
      return TWRC_SUCCESS;
    }
    case MSG_SET: {
      if (!o.Settable()) return Fail(&S, TWCC_CAPBADOPERATION);
      TSaneValue v;
      if (!TWSaneValueFromContainer(o, Cap->ConType, Cap->hContainer, v)) return Fail(&S, TWCC_BADVALUE);
      int info = 0;
      int st = sane_->SetValue(S.Handle, static_cast<int>(index), v, info);
      if (st != ssGood) return Fail(&S, st == ssInval ? static_cast<TW_UINT16>(TWCC_BADVALUE) : TWSaneCondition(st));
      // o refers into S.Options and must not be used after this reload.
      S.Reload(*sane_);
      // The device took a nearby value instead of the one asked for; TWRC_CHECKSTATUS tells the
      // application to read it back.
      return (info & kSaneInfoInexact) ? TWRC_CHECKSTATUS : TWRC_SUCCESS;
    }
    default:
      return Fail(&S, TWCC_CAPBADOPERATION);
  }
}

TW_UINT16 TTwainSaneManager::CustomData(Source& S, TW_UINT16 MSG, TW_CUSTOMDSDATA* Data) {
  if (!Data) return Fail(&S, TWCC_BADVALUE);
  if (MSG == MSG_GET) {
    // The settable option values by name, one "name=value" line each.
    std::string text;
    for (size_t i = 1; i < S.Options.size(); ++i) {
      const TSaneOption& o = S.Options[i];
      // The comparison relies on the types that carry a value coming before the others in the
      // enum.
      if (o.Name.empty() || !o.Active() || !o.Settable() || o.Type > svString) continue;
      TSaneValue v;
      if (sane_->GetValue(S.Handle, static_cast<int>(i), v) != ssGood) continue;
      std::string value;
      if (o.Type == svString) {
        // A line break in the value would split the entry when it is read back.
        if (v.Text.find('\n') != std::string::npos) continue;
        value = v.Text;
      } else {
        // Words are saved raw, so a fixed resolution of 300 is written as resolution=19660800 and
        // reads back without rounding. Several words are joined by commas.
        for (size_t k = 0; k < v.Words.size(); ++k) value += (k ? "," : "") + std::to_string(v.Words[k]);
      }
      text += o.Name + "=" + value + "\n";
    }
    TW_HANDLE h = TWGlobalAlloc(GHND, text.size());
    void* p = TWGlobalLock(h);
    if (!p) {
      TWGlobalFree(h);
      return Fail(&S, TWCC_LOWMEMORY);
    }
    std::memcpy(p, text.data(), text.size());
    TWGlobalUnlock(h);
    Data->InfoLength = static_cast<TW_UINT32>(text.size());
    Data->hData = h;
    return TWRC_SUCCESS;
  }
  if (MSG != MSG_SET) return Fail(&S, TWCC_BADPROTOCOL);
  // The smaller of the declared length and the block's real size, so an overstated InfoLength does
  // not read past the end.
  const size_t size = std::min<size_t>(Data->InfoLength, TWGlobalSize(Data->hData));
  const auto* p = static_cast<const char*>(TWGlobalLock(Data->hData));
  if (!p) return Fail(&S, TWCC_BADVALUE);
  std::string text(p, size);
  TWGlobalUnlock(Data->hData);
  // Options are set in the order saved (mode before depth and resolution, as
  // the device listed them); a name the device lacks or a value it refuses
  // is skipped.
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    // A last line without a line break still counts.
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(pos, end - pos);
    pos = end + 1;
    // The first equals sign splits the line, so a text value may contain others.
    size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    int i = S.Find(line.substr(0, eq));
    if (i <= 0) continue;
    const TSaneOption& o = S.Options[i];
    if (!o.Active() || !o.Settable()) continue;
    TSaneValue v;
    std::string value = line.substr(eq + 1);
    if (o.Type == svString) {
      v.Text = value;
    } else if (o.Type <= svFixed) {
      bool good = true;
      size_t q = 0;
      // For "0,128" q goes 0, 2, 6 and the loop ends past the size 5. Because q may equal the
      // size, an empty value or a trailing comma gives an empty piece, which stoll rejects.
      while (good && q <= value.size() && v.Words.size() < 65536) {
        size_t comma = value.find(',', q);
        if (comma == std::string::npos) comma = value.size();
        try {
          size_t used = 0;
          long long w = std::stoll(value.substr(q, comma - q), &used);
          // The whole piece must be a number, so "12x" is refused, as is one that does not fit 32
          // bits.
          good = used == comma - q && w >= INT32_MIN && w <= INT32_MAX;
          if (good) v.Words.push_back(static_cast<int32_t>(w));
        } catch (...) {
          good = false;
        }
        q = comma + 1;
      }
      // One bad number drops the whole line; a shortened list is not sent to the device.
      if (!good) continue;
    } else {
      continue;
    }
    int info = 0;
    if (sane_->SetValue(S.Handle, i, v, info) == ssGood) S.Reload(*sane_);
  }
  return TWRC_SUCCESS;
}

// Gives the capability number that Capability turns back into the option: index 5 becomes 0x8005.
// 0 means no such source or option. Indexes from 0x8000 on are refused because the sum would not
// fit 16 bits.
TW_UINT16 TTwainSaneManager::OptionCapability(TW_UINT32 SourceId, const std::string& Name) const {
  auto it = sources_.find(SourceId);
  if (it == sources_.end()) return 0;
  int i = it->second->Find(Name);
  return i > 0 && i < 0x8000 ? static_cast<TW_UINT16>(CAP_CUSTOMBASE + i) : 0;
}

// The caller owns the result. A manager whose SANE did not start is deleted at once, so a non-null
// result is ready for MSG_OPENDSM.
TTwainLibrary* TWCreateSaneSourceManager() {
  auto* m = new TTwainSaneManager(CreateLibSaneInterface());
  if (!m->Started()) {
    delete m;
    return nullptr;
  }
  return m;
}
