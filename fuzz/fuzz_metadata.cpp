// Feeds the same bytes to the metadata parsers of JPEG payloads: the IPTC block
// reader, the XMP packet finder and the EXIF identifier test. A parsed IPTC list
// must also survive a rebuild: the block it saves reads back to the same records.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "core/iedicomtags.h"
#include "core/ieexifheader.h"
#include "core/iemarkers.h"

namespace {

bool SameRecords(const TIEIPTCInfoList& a, const TIEIPTCInfoList& b) {
  int j = 0;
  for (int i = 0; i < a.Count(); ++i) {
    const TIEIPTCInfo& r = a.Info(i);
    if (r.Length == 0) continue;  // empty records are not written
    if (j >= b.Count()) return false;
    const TIEIPTCInfo& s = b.Info(j);
    if (s.RecNumber != r.RecNumber || s.DataSet != r.DataSet || s.Length != r.Length) return false;
    if (std::memcmp(a.Buffer(i), b.Buffer(j), static_cast<size_t>(r.Length)) != 0) return false;
    ++j;
  }
  return j == b.Count();
}

bool IsIccChunk(const TIEMarkerList& m, int i) {
  return m.MarkerType(i) == 0xE2 && m.MarkerLength(i) > 13 && std::memcmp(m.MarkerData(i), "ICC_PROFILE", 12) == 0;
}

void CheckRebuild(const TIEIPTCInfoList& list, bool withHeader) {
  std::unique_ptr<uint8_t[]> block;
  int64_t len = 0;
  list.SaveToStandardBuffer(block, len, withHeader);
  if ((block == nullptr) != (list.Count() == 0) || (len & 1)) std::abort();
  // The bare form replaces a version record of the list by its own, so only the
  // Photoshop form must give back exactly the records written.
  if (!withHeader || !block) return;
  TIEIPTCInfoList again;
  again.LoadFromStandardBuffer(block.get(), len);
  if (!SameRecords(list, again)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const int64_t n = static_cast<int64_t>(size);

  TIEIPTCInfoList iptc;
  const bool any = iptc.LoadFromStandardBuffer(data, n);
  if (any != (iptc.Count() > 0)) std::abort();
  CheckRebuild(iptc, true);
  CheckRebuild(iptc, false);

  std::string xmp = "unchanged";
  const bool isXmp = IELoadXMPFromBuffer(data, n, xmp);
  if (isXmp) {
    std::unique_ptr<uint8_t[]> block;
    int64_t len = 0;
    IESaveXMPToBuffer(xmp, block, len);
    if (len != 29 + static_cast<int64_t>(xmp.size())) std::abort();
  } else if (xmp != "unchanged") {
    std::abort();
  }

  if (IEIsExifHeader(data, n) && (size < 5 || std::memcmp(data, "Exif", 5) != 0)) std::abort();

  // The same bytes as a marker list: cut into payloads at every 0xFF byte, typed
  // by the byte after it, then sorted.
  TIEMarkerList markers;
  size_t start = 0;
  for (size_t i = 0; i + 1 < size; ++i) {
    if (data[i] != 0xFF) continue;
    markers.AddMarker(data[i + 1], data + start, static_cast<int64_t>(i - start));
    start = i + 2;
  }
  const int count = markers.Count();
  markers.Sort();
  if (markers.Count() != count) std::abort();
  // Sorted by type; when every APP2 is an ICC chunk, those are in sequence order.
  bool allIcc = true;
  for (int i = 0; i < count; ++i)
    if (markers.MarkerType(i) == 0xE2 && !IsIccChunk(markers, i)) allIcc = false;
  for (int i = 1; i < count; ++i) {
    if (markers.MarkerType(i - 1) > markers.MarkerType(i)) std::abort();
    if (allIcc && IsIccChunk(markers, i - 1) && IsIccChunk(markers, i) &&
        markers.MarkerData(i - 1)[12] > markers.MarkerData(i)[12])
      std::abort();
  }
  return 0;
}
