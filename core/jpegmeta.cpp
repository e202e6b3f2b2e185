// Marker refresh before a JPEG save, and the walk over the Photoshop image
// resources of an APP13 payload. The payload comes from a file: every length
// is checked against the bytes that are really there before it is used.
#include "core/iebytes.h"
#include "core/jpegmeta.h"

#include <algorithm>
#include <cstring>
#include <memory>

#include "core/iedicomtags.h"
#include "core/iemarkers.h"
#include "core/ieview.h"
#include "core/ieparams.h"

namespace {

constexpr uint8_t kMetaAPP1 = 0xE1;
constexpr uint8_t kAPP13 = 0xED;
constexpr uint16_t kResolutionInfo = 0x03ED;
constexpr uint16_t kMetaIPTCResource = 0x0404;
constexpr int64_t kMinBlock = 12;  // signature, id, empty padded name, size




bool HasPhotoshopHeader(const uint8_t* data, int64_t length) {
  return data && length >= IEPhotoshopHeaderSize && std::memcmp(data, IEPhotoshopHeader, IEPhotoshopHeaderSize) == 0;
}

int32_t ClampDpi(int32_t v, int32_t fallback) {
  if (v <= 0) v = fallback;
  return std::clamp(v, 1, 65535);
}

}  // namespace

bool IEWalkPhotoshopResources(const uint8_t* data, int64_t length, std::vector<TIEPhotoshopResource>& blocks,
                              int64_t* tail) {
  blocks.clear();
  if (tail) *tail = 0;
  if (!HasPhotoshopHeader(data, length)) return false;
  int64_t pos = IEPhotoshopHeaderSize;
  while (length - pos >= kMinBlock) {
    if (std::memcmp(data + pos, "8BIM", 4) != 0) {
      if (tail) *tail = pos;
      return false;
    }
    TIEPhotoshopResource r;
    r.Start = pos;
    r.Id = uint16_t((data[pos + 4] << 8) | data[pos + 5]);
    int64_t p = pos + 6;
    const int64_t nameLen = data[p];
    p += (1 + nameLen + 1) & ~int64_t(1);  // length byte and name, padded to even
    if (p + 4 > length) {
      if (tail) *tail = pos;
      return false;
    }
    r.DataSize = iebytes::BE32(data + p);
    r.DataOffset = p + 4;
    const int64_t padded = r.DataSize + (r.DataSize & 1);
    // Only the data itself must be there: a missing padding byte at the very
    // end of the payload is a common writer's slip that harms nothing.
    if (r.DataSize > length - r.DataOffset) {
      if (tail) *tail = pos;
      return false;
    }
    r.End = std::min(length, r.DataOffset + padded);
    blocks.push_back(r);
    pos = r.End;
  }
  if (tail) *tail = pos;
  return true;
}

bool IEPatchPhotoshopResolution(uint8_t* data, int64_t length, int32_t dpiX, int32_t dpiY) {
  std::vector<TIEPhotoshopResource> blocks;
  if (!IEWalkPhotoshopResources(data, length, blocks)) return false;
  for (const auto& r : blocks) {
    if (r.Id != kResolutionInfo) continue;
    if (r.DataSize < 16 || r.DataOffset + 16 > length) return false;
    uint8_t* p = data + r.DataOffset;
    iebytes::PutBE32(p, uint32_t(ClampDpi(dpiX, 1)) << 16);
    iebytes::PutBE16(p + 4, 1);  // pixels per inch
    iebytes::PutBE16(p + 6, 1);  // width shown in inches
    iebytes::PutBE32(p + 8, uint32_t(ClampDpi(dpiY, 1)) << 16);
    iebytes::PutBE16(p + 12, 1);
    iebytes::PutBE16(p + 14, 1);
    return true;
  }
  return false;
}

