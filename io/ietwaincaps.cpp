// TWAIN capability containers: reading and writing TW_ONEVALUE,
// TW_ENUMERATION, TW_ARRAY and TW_RANGE to and from the capability lists,
// the image layout and the source's custom data. Containers a source returns
// are outside input: every count and index is checked against the block.
#include <cmath>
#include <cstring>

#include "core/ietextcode.h"
#include "io/ietwain.h"

namespace {
// Moves capability values between the lists and numbers used by the program and the packed memory
// blocks that a TWAIN source exchanges. A read goes through GetCapability, which hands over a
// container; WithCapability locks it, gives the bytes to one of the IETW_Parse functions and
// releases it. A write first asks the source whether it answers the capability, then SendContainer
// builds a block, sends it with MSG_SET and frees it. The parsers work on a plain pointer and size
// and need no session. The image layout travels as a plain structure, and the custom data goes
// between a global block and the SourceSettings stream.
std::string CapHex4(unsigned v) {
  static const char* digits = "0123456789ABCDEF";
  std::string s(4, '0');
  for (int i = 3; i >= 0; --i, v >>= 4) s[static_cast<size_t>(i)] = digits[v & 15];
  return s;
}

// Copies the bytes instead of casting the pointer, because container fields follow a 2-byte type
// and so may sit at addresses that are not aligned for their size. The value keeps the machine's
// own byte order.
uint16_t NativeU16(const uint8_t* p) {
  uint16_t v;
  std::memcpy(&v, p, 2);
  return v;
}
uint32_t NativeU32(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

// Reinterprets the four bytes as Whole and Frac; the word is not a scaled integer. Fix32Word is
// the reverse.
double Fix32Item(uint32_t item) {
  TW_FIX32 f;
  std::memcpy(&f, &item, 4);
  return IEFix32ToDouble(f);
}

// The item list of an enumeration or array: count checked against the block.
bool ItemList(TW_UINT16 ConType, const uint8_t* Data, size_t Size, size_t ItemSize, uint32_t& Count,
              uint32_t& Current, const uint8_t*& Items) {
  // The two containers differ in their header: an enumeration also carries a current and a default
  // index before its items, an array only the type and the count.
  const size_t header = ConType == TWON_ENUMERATION ? TW_ENUMERATION_HEADER : TW_ARRAY_HEADER;
  // Has to come before the subtraction below, since Size - header would wrap to a huge number for
  // a short block.
  if (Size < header) return false;
  Count = NativeU32(Data + 2);
  // An array has no current index, so 0 is reported, and callers use it only for enumerations.
  Current = ConType == TWON_ENUMERATION ? NativeU32(Data + 6) : 0;
  // Divides the room instead of multiplying the count, so a huge count cannot overflow. With a
  // 14-byte header, a 20-byte block and 4-byte items, (20 - 14) / 4 gives 1, and a count of 2 is
  // refused.
  if (Count > (Size - header) / ItemSize) return false;
  // An empty enumeration passes whatever its index says, so callers must check the count before
  // they use Current to reach an item.
  if (ConType == TWON_ENUMERATION && Count > 0 && Current >= Count) return false;
  Items = Data + header;
  return true;
}

// Latin-1 text becomes UTF-8; text that already is valid UTF-8 stays.
std::string ToUtf8(const std::string& s) {
  size_t i = 0;
  bool valid = true;
  while (i < s.size() && valid) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    // Takes the sequence length from the lead byte's top bits: 110 means 2 bytes, 1110 means 3,
    // 11110 means 4. A 0 marks a byte that cannot start a sequence, such as a stray continuation
    // byte.
    size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    // A sequence cut off by the end of the text counts as invalid. A final byte 0xE9 announces 3
    // bytes with only one left, so the whole text is then taken as Latin-1.
    if (n == 0 || i + n > s.size()) valid = false;
    for (size_t k = 1; valid && k < n; ++k) valid = (static_cast<unsigned char>(s[i + k]) & 0xC0) == 0x80;
    i += n;
  }
  if (valid) return s;
  return IELatin1ToUtf8(s.data(), s.size());
}

// Runs MSG_GET and hands the locked container to `read`; the container is freed.
template <typename Read>
bool WithCapability(TIETWSession& S, TW_UINT16 CapId, Read read) {
  TW_CAPABILITY cap{};
  // No release is needed on this path, because GetCapability has already freed the container when
  // it fails.
  if (!GetCapability(S, cap, CapId)) return false;
  const size_t size = TWGlobalSize(cap.hContainer);
  const auto* p = static_cast<const uint8_t*>(TWGlobalLock(cap.hContainer));
  // A block that cannot be locked gives false without calling `read`. The pointer is good only
  // during the call, so `read` must copy out what it wants to keep.
  bool ok = p && read(cap.ConType, p, size);
  if (p) TWGlobalUnlock(cap.hContainer);
  TWGlobalFree(cap.hContainer);
  return ok;
}

// A new container of `size` bytes filled by `fill`, sent with MSG_SET.
template <typename Fill>
bool SendContainer(TIETWSession& S, TW_UINT16 CapId, TW_UINT16 ConType, size_t size, Fill fill) {
  // GHND asks for zeroed memory, so bytes that `fill` leaves alone, such as the upper half of a
  // 2-byte item's field, go out as zero.
  TW_HANDLE h = TWGlobalAlloc(GHND, size);
  auto* p = static_cast<uint8_t*>(TWGlobalLock(h));
  if (!p) {
    TWGlobalFree(h);
    return false;
  }
  fill(p);
  TWGlobalUnlock(h);
  TW_CAPABILITY cap{};
  cap.Cap = CapId;
  cap.ConType = ConType;
  cap.hContainer = h;
  bool ok = IETW_DS(S, DG_CONTROL, DAT_CAPABILITY, MSG_SET, &cap);
  // The block still belongs to this side after MSG_SET, so it is freed whether the source took the
  // value or not.
  TWGlobalFree(h);
  return ok;
}

// A setter asks first: a capability the source does not answer is never set.
bool Answers(TIETWSession& S, TW_UINT16 CapId) {
  TW_CAPABILITY cap{};
  if (!GetCapability(S, cap, CapId)) return false;
  // Only the fact of an answer matters here; the container that came with it is owned by this
  // function and must be released.
  TWGlobalFree(cap.hContainer);
  return true;
}

// Writes the type at offset 0 and the item at offset 2, the places where IETW_ParseOneValue reads
// them.
bool SendOneValue(TIETWSession& S, TW_UINT16 CapId, TW_UINT16 ItemType, TW_UINT32 Item) {
  return SendContainer(S, CapId, TWON_ONEVALUE, TW_ONEVALUE_SIZE, [&](uint8_t* p) {
    std::memcpy(p, &ItemType, 2);
    // A 2-byte item is stored as 16 bits at the start of the field, so a reader of that type finds
    // it there in either byte order.
    if (TWItemSize(ItemType) == 2) {
      uint16_t v = static_cast<uint16_t>(Item);
      std::memcpy(p + 2, &v, 2);
    } else {
      std::memcpy(p + 2, &Item, 4);
    }
  });
}

// Copies the bits of the structure, not its value. On a little-endian machine 1.5, which is Whole
// 1 and Frac 0x8000, becomes 0x80000001.
TW_UINT32 Fix32Word(const TW_FIX32& f) {
  TW_UINT32 w;
  std::memcpy(&w, &f, 4);
  return w;
}

void Outcome(const char* name, bool ok) { IETWainLog(std::string("  ") + name + (ok ? " : ok" : " : FAILED!")); }
}  // namespace

