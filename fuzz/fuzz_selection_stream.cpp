// The editing view's selection record: any bytes. A record that reads must
// write back to bytes that read to the same record, and must fit any image
// by each placement without touching memory it does not own.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "core/iemask.h"
#include "platform/base/stream.h"
#include "views/ieselection.h"

namespace {

void Write(TMemoryStream& out, const TIESelectionRecord& r) {
  TIESelectionPolygon outline;
  outline.Points = r.Points;
  outline.Bounds = r.Bounds;
  IEWriteSelectionRecord(out, outline, *r.Mask, r.Selected, r.LayerX, r.LayerY);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  TMemoryStream in;
  if (size > 0) in.WriteBuffer(data, static_cast<int64_t>(size));
  in.SetPosition(0);
  TIESelectionRecord r;
  if (!IEReadSelectionRecord(in, r)) return 0;
  // Nothing is read past the record's own bytes.
  if (in.Position() > static_cast<int64_t>(size)) std::abort();

  TMemoryStream once;
  Write(once, r);
  once.SetPosition(0);
  TIESelectionRecord again;
  if (!IEReadSelectionRecord(once, again)) std::abort();
  TMemoryStream twice;
  Write(twice, again);
  if (twice.Size() != once.Size() ||
      std::memcmp(twice.Memory(), once.Memory(), static_cast<size_t>(once.Size())) != 0)
    std::abort();

  // Each placement on a small image at a layer position taken from the input.
  const int32_t layerX = size > 0 ? int32_t(data[0]) - 128 : 0;
  const int32_t layerY = size > 1 ? int32_t(data[1]) - 128 : 0;
  for (int32_t placement = 0; placement < 3; ++placement) {
    once.SetPosition(0);
    TIESelectionRecord p;
    if (!IEReadSelectionRecord(once, p)) std::abort();
    if (!IEPlaceSelectionRecord(p, placement, 61, 47, layerX, layerY, 1)) continue;
    const TIEMask& m = *p.Mask;
    if (m.Width() != 61 || m.Height() != 47) std::abort();
    if (!m.IsEmpty() && (m.X1 < 0 || m.Y1 < 0 || m.X2 >= 61 || m.Y2 >= 47 || m.X1 > m.X2 || m.Y1 > m.Y2))
      std::abort();
  }
  return 0;
}
