/*
 * Matches an image's channel histograms to a reference, compares two bitmaps for equality, resets
 * the dialogs' settings and starts and stops the unit. MatchHistogram counts the reference's three
 * channels in one walk and hands each table to MatchChannel, which builds two lookup tables and
 * rewrites the target through them. IsSameBitmap settles size and format first, because SameRows,
 * which it then runs on the pixels and on the alpha planes, relies on equal row layouts. The
 * clipboard identifier lives in an atomic, so it can be read from any thread.
 */
#include "processing/ieprocunit.h"

#include <atomic>
#include <cmath>
#include <cstring>
#include <vector>

#include "core/iebitmap.h"
#include "core/ieconversions.h"
#include "platform/base/clipformats.h"
#include "platform/base/stream.h"

// ---------------------------------------------------------------------------
// Histogram matching

namespace {
// The channel value of a pixel as a level 0..255 (ieRGB48: the high byte of
// word 2 - c, so c names the same colour in both formats).
template <class F>
void ForEachChannelValue(TIEBitmap* bitmap, int32_t c, F&& fn) {
  const int32_t w = bitmap->Width(), h = bitmap->Height();
  const bool wide = bitmap->PixelFormat() == ieRGB48;
  for (int32_t y = 0; y < h; ++y) {
    uint8_t* row = bitmap->GetScanline(y);
    if (!row) continue;
    if (wide) {
      auto* px = reinterpret_cast<uint16_t*>(row) + (2 - c);
      // fn gets the sample by reference, so the same walk serves to count levels and to rewrite
      // them in place.
      for (int32_t x = 0; x < w; ++x, px += 3) fn(*px);
    } else {
      uint8_t* px = row + c;
      for (int32_t x = 0; x < w; ++x, px += 3) fn(*px);
    }
  }
}
}  // namespace

void MatchChannel(TIEBitmap* target, int32_t channel, const int64_t referenceHistogram[256], int64_t count) {
  // A count of zero is refused here because the curve below divides by it.
  if (!target || target->IsEmpty() || channel < 0 || channel > 2 || count <= 0) return;
  const TIEPixelFormat f = target->PixelFormat();
  if (f != ie24RGB && f != ieRGB48) return;
  const bool wide = f == ieRGB48;
  // Covers both walks over the target: the first only reads, the second writes.
  TIEAccessModeScope mode(target, iemReadWrite);
  int64_t hist[256] = {};
  ForEachChannelValue(target, channel, [&](auto& v) { ++hist[wide ? v >> 8 : v]; });
  // Equalisation, in reals over the 64-bit pixel count.
  const double pixels = static_cast<double>(int64_t{target->Width()} * target->Height());
  uint8_t equal[256];
  int64_t sum = 0;
  for (int i = 0; i < 256; ++i) {
    sum += hist[i];
    // Share of pixels at or below level i, scaled to 255 and truncated: with 100 pixels, 20 of
    // them at or below i, the level becomes 51.
    const double e = static_cast<double>(sum) * (255.0 / pixels);
    equal[i] = static_cast<uint8_t>(std::clamp(std::trunc(e), 0.0, 255.0));
  }
  // The reference's cumulative curve and its inverse (lowest k on ties).
  double curve[256];
  // The histogram has to add up to count, or the curve does not end at 255.
  sum = 0;
  for (int i = 0; i < 256; ++i) {
    sum += referenceHistogram[i];
    curve[i] = (255.0 / static_cast<double>(count)) * static_cast<double>(sum);
  }
  uint8_t inverse[256];
  // For each equalised level, find the reference level whose cumulative share is nearest. If the
  // curve is 0 up to level 9 and 255 from level 10 on, j = 100 gives 0 and j = 200 gives 10.
  for (int j = 0; j < 256; ++j) {
    int best = 0;
    double bestD = std::fabs(j - curve[0]);
    for (int k = 1; k < 256; ++k) {
      const double d = std::fabs(j - curve[k]);
      // The strict comparison is what keeps the lowest k on a tie; flat stretches of the curve
      // rely on it.
      if (d < bestD) bestD = d, best = k;
    }
    inverse[j] = static_cast<uint8_t>(best);
  }
  // Both steps at once: v -> inverse[equal[v]].
  ForEachChannelValue(target, channel, [&](auto& v) {
    // Times 257 repeats the byte in both halves of the word, so 255 becomes 65535 and 0 stays 0.
    // The old low byte is dropped.
    if (wide) v = static_cast<uint16_t>(inverse[equal[v >> 8]] * 257);
    else v = inverse[equal[v]];
  });
}

void MatchHistogram(TIEBitmap* reference, TIEBitmap* target) {
  if (!reference || !target) return;
  if (reference->PixelFormat() != ie24RGB || reference->IsEmpty() || target->IsEmpty()) return;
  if (target->PixelFormat() != ie24RGB && target->PixelFormat() != ieRGB48) return;
  int64_t hist[3][256] = {};
  {
    // This scope closes before MatchChannel opens the target for writing, which matters when both
    // arguments are the same bitmap.
    TIEAccessModeScope mode(reference, iemRead);
    const int32_t w = reference->Width(), h = reference->Height();
    for (int32_t y = 0; y < h; ++y) {
      const uint8_t* px = reference->GetScanline(y);
      if (!px) continue;
      for (int32_t x = 0; x < w; ++x, px += 3) {
        ++hist[0][px[0]];
        ++hist[1][px[1]];
        ++hist[2][px[2]];
      }
    }
  }
  const int64_t count = int64_t{reference->Width()} * reference->Height();
  // A target that is its own reference is matched against the histograms taken above.
  for (int32_t c = 0; c < 3; ++c) MatchChannel(target, c, hist[c], count);
}

// ---------------------------------------------------------------------------
// Equality