// ---------------------------------------------------------------------------
// FIX32

bool IEDoubleToFix32(double x, TW_FIX32& f) {
  // Converts to 16.16 fixed point, rounding to the nearest 1/65536 with halves away from zero.
  // When it returns false, f is left untouched.
  if (std::isnan(x)) return false;
  // The half is added away from zero because trunc cuts towards zero. For 1.5 this gives 98304.5
  // and then 98304, which is 0x18000: Whole 1, Frac 0x8000.
  const double scaled = x >= 0 ? x * 65536.0 + 0.5 : x * 65536.0 - 0.5;
  const double v = std::trunc(scaled);
  // The range is checked while the value is still a double, because casting one that does not fit
  // to int32_t is undefined. 32768.0 scales to 2147483648 and is refused, as are infinities.
  if (!(v >= -2147483648.0 && v <= 2147483647.0)) return false;
  const int32_t i = static_cast<int32_t>(v);
  // Splitting the two's complement bits rounds Whole down for negative numbers. -1.5 is
  // 0xFFFE8000, so Whole is -2 and Frac is 0x8000, and -2 + 0.5 gives -1.5 again.
  f.Whole = static_cast<TW_INT16>(static_cast<uint32_t>(i) >> 16);
  f.Frac = static_cast<TW_UINT16>(static_cast<uint32_t>(i) & 0xFFFF);
  return true;
}

