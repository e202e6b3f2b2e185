// Routines of formats not yet built must fail cleanly: readers and writers set
// the abort flag and touch neither the bitmap nor the stream, recognisers
// answer false with the position unchanged, counters answer 0. Each format
// removes its rows here when it lands and brings its own tests.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "core/iebitmap.h"
#include "formats/bmpfilt.h"
#include "formats/ieraw.h"
#include "formats/ietgafil.h"
#include "formats/pcxfilter.h"
#include "formats/tiffilt.h"

namespace {

// A stand-in for the parameter record (its class comes later): the stubs may
// not touch it, so a block of known bytes shows any write.
struct Untouchable {
  alignas(64) unsigned char bytes[512];
  Untouchable() { std::memset(bytes, 0xA5, sizeof bytes); }
  bool Intact() const {
    for (unsigned char b : bytes)
      if (b != 0xA5) return false;
    return true;
  }
};

// Holds an out-argument whose type is only declared here (the mask and layer
// classes live elsewhere). Never destroyed: the stubs never fill it.
template <class T>
struct Slot {
  alignas(T) unsigned char raw[sizeof(T)];
  T& value;
  Slot() : value(*new (raw) T()) {}
};

// A small image with a known pattern; Intact() tells whether it still is that.
struct PatternBitmap {
  TIEBitmap bitmap{5, 3, ie24RGB};
  PatternBitmap() {
    for (int32_t y = 0; y < 3; ++y)
      for (int32_t x = 0; x < 15; ++x) bitmap.GetScanline(y)[x] = uint8_t(y * 15 + x + 1);
  }
  bool Intact() {
    if (bitmap.Width() != 5 || bitmap.Height() != 3 || bitmap.PixelFormat() != ie24RGB) return false;
    if (bitmap.HasAlphaChannel()) return false;
    for (int32_t y = 0; y < 3; ++y)
      for (int32_t x = 0; x < 15; ++x)
        if (bitmap.GetScanline(y)[x] != uint8_t(y * 15 + x + 1)) return false;
    return true;
  }
};

struct Env {
  PatternBitmap image;
  Untouchable paramsBytes;
  TIEBitmap* bitmapPtr = &image.bitmap;
  TIEBitmap& bitmap = image.bitmap;
  TIOParamsVals& params = *reinterpret_cast<TIOParamsVals*>(paramsBytes.bytes);
  std::atomic<bool> aborting{false};
  TIOProgressRecord progress{nullptr, nullptr, &aborting};
  TMemoryStream stream;
  Slot<std::unique_ptr<TIEMask>> maskSlot;
  std::unique_ptr<TIEMask>& mask = maskSlot.value;
  Env() {
    const char data[] = "0123456789abcdef";
    stream.WriteBuffer(data, 16);
    stream.SetPosition(3);
  }
};

struct FailingRoutine {
  const char* name;
  std::function<void(Env&)> call;
};

const FailingRoutine kReadersAndWriters[] = {
    {"ReadRAWStream", [](Env& e) { ReadRAWStream(e.stream, e.bitmapPtr, e.params, false, e.progress); }},
};

struct Probe {
  const char* name;
  std::function<int64_t(TStream&)> call;  // recognisers give 0/1
  int64_t expected;
};

const Probe kProbes[] = {
    {"IsRAWStream", [](TStream& s) { return int64_t(IsRAWStream(s)); }, 0},
};

}  // namespace

TEST(FormatStubs, ReadersAndWritersFailCleanly) {
  for (const FailingRoutine& r : kReadersAndWriters) {
    SCOPED_TRACE(r.name);
    Env e;
    r.call(e);
    EXPECT_TRUE(e.aborting.load());
    EXPECT_TRUE(e.image.Intact());
    EXPECT_TRUE(e.paramsBytes.Intact());
    EXPECT_EQ(e.stream.Position(), 3);
    EXPECT_EQ(e.stream.Size(), 16);
    EXPECT_EQ(e.mask, nullptr);

    // Parameters-only callers may pass no bitmap at all.
    Env p;
    p.bitmapPtr = nullptr;
    if (std::string(r.name).rfind("Read", 0) == 0 || std::string(r.name).rfind("Load", 0) == 0) {
      r.call(p);
      EXPECT_TRUE(p.aborting.load());
    }
  }
}

TEST(FormatStubs, RecognisersAndCountersAnswerNothing) {
  for (const Probe& p : kProbes) {
    SCOPED_TRACE(p.name);
    Env e;
    EXPECT_EQ(p.call(e.stream), p.expected);
    EXPECT_EQ(e.stream.Position(), 3);
  }
}

