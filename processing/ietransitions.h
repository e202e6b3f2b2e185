// The transition table: 214 effects by number (1 to 214) with their names, a
// category, whether they show the target in place, and the draw procedure of
// every effect the player does not build in (31 to 214). A procedure draws
// one frame of its effect on the frame's canvas, which holds the previous
// frame, from the source and target pictures: plain and scaled copies,
// pushes, page flips, and reveals of the target through a clipping region.
// TComplexRegion gathers many rectangles into one region in one step.
#pragma once
#include <cstdint>
#include <memory>
#include <vector>

#include "platform/base/component.h"
#include "platform/graphics/bitmap.h"
#include "platform/graphics/canvas.h"
#include "platform/graphics/region.h"

// Canvas: the frame bitmap's canvas (previous frame, halftone stretching on);
// Source and Target: 24-bit pictures of the frame's size; Rect: the frame's
// bounds from (0, 0); Factor: 1 from the player; Progress: 0 to 100.
using TEffectProc = void (*)(TCanvas& Canvas, TBitmap& Source, TBitmap& Target, TRect& Rect, int32_t Factor,
                             int32_t Progress);

struct TEffect {
  const char* Name;
  TEffectProc Proc;  // none for 1 to 30 (built into the player)
  uint8_t Category;  // 0 to 17; read by nothing
  bool InPlace;      // the target shows unmoved and unscaled; read by nothing
};

constexpr int32_t IETransitionEffectCount = 214;

// The record of that number (1 to 214), or nullptr.
const TEffect* IETransitionEffect(int32_t number);

// W and H of Rect and the progress-sized Wp and Hp: the larger side scaled
// by Progress per cent first, the other in proportion. An empty rectangle
// gives Wp = Hp = 0.
void ProgressSizes(const TRect& Rect, int32_t Progress, int32_t& W, int32_t& H, int32_t& Wp, int32_t& Hp);

// A list of rectangles made into one region at the end. The block keeps the
// platform's region-data layout: a 32-byte header, 16 bytes per rectangle
// and 4 spare bytes; its capacity grows by 500 rectangles.
class TComplexRegion : public TObject {
public:
  TComplexRegion() { Clear(); }
  void Clear();
  void AddRect(int32_t Left, int32_t Top, int32_t Right, int32_t Bottom);
  // The union of every rectangle added, or null when none was.
  std::unique_ptr<TRegion> CreateRegion();

  int32_t Capacity() const { return fCapacity; }
  int32_t Count() const { return fCount; }
  const TRect& Bounds() const { return fBounds; }
  int64_t BlockSize() const { return static_cast<int64_t>(fRgnData.size()); }

private:
  std::vector<uint8_t> fRgnData;
  int32_t fCapacity = 0;
  int32_t fCount = 0;
  TRect fBounds{};
};