// Frac is unsigned and is added for negative values too, which matches the split made by
// IEDoubleToFix32.
double IEFix32ToDouble(const TW_FIX32& f) { return f.Whole + f.Frac / 65536.0; }

// ---------------------------------------------------------------------------
// Parsers

bool IETW_ParseFix32List(TIEDoubleList& List, TW_UINT16 Cap, TW_UINT16 ConType, const uint8_t* Data, size_t Size) {
  // Cleared before any check, so a container that is refused leaves an emptied list and not the
  // previous values.
  List.Clear();
  if (!Data || Size < 2 || NativeU16(Data) != TWTY_FIX32) return false;
  switch (ConType) {
    case TWON_ARRAY:
    case TWON_ENUMERATION: {
      uint32_t count, current;
      const uint8_t* items;
      if (!ItemList(ConType, Data, Size, 4, count, current, items)) return false;
      // Without items there is nothing for the current index to point at, and the read at items +
      // 4 * current below would leave the block. The UINT16 parser accepts this case instead.
      if (ConType == TWON_ENUMERATION && count == 0) return false;
      for (uint32_t i = 0; i < count; ++i) List.Add(Fix32Item(NativeU32(items + 4 * i)));
      // The container holds an index, while the list keeps the value itself, so the index is
      // resolved here.
      if (ConType == TWON_ENUMERATION) List.SetCurrentValue(Fix32Item(NativeU32(items + 4 * current)));
      return true;
    }
    case TWON_ONEVALUE: {
      if (Size < TW_ONEVALUE_SIZE) return false;
      double v = Fix32Item(NativeU32(Data + 2));
      // A negative resolution is replaced by 300 before it enters the list; other capabilities
      // keep their negative values.
      if ((Cap == ICAP_XRESOLUTION || Cap == ICAP_YRESOLUTION) && v < 0) v = 300;
      List.Add(v);
      List.SetCurrentValue(v);
      return true;
    }
    case TWON_RANGE: {
      if (Size < TW_RANGE_SIZE) return false;
      // The fields lie at fixed offsets: minimum 2, maximum 6, step 10, default 14, current 18.
      // The default is passed over, and no single items are added for a range.
      List.SetRangeMin(Fix32Item(NativeU32(Data + 2)));
      List.SetRangeMax(Fix32Item(NativeU32(Data + 6)));
      List.SetRangeStep(Fix32Item(NativeU32(Data + 10)));
      List.SetCurrentValue(Fix32Item(NativeU32(Data + 18)));
      return true;
    }
    default:
      return false;
  }
}

