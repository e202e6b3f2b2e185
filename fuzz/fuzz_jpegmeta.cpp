// Feeds marker payloads to the marker refresh of a JPEG save: the walk over
// the Photoshop resources, the resolution patch, the IPTC merge, and the whole
// refresh over a marker list built from the input. Input: one control byte,
// then markers as [type][16-bit big-endian length][payload]; the first
// payload also goes to the routines directly. Last, a small image with the
// same markers is saved through the I/O component's JPEG stream save into a
// null stream.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "core/iemarkers.h"
#include "core/jpegmeta.h"
#include "core/ieparams.h"
#include "core/iebitmap.h"
#include "core/iestreams.h"
#include "io/vizidadio.h"
#include "startup/iestartup.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  IEInitialize();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const uint8_t control = data[0];
  const uint8_t* p = data + 1;
  size_t left = size - 1;

  TIOParamsVals params;
  TVizidAdIO io;
  std::vector<uint8_t> first;
  bool haveFirst = false;
  while (left >= 3) {
    const uint8_t type = p[0];
    const size_t len = std::min<size_t>((size_t(p[1]) << 8) | p[2], left - 3);
    if (!haveFirst) {
      first.assign(p + 3, p + 3 + len);
      haveFirst = true;
    }
    params.JPEG_Markers.AddMarker(type, p + 3, int64_t(len));
    io.Params().JPEG_Markers.AddMarker(type, p + 3, int64_t(len));
    p += 3 + len;
    left -= 3 + len;
  }

  // The walk stays inside the payload and describes it consistently.
  std::vector<TIEPhotoshopResource> blocks;
  int64_t tail = 0;
  const int64_t n = int64_t(first.size());
  IEWalkPhotoshopResources(first.data(), n, blocks, &tail);
  if (tail < 0 || tail > n) std::abort();
  for (const auto& b : blocks)
    if (b.Start < 0 || b.DataOffset > n || b.DataOffset + b.DataSize > n || b.End > n || b.End <= b.Start)
      std::abort();

  std::vector<uint8_t> patched = first;
  if (!IEPatchPhotoshopResolution(patched.data(), n, 150 + control, 300) && patched != first) std::abort();

  TIEIPTCInfoList iptc;
  iptc.AddRecord(2, 25, 3, "key");
  std::unique_ptr<uint8_t[]> block;
  int64_t blockLen = 0;
  iptc.SaveToStandardBuffer(block, blockLen, true);
  const std::vector<uint8_t> merged = IEMergePhotoshopIPTC(first.data(), n, block.get(), blockLen);
  // A payload that walks gives a merged payload that walks, with one IPTC resource.
  std::vector<TIEPhotoshopResource> oldBlocks, mergedBlocks;
  if (IEWalkPhotoshopResources(first.data(), n, oldBlocks)) {
    if (!IEWalkPhotoshopResources(merged.data(), int64_t(merged.size()), mergedBlocks)) std::abort();
    int iptcCount = 0;
    for (const auto& b : mergedBlocks) iptcCount += b.Id == 0x0404;
    if (iptcCount != 1) std::abort();
  }
  IEMergePhotoshopIPTC(first.data(), n, nullptr, 0);

  params.DpiX = (control & 1) ? 0 : 200;
  params.DpiY = 72;
  if (control & 2) params.IPTC_Info.AddRecord(2, 120, 4, "note");
  if (control & 4) params.XMP_Info = "<x:xmpmeta/>";
  const int before = params.JPEG_Markers.Count();
  if (IEJpegSyncMarkers(params))
    for (int i = 0; i < params.JPEG_Markers.Count(); i++)
      if (params.JPEG_Markers.MarkerLength(i) > IEMaxMarkerPayload) std::abort();
  if (params.JPEG_Markers.Count() > before + 2) std::abort();

  // The whole save: the sync, then the writer, never an exception.
  io.IEBitmap()->Allocate(8, 8, (control & 8) ? ie8g : ie24RGB);
  io.Params().SetDpiX(params.DpiX);
  io.Params().SetDpiY(72);
  if (control & 2) io.Params().IPTC_Info.AddRecord(2, 120, 4, "note");
  if (control & 4) io.Params().XMP_Info = "<x:xmpmeta/>";
  io.SetStreamHeaders(control & 16);
  TNulStream nul;
  try {
    io.SaveToStreamJpeg(nul);
  } catch (...) {
    std::abort();
  }
  return 0;
}
