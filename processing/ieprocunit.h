// The pieces of the processing unit that belong to no one operation: matching
// an image's colour distribution to a reference, the exact equality test of
// two bitmaps, the settings record of the processing dialogs that every
// processing component owns, and the unit's start-up and shut-down.
#pragma once
#include <cstdint>
#include <memory>

#include "core/ieutils.h"
#include "platform/base/component.h"
#include "processing/iefilters.h"

class TIEBitmap;
class TMemoryStream;

// Matches blue, green and red of target (ie24RGB, or ieRGB48 on the high
// bytes, giving multiples of 257) to the distribution of the same channel of
// reference (ie24RGB): each channel is equalised, then mapped through the
// inverse of the reference's cumulative curve (the lowest level wins ties).
// Nothing for another reference or target format or an empty bitmap.
void MatchHistogram(TIEBitmap* reference, TIEBitmap* target);
// One channel (0 blue, 1 green, 2 red) against a 256-level reference histogram
// of count pixels.
void MatchChannel(TIEBitmap* target, int32_t channel, const int64_t referenceHistogram[256], int64_t count);

// True when the two bitmaps hold the same image: size, pixel format, alpha
// plane present on both or neither, the pixel bytes of every row (not the row
// padding; a partial last byte of 1-bit rows masked), the palette entries the
// pixels of an ie8p image use, and the alpha values. A bitmap is the same as itself.
bool IsSameBitmap(TIEBitmap* a, TIEBitmap* b);

// The settings of the processing previews dialogs, kept for them in every
// processing component. Nothing but the four setters reads or writes them.
class TIPDialogParams : public TObject {
public:
  TIPDialogParams();
  ~TIPDialogParams() override;
  TIPDialogParams(const TIPDialogParams&) = delete;
  TIPDialogParams& operator=(const TIPDialogParams&) = delete;

  // The defaults below; the four cached settings -1; the cache emptied.
  void SetDefaults();

  // Four settings whose change invalidates the cached preview.
  int32_t CachedSetting1() const { return fCached[0]; }
  int32_t CachedSetting2() const { return fCached[1]; }
  int32_t CachedSetting3() const { return fCached[2]; }
  int32_t CachedSetting4() const { return fCached[3]; }
  void SetCachedSetting1(int32_t v) { SetCached(0, v); }
  void SetCachedSetting2(int32_t v) { SetCached(1, v); }
  void SetCachedSetting3(int32_t v) { SetCached(2, v); }
  void SetCachedSetting4(int32_t v) { SetCached(3, v); }

  int32_t Settings[11] = {};
  TIEFilter3x3 UserFilter;  // identity: centre 1, divisor 0
  TRGB Colors[4] = {};      // black, white, black, white
  uint8_t ColorFlag = 0;
  int32_t ColorSettings[2] = {};
  int32_t PreviewSize1[2] = {};  // 150, 150
  TRGB BackgroundColor{};        // white
  int32_t BackgroundSetting = 0;
  uint8_t BackgroundFlag = 1;
  int32_t ShapeSettings[2] = {};
  int32_t PreviewSize2[2] = {};  // 150, 150
  double ShapeReal = 1.7;
  uint8_t ShapeFlag = 1;
  int32_t OffsetSettings[2] = {};  // 10, 10
  int32_t EffectSetting = 0;
  uint8_t EffectFlag = 0;
  int32_t RangeSettings[2] = {};  // 0, 1
  double RangeReals[2] = {};      // 0.0, 1.0
  int32_t StepSettings[2] = {};   // 1, 4
  uint8_t StepFlag = 1;
  // The cached preview.
  TMemoryStream* Cache() const { return fCache.get(); }

private:
  void SetCached(int index, int32_t v);
  int32_t fCached[4] = {-1, -1, -1, -1};
  std::unique_ptr<TMemoryStream> fCache;
};

// The unit's start-up: the 1-bit expansion table, the nine predefined 3x3
// filters and the "VIZIDAD RAW FORMAT" clipboard format. Shut-down empties the
// filter registry; the unit may start again afterwards.
void VizidAdProcInit();
void VizidAdProcFree();
// The identifier registered for "VIZIDAD RAW FORMAT" (0 before start-up).
uint32_t VizidAdRawClipboardFormat();