// Follows the same steps as IETW_ParseFix32List with 2-byte items, and likewise empties the list
// before it checks the block.
bool IETW_ParseUINT16List(TIEIntegerList& List, TW_UINT16 ConType, const uint8_t* Data, size_t Size) {
  List.Clear();
  if (!Data || Size < 2 || NativeU16(Data) != TWTY_UINT16) return false;
  switch (ConType) {
    case TWON_ARRAY:
    case TWON_ENUMERATION: {
      uint32_t count, current;
      const uint8_t* items;
      if (!ItemList(ConType, Data, Size, 2, count, current, items)) return false;
      for (uint32_t i = 0; i < count; ++i) List.Add(NativeU16(items + 2 * i));
      // An empty enumeration succeeds with no current value.
      if (ConType == TWON_ENUMERATION && count > 0) List.SetCurrentValue(NativeU16(items + 2 * current));
      return true;
    }
    case TWON_ONEVALUE: {
      // Type and item together take 4 bytes, so a block that stops right after the 16-bit item is
      // accepted.
      if (Size < 4) return false;
      List.Add(NativeU16(Data + 2));
      List.SetCurrentValue(NativeU16(Data + 2));
      return true;
    }
    case TWON_RANGE: {
      // UINT16 items of a range sit in 32-bit fields.
      if (Size < TW_RANGE_SIZE) return false;
      // Only the low 16 bits belong to the value; the mask drops whatever the source left above
      // them. 0xABCD0002 is read as 2.
      List.SetRangeMin(static_cast<int32_t>(NativeU32(Data + 2) & 0xFFFF));
      List.SetRangeMax(static_cast<int32_t>(NativeU32(Data + 6) & 0xFFFF));
      List.SetRangeStep(static_cast<int32_t>(NativeU32(Data + 10) & 0xFFFF));
      List.SetCurrentValue(static_cast<int32_t>(NativeU32(Data + 18) & 0xFFFF));
      return true;
    }
    default:
      return false;
  }
}

// Demands exactly the type asked for and converts nothing: a source that answers with another type
// of the same width is refused. Item is written only on success.
bool IETW_ParseOneValue(TW_UINT16 ItemType, TW_UINT16 ConType, const uint8_t* Data, size_t Size, TW_UINT32& Item) {
  if (ConType != TWON_ONEVALUE || !Data || Size < 2 || NativeU16(Data) != ItemType) return false;
  const size_t n = TWItemSize(ItemType);
  // Item holds at most 4 bytes, and strings and other widths have no meaning in it, so they are
  // turned away before the size check.
  if (n != 2 && n != 4) return false;
  if (Size < 2 + n) return false;
  // A 2-byte value is widened with zeros. A signed 32-bit one keeps its bits and gets its sign
  // back from the caller's cast, as in GetOneINT32.
  Item = n == 2 ? NativeU16(Data + 2) : NativeU32(Data + 2);
  return true;
}

bool IETW_ParseOneFix32(TW_UINT16 ConType, const uint8_t* Data, size_t Size, double& Value) {
  TW_UINT32 item;
  if (!IETW_ParseOneValue(TWTY_FIX32, ConType, Data, Size, item)) return false;
  Value = Fix32Item(item);
  return true;
}

bool IETW_ParseString(TW_UINT16 ConType, const uint8_t* Data, size_t Size, std::string& Text) {
  if (ConType != TWON_ONEVALUE || !Data || Size < 2) return false;
  const uint16_t type = NativeU16(Data);
  // The string types are consecutive numbers from TWTY_STR32 to TWTY_STR255, so one range test
  // covers them.
  if (type < TWTY_STR32 || type > TWTY_STR255) return false;
  // The text ends at its zero, at the block's end or after 255 bytes.
  const size_t max = std::min<size_t>(Size - 2, 255);
  const char* p = reinterpret_cast<const char*>(Data + 2);
  // strnlen stops at max, so a text without a terminating zero does not lead the read past the
  // block.
  Text = ToUtf8(std::string(p, strnlen(p, max)));
  return true;
}

