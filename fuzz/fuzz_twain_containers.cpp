// TWAIN capability containers as a source returns them: the first byte picks
// the container type (array, enumeration, one value, range, or another
// number) and the capability; the rest is the container's block, of exactly
// that size. Every reader of the session and the source manager's reader of
// MSG_SET containers take it; each must stay inside the block.
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include "core/ielists.h"
#include "io/ietwain.h"
#include "platform/devices/twain.h"
#include "platform/devices/twainsane.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  static const TW_UINT16 kTypes[] = {TWON_ARRAY, TWON_ENUMERATION, TWON_ONEVALUE, TWON_RANGE};
  const uint8_t pick = data[0];
  const TW_UINT16 con = (pick & 4) ? static_cast<TW_UINT16>(pick >> 3) : kTypes[pick & 3];
  const TW_UINT16 cap = (pick & 0x80) ? ICAP_XRESOLUTION : ICAP_CONTRAST;
  // An exact-size copy, so that a read past the block is a fault.
  const size_t n = size - 1;
  std::unique_ptr<uint8_t[]> block(new uint8_t[n ? n : 1]);
  if (n) std::memcpy(block.get(), data + 1, n);
  const uint8_t* p = n ? block.get() : nullptr;

  TIEDoubleList d;
  TIEIntegerList i;
  TW_UINT32 item = 0;
  double v = 0;
  std::string text;
  double frame[4];
  IETW_ParseFix32List(d, cap, con, p, n);
  IETW_ParseUINT16List(i, con, p, n);
  IETW_ParseOneValue(TWTY_BOOL, con, p, n, item);
  IETW_ParseOneValue(TWTY_UINT16, con, p, n, item);
  IETW_ParseOneValue(TWTY_INT32, con, p, n, item);
  IETW_ParseOneFix32(con, p, n, v);
  IETW_ParseString(con, p, n, text);
  IETW_ParseImageLayout(p, n, frame);

  // The source manager's side: a MSG_SET container for options of each type.
  TW_HANDLE h = TWGlobalAlloc(GHND, n);
  if (h && n) {
    std::memcpy(TWGlobalLock(h), data + 1, n);
    TWGlobalUnlock(h);
  }
  static const int kOptionTypes[] = {svBool, svInt, svFixed, svString};
  for (int type : kOptionTypes) {
    TSaneOption o;
    o.Type = type;
    o.Size = type == svString ? 64 : 4;
    TSaneValue value;
    TWSaneValueFromContainer(o, con, h, value);
  }
  TWGlobalFree(h);
  return 0;
}