std::vector<uint8_t> IEMergePhotoshopIPTC(const uint8_t* oldData, int64_t oldLength, const uint8_t* iptcBlock,
                                          int64_t iptcLength) {
  // The new IPTC resource bytes (block with padding), if any.
  std::vector<TIEPhotoshopResource> fresh;
  const uint8_t* newRes = nullptr;
  int64_t newResLen = 0;
  if (IEWalkPhotoshopResources(iptcBlock, iptcLength, fresh))
    for (const auto& r : fresh)
      if (r.Id == kMetaIPTCResource) {
        newRes = iptcBlock + r.Start;
        newResLen = r.End - r.Start;
        break;
      }

  std::vector<TIEPhotoshopResource> old;
  int64_t tail = 0;
  if (!IEWalkPhotoshopResources(oldData, oldLength, old, &tail)) {
    if (iptcLength <= 0) return {};
    return std::vector<uint8_t>(iptcBlock, iptcBlock + iptcLength);
  }

  std::vector<uint8_t> out(oldData, oldData + IEPhotoshopHeaderSize);
  bool placed = false;
  for (const auto& r : old) {
    if (r.Id == kMetaIPTCResource) {
      if (!placed && newRes) out.insert(out.end(), newRes, newRes + newResLen);
      placed = true;
      continue;
    }
    out.insert(out.end(), oldData + r.Start, oldData + r.End);
    // A last block stored without its padding byte gets it back.
    if ((r.End - r.Start) & 1) out.push_back(0);
  }
  if (!placed && newRes) out.insert(out.end(), newRes, newRes + newResLen);
  if (out.size() == size_t(IEPhotoshopHeaderSize)) return {};
  out.insert(out.end(), oldData + tail, oldData + oldLength);
  return out;
}

bool IEJpegSyncMarkers(TIOParamsVals& Params) {
  // Work on a copy: a block too big for one marker leaves the record as it was.
  TIEMarkerList list;
  list.Assign(&Params.JPEG_Markers);

  // 1. The resolution resource of the first APP13 marker.
  const int app13 = list.IndexOf(kAPP13);
  if (app13 >= 0)
    IEPatchPhotoshopResolution(list.MarkerData(app13), list.MarkerLength(app13),
                               ClampDpi(Params.DpiX, DefaultDPIX), ClampDpi(Params.DpiY, DefaultDPIY));

  // 2. IPTC, merged into the first APP13 marker so that its other resources
  // (the resolution among them) survive.
  if (Params.IPTC_Info.UserChanged || (Params.IPTC_Info.Count() > 0 && list.Count() == 0)) {
    std::unique_ptr<uint8_t[]> block;
    int64_t blockLen = 0;
    Params.IPTC_Info.SaveToStandardBuffer(block, blockLen, true);
    std::vector<uint8_t> merged;
    if (app13 >= 0)
      merged = IEMergePhotoshopIPTC(list.MarkerData(app13), list.MarkerLength(app13), block.get(), blockLen);
    else if (blockLen > 0)
      merged.assign(block.get(), block.get() + blockLen);
    if (static_cast<int64_t>(merged.size()) > IEMaxMarkerPayload) return false;
    if (!merged.empty()) {
      if (app13 >= 0)
        list.SetMarker(app13, kAPP13, static_cast<int64_t>(merged.size()), merged.data());
      else
        list.AddMarker(kAPP13, merged.data(), static_cast<int64_t>(merged.size()));
    } else if (app13 >= 0) {
      list.DeleteMarker(app13);
    }
  }

  // 3. XMP: the first packet marker is replaced by one built from the record.
  std::unique_ptr<uint8_t[]> xmp;
  int64_t xmpLen = 0;
  if (!Params.XMP_Info.empty()) {
    IESaveXMPToBuffer(Params.XMP_Info, xmp, xmpLen);
    if (xmpLen > IEMaxMarkerPayload) return false;
  }
  for (int i = 0; i < list.Count(); i++)
    if (list.MarkerType(i) == kMetaAPP1 && IEFindXMPPacket(list.MarkerData(i), list.MarkerLength(i))) {
      list.DeleteMarker(i);
      break;
    }
  if (xmpLen > 0) list.AddMarker(kMetaAPP1, xmp.get(), xmpLen);

  Params.JPEG_Markers.Assign(&list);
  return true;
}