bool IETW_ParseImageLayout(const uint8_t* Data, size_t Size, double Frame[4]) {
  if (!Data || Size < sizeof(TW_IMAGELAYOUT)) return false;
  TW_IMAGELAYOUT layout;
  // The copy gives an aligned structure whatever address Data has. Bytes beyond the structure are
  // ignored.
  std::memcpy(&layout, Data, sizeof layout);
  Frame[0] = IEFix32ToDouble(layout.Frame.Left);
  Frame[1] = IEFix32ToDouble(layout.Frame.Top);
  Frame[2] = IEFix32ToDouble(layout.Frame.Right);
  Frame[3] = IEFix32ToDouble(layout.Frame.Bottom);
  return true;
}

// ---------------------------------------------------------------------------
// Getters

bool GetCapability(TIETWSession& S, TW_CAPABILITY& Cap, TW_UINT16 CapId) {
  IETWainLog("GetCapability : $" + CapHex4(CapId));
  Cap.Cap = CapId;
  // Leaves the choice of container to the source, which puts its own type into ConType; the
  // parsers therefore branch on it.
  Cap.ConType = TWON_DONTCARE16;
  Cap.hContainer = nullptr;
  bool ok = IETW_DS(S, DG_CONTROL, DAT_CAPABILITY, MSG_GET, &Cap);
  // Stores the result of the release in the handle, so that a failed call does not leave the
  // caller holding the freed one.
  if (!ok) Cap.hContainer = TWGlobalFree(Cap.hContainer);
  IETWainLog(ok ? "  GetCapability : Ok" : "  GetCapability : FAILED!");
  return ok;
}

// When the source does not answer, the parser never runs and List keeps its old content. A caller
// that wants it empty has to clear it, as IETW_GetCapabilities does.
bool GetFix32asDouble(TIETWSession& S, TIEDoubleList& List, TW_UINT16 Cap) {
  // Tells a source that gave no readable container from one whose container was refused; only the
  // second gets an outcome line here, since GetCapability logs its own result.
  bool asked = false;
  bool ok = WithCapability(S, Cap, [&](TW_UINT16 con, const uint8_t* p, size_t size) {
    asked = true;
    IETWainLog("GetFix32asDouble");
    return IETW_ParseFix32List(List, Cap, con, p, size);
  });
  if (asked) Outcome("GetFix32asDouble", ok);
  return ok;
}

// Takes a single value only, so an enumeration or range gives false. Value then keeps what it
// held, and the caller supplies the fallback.
bool GetOnFIX32asDouble(TIETWSession& S, TW_UINT16 Cap, double& Value) {
  bool asked = false;
  bool ok = WithCapability(S, Cap, [&](TW_UINT16 con, const uint8_t* p, size_t size) {
    asked = true;
    IETWainLog("GetOnFIX32asDouble");
    return IETW_ParseOneFix32(con, p, size, Value);
  });
  if (asked) Outcome("GetOneFIX32asDouble", ok);
  return ok;
}

// As with GetFix32asDouble, the list is emptied only once a container has arrived.
bool GetUINT16asInteger(TIETWSession& S, TIEIntegerList& List, TW_UINT16 Cap) {
  bool asked = false;
  bool ok = WithCapability(S, Cap, [&](TW_UINT16 con, const uint8_t* p, size_t size) {
    asked = true;
    IETWainLog("GetUINT16asInteger");
    return IETW_ParseUINT16List(List, con, p, size);
  });
  if (asked) Outcome("GetUINT16asInteger", ok);
  return ok;
}

bool GetOneBOOL(TIETWSession& S, TW_UINT16 Cap, bool& Value) {
  return WithCapability(S, Cap, [&](TW_UINT16 con, const uint8_t* p, size_t size) {
    TW_UINT32 item;
    if (!IETW_ParseOneValue(TWTY_BOOL, con, p, size, item)) return false;
    // Any nonzero item counts as true, not just 1.
    Value = item != 0;
    return true;
  });
}