namespace {
// Callers must have matched size and pixel format already: width, height and bit count are taken
// from a alone. A row that cannot be fetched counts as a difference.
bool SameRows(TIEBitmap* a, TIEBitmap* b, std::vector<bool>* usedIndexes) {
  const int32_t w = a->Width(), h = a->Height();
  const int64_t bits = int64_t{w} * a->BitCount();
  const int64_t whole = bits / 8;
  const int32_t rest = static_cast<int32_t>(bits % 8);
  // Keeps the top rest bits of the last byte: rest = 3 gives 0xE0. The bits after them are padding
  // and may differ.
  const uint8_t lastMask = static_cast<uint8_t>(0xFF00 >> rest);
  std::vector<uint8_t> copy(static_cast<size_t>(whole + 1));
  TIEAccessModeScope ma(a, iemRead), mb(b, iemRead);
  for (int32_t y = 0; y < h; ++y) {
    // a's row is copied first: a row address of a file-backed bitmap lasts
    // only until its next fetch.
    const uint8_t* ra = a->GetScanline(y);
    if (!ra) return false;
    std::memcpy(copy.data(), ra, static_cast<size_t>(whole + (rest ? 1 : 0)));
    const uint8_t* rb = b->GetScanline(y);
    if (!rb) return false;
    if (std::memcmp(copy.data(), rb, static_cast<size_t>(whole)) != 0) return false;
    if (rest && ((copy[static_cast<size_t>(whole)] ^ rb[whole]) & lastMask)) return false;
    // Runs only once the row has proved equal, so a's indexes stand for b's too. The vector needs
    // 256 entries, one for each byte value.
    if (usedIndexes)
      for (int64_t i = 0; i < whole; ++i) (*usedIndexes)[copy[static_cast<size_t>(i)]] = true;
  }
  return true;
}
}  // namespace

bool IsSameBitmap(TIEBitmap* a, TIEBitmap* b) {
  // Two null pointers count as the same, one null pointer as different.
  if (!a || !b) return a == b;
  if (a == b) return true;
  if (a->Width() != b->Width() || a->Height() != b->Height()) return false;
  if (a->HasAlphaChannel() != b->HasAlphaChannel()) return false;
  if (a->PixelFormat() != b->PixelFormat()) return false;
  const bool indexed = a->PixelFormat() == ie8p;
  std::vector<bool> used(indexed ? 256 : 0, false);
  if (!SameRows(a, b, indexed ? &used : nullptr)) return false;
  // Entries that no pixel uses may differ. This has to follow SameRows, which fills the table of
  // used indexes.
  if (indexed)
    for (int i = 0; i < 256; ++i)
      if (used[static_cast<size_t>(i)] && !(a->GetPaletteColor(i) == b->GetPaletteColor(i))) return false;
  if (a->HasAlphaChannel()) {
    TIEBitmap* aa = a->GetAlphaChannel();
    TIEBitmap* ab = b->GetAlphaChannel();
    // A plane shared by both bitmaps needs no comparison.
    if (aa != ab && !SameRows(aa, ab, nullptr)) return false;
  }
  return true;
}

// ---------------------------------------------------------------------------
// Dialog settings

TIPDialogParams::TIPDialogParams() : fCache(std::make_unique<TMemoryStream>()) { SetDefaults(); }

// Defined here, where the stream's full type is known; the header only declares it, and unique_ptr
// needs the complete type to delete it.
TIPDialogParams::~TIPDialogParams() = default;

void TIPDialogParams::SetCached(int index, int32_t v) {
  // The cache is emptied even when v equals the old value. The stream must exist by now, which is
  // why the constructor creates it before calling SetDefaults.
  fCached[index] = v;
  if (fCache->Size() > 0) fCache->Clear();
}

void TIPDialogParams::SetDefaults() {
  for (int32_t& s : Settings) s = 0;
  UserFilter = TIEFilter3x3();
  UserFilter.Values[4] = 1;
  UserFilter.Divisor = 0;
  const TRGB black{0, 0, 0}, white{255, 255, 255};
  Colors[0] = black;
  Colors[1] = white;
  Colors[2] = black;
  Colors[3] = white;
  ColorFlag = 0;
  ColorSettings[0] = ColorSettings[1] = 0;
  PreviewSize1[0] = PreviewSize1[1] = 150;
  BackgroundColor = white;
  BackgroundSetting = 0;
  BackgroundFlag = 1;
  ShapeSettings[0] = ShapeSettings[1] = 0;
  PreviewSize2[0] = PreviewSize2[1] = 150;
  ShapeReal = 1.7;
  ShapeFlag = 1;
  OffsetSettings[0] = OffsetSettings[1] = 10;
  EffectSetting = 0;
  EffectFlag = 0;
  RangeSettings[0] = 0;
  RangeSettings[1] = 1;
  RangeReals[0] = 0.0;
  RangeReals[1] = 1.0;
  StepSettings[0] = 1;
  StepSettings[1] = 4;
  StepFlag = 1;
  SetCachedSetting1(-1);
  SetCachedSetting2(-1);
  SetCachedSetting3(-1);
  SetCachedSetting4(-1);
  fCache->Clear();
}

// ---------------------------------------------------------------------------
// Start-up and shut-down

namespace {
std::atomic<uint32_t> g_rawFormat{0};
}

void VizidAdProcInit() {
  BuildOneBitExpansionTable();
  RegisterPredefinedFilters();
  g_rawFormat.store(RegisterClipboardFormat("VIZIDAD RAW FORMAT"));
}

// The clipboard identifier is left as it is, so it can still be read after shut-down.
void VizidAdProcFree() { FreeFilterRegistry(); }

uint32_t VizidAdRawClipboardFormat() { return g_rawFormat.load(); }