bool GetOneUINT16(TIETWSession& S, TW_UINT16 Cap, uint16_t& Value) {
  return WithCapability(S, Cap, [&](TW_UINT16 con, const uint8_t* p, size_t size) {
    TW_UINT32 item;
    if (!IETW_ParseOneValue(TWTY_UINT16, con, p, size, item)) return false;
    Value = static_cast<uint16_t>(item);
    return true;
  });
}

bool GetOneINT32(TIETWSession& S, TW_UINT16 Cap, int32_t& Value) {
  return WithCapability(S, Cap, [&](TW_UINT16 con, const uint8_t* p, size_t size) {
    TW_UINT32 item;
    if (!IETW_ParseOneValue(TWTY_INT32, con, p, size, item)) return false;
    // Brings the sign back from the raw bits: 0xFFFFFFFE becomes -2.
    Value = static_cast<int32_t>(item);
    return true;
  });
}

bool GetOneString(TIETWSession& S, TW_UINT16 Cap, std::string& Value) {
  return WithCapability(S, Cap, [&](TW_UINT16 con, const uint8_t* p, size_t size) {
    return IETW_ParseString(con, p, size, Value);
  });
}

// ---------------------------------------------------------------------------
// Setters

bool SetOnBoolCapability(TIETWSession& S, bool Value, TW_UINT16 Cap) {
  // A false result covers both cases: the source does not answer the capability, or it refused the
  // value.
  if (!Answers(S, Cap)) return false;
  IETWainLog("SetOnBoolCapability");
  bool ok = SendOneValue(S, Cap, TWTY_BOOL, Value ? 1 : 0);
  IETWainLog(ok ? "  SetOnBoolCapability : Ok" : "  SetOnBoolCapability : FAILED!");
  return ok;
}

bool SetOneUINT16Capability(TIETWSession& S, uint16_t Value, TW_UINT16 Cap) {
  if (!Answers(S, Cap)) return false;
  IETWainLog("SetOneUINT16Capability");
  bool ok = SendOneValue(S, Cap, TWTY_UINT16, Value);
  Outcome("SetOneUINT16Capability", ok);
  return ok;
}

bool SetOneINT32Capability(TIETWSession& S, int32_t Value, TW_UINT16 Cap) {
  if (!Answers(S, Cap)) return false;
  IETWainLog("SetOneINT32Capability");
  // The cast keeps the bit pattern, so -1 travels as 0xFFFFFFFF.
  return SendOneValue(S, Cap, TWTY_INT32, static_cast<TW_UINT32>(Value));
}

bool SetOneDoubleAsFIX32Capability(TIETWSession& S, TW_UINT16 Cap, double Value) {
  // A value 16.16 cannot hold is not sent.
  TW_FIX32 f;
  // Converted before Answers, so a value that does not fit causes no traffic with the source.
  if (!IEDoubleToFix32(Value, f)) return false;
  if (!Answers(S, Cap)) return false;
  IETWainLog("SetOneDoubleAsFIX32Capability");
  bool ok = SendOneValue(S, Cap, TWTY_FIX32, Fix32Word(f));
  Outcome("SetOneDoubleAsFIX32Capability", ok);
  return ok;
}

// The list's flags decide what goes out: ielItems an enumeration, ielCurrent a single value after
// it. With neither flag nothing is set, and the result is true as long as the source answers.
bool SetIntegerAsUINT16Capability(TIETWSession& S, TIEIntegerList& List, TW_UINT16 Cap) {
  if (!Answers(S, Cap)) return false;
  IETWainLog("SetIntegerAsUINT16Capability");
  bool ok = true;
  const int32_t flags = List.Flags();
  if (flags & ielItems) {
    const uint32_t n = static_cast<uint32_t>(List.Count());
    const uint32_t current = static_cast<uint32_t>(List.IndexOf(List.CurrentValue()));  // -1 when absent
    ok = SendContainer(S, Cap, TWON_ENUMERATION, TW_ENUMERATION_HEADER + 2 * static_cast<size_t>(n),
                       [&](uint8_t* p) {
                         const TW_UINT16 type = TWTY_UINT16;
                         const uint32_t def = 0;
                         std::memcpy(p, &type, 2);
                         std::memcpy(p + 2, &n, 4);
                         std::memcpy(p + 6, &current, 4);
                         std::memcpy(p + 10, &def, 4);
                         for (uint32_t i = 0; i < n; ++i) {
                           // Items are kept as 32-bit integers in the list and are cut to their
                           // low 16 bits here.
                           uint16_t v = static_cast<uint16_t>(List.GetItem(static_cast<int32_t>(i)));
                           std::memcpy(p + TW_ENUMERATION_HEADER + 2 * i, &v, 2);
                         }
                       });
  }
  // Sent after the enumeration, so the single value has the last word on what is current. Its
  // result is the one returned when both are sent.
  if (flags & ielCurrent) ok = SendOneValue(S, Cap, TWTY_UINT16, static_cast<uint16_t>(List.CurrentValue()));
  Outcome("SetIntegerAsUINT16Capability", ok);
  return ok;
}

// Works in two passes: all needed conversions, then the sending in the order enumeration, single
// value, range. The result is that of the last container sent.
bool SetDoubleAsFIX32Capability(TIETWSession& S, TIEDoubleList& List, TW_UINT16 Cap) {
  const int32_t flags = List.Flags();
  // Every value is converted first: one that 16.16 cannot hold sends nothing.
  std::vector<TW_FIX32> items(static_cast<size_t>(List.Count()));
  TW_FIX32 current{}, rmin{}, rmax{}, rstep{};
  bool convertible = true;
  if (flags & ielItems)
    for (int32_t i = 0; i < List.Count(); ++i) convertible &= IEDoubleToFix32(List.GetItem(i), items[size_t(i)]);
  if (flags & (ielItems | ielCurrent | ielRange)) {
    // The current value is converted only where it is sent as a number. An enumeration refers to
    // it by index, so items alone do not need it to fit.
    if (flags & (ielCurrent | ielRange)) convertible &= IEDoubleToFix32(List.CurrentValue(), current);
  }
  if (flags & ielRange)
    convertible &= IEDoubleToFix32(List.RangeMin(), rmin) && IEDoubleToFix32(List.RangeMax(), rmax) &&
                   IEDoubleToFix32(List.RangeStep(), rstep);
  // Leaves before the first message, so the source never receives part of a set whose other values
  // do not fit.
  if (!convertible) return false;
  if (!Answers(S, Cap)) return false;
  IETWainLog("SetDoubleAsFIX32Capability");
  bool ok = true;
  if (flags & ielItems) {
    const uint32_t n = static_cast<uint32_t>(List.Count());
    const uint32_t index = static_cast<uint32_t>(List.IndexOf(List.CurrentValue()));
    ok = SendContainer(S, Cap, TWON_ENUMERATION, TW_ENUMERATION_HEADER + 4 * static_cast<size_t>(n),
                       [&](uint8_t* p) {
                         const TW_UINT16 type = TWTY_FIX32;
                         const uint32_t def = 0;
                         std::memcpy(p, &type, 2);
                         std::memcpy(p + 2, &n, 4);
                         std::memcpy(p + 6, &index, 4);
                         std::memcpy(p + 10, &def, 4);
                         for (uint32_t i = 0; i < n; ++i)
                           std::memcpy(p + TW_ENUMERATION_HEADER + 4 * i, &items[i], 4);
                       });
  }
  if (flags & ielCurrent) ok = SendOneValue(S, Cap, TWTY_FIX32, Fix32Word(current));
  if (flags & ielRange) {
    ok = SendContainer(S, Cap, TWON_RANGE, TW_RANGE_SIZE, [&](uint8_t* p) {
      TW_RANGE r{};
      r.ItemType = TWTY_FIX32;
      r.MinValue = Fix32Word(rmin);
      r.MaxValue = Fix32Word(rmax);
      r.StepSize = Fix32Word(rstep);
      r.DefaultValue = 0;
      r.CurrentValue = Fix32Word(current);
      // Copies the structure in one piece, which relies on TW_RANGE having no gap after its 2-byte
      // type, the layout that the range offsets in the parsers expect.
      std::memcpy(p, &r, TW_RANGE_SIZE);
    });
  }
  Outcome("SetDoubleAsFIX32Capability", ok);
  return ok;
}

// ---------------------------------------------------------------------------
// Image layout and custom data

bool GetAcquireFrame(TIETWSession& S, double Frame[4]) {
  IETWainLog("GetAcquireFrame");
  // The source fills this structure directly; unlike a capability there is no handle to lock or
  // free.
  TW_IMAGELAYOUT layout{};
  bool ok = IETW_DS(S, DG_IMAGE, DAT_IMAGELAYOUT, MSG_GET, &layout) &&
            IETW_ParseImageLayout(reinterpret_cast<const uint8_t*>(&layout), sizeof layout, Frame);
  IETWainLog(ok ? "  GetAcquireFrame : ok" : "  GetAcquireFrame : FAILED!");
  return ok;
}

bool SetAcquireFrame(TIETWSession& S, double Left, double Top, double Right, double Bottom) {
  IETWainLog("SetAcquireFrame");
  TW_IMAGELAYOUT layout{};
  // The chain stops at the first edge that does not fit 16.16, and then no layout is sent. Fields
  // of the layout other than the frame stay zero.
  bool ok = IEDoubleToFix32(Left, layout.Frame.Left) && IEDoubleToFix32(Top, layout.Frame.Top) &&
            IEDoubleToFix32(Right, layout.Frame.Right) && IEDoubleToFix32(Bottom, layout.Frame.Bottom);
  if (ok) ok = IETW_DS(S, DG_IMAGE, DAT_IMAGELAYOUT, MSG_SET, &layout);
  IETWainLog("  SetAcquireFrame : end");
  return ok;
}

void SetCustomDSData(TIETWSession& S) {
  if (!S.Params) return;
  TMemoryStream& saved = S.Params->SourceSettings;
  const int64_t size = saved.Size();
  // Nothing saved means nothing to send. The upper limit keeps the length exact in the 32-bit
  // InfoLength.
  if (size <= 0 || size > 0x7FFFFFFF) return;
  TW_HANDLE h = TWGlobalAlloc(GHND, static_cast<size_t>(size));
  void* p = TWGlobalLock(h);
  if (!p) {
    TWGlobalFree(h);
    return;
  }
  std::memcpy(p, saved.Memory(), static_cast<size_t>(size));
  TWGlobalUnlock(h);
  TW_CUSTOMDSDATA data{};
  data.InfoLength = static_cast<TW_UINT32>(size);
  data.hData = h;
  // The result is not used: a source that does not take the data simply goes on with its own
  // settings.
  IETW_DS(S, DG_CONTROL, DAT_CUSTOMDSDATA, MSG_SET, &data);
  TWGlobalFree(h);
}

void GetCustomDSData(TIETWSession& S) {
  if (!S.Params) return;
  TW_CUSTOMDSDATA data{};
  if (!IETW_DS(S, DG_CONTROL, DAT_CUSTOMDSDATA, MSG_GET, &data)) {
    TWGlobalFree(data.hData);
    return;
  }
  const auto* p = static_cast<const uint8_t*>(TWGlobalLock(data.hData));
  // The announced length must fit the real block. An InfoLength of 500 in a 400-byte block is
  // ignored, and the settings saved earlier stay as they are.
  if (p && data.InfoLength != 0 && TWGlobalSize(data.hData) >= data.InfoLength) {
    TMemoryStream& saved = S.Params->SourceSettings;
    saved.Clear();
    saved.Write(p, data.InfoLength);
    // Rewinds the stream, since writing left the position at its end.
    saved.SetPosition(0);
  }
  if (p) TWGlobalUnlock(data.hData);
  TWGlobalFree(data.hData);
}
