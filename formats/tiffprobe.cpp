// TIFF page count and the recognisers of TIFF-structured streams (plain TIFF,
// TIFF-based camera raw, HD Photo), and the transfer of a record's EXIF tags
// into a TIFF-structured file written by someone else.
#include <cstring>

#include "core/iebytes.h"
#include "core/iestreams.h"
#include "core/ietiffhandler.h"
#include "core/ieparams.h"
#include "formats/tiffdir.h"
#include "formats/tiffilt.h"
#include "platform/base/processrole.h"

namespace {

// Puts the stream back where the probe found it.
class TPositionKeeper {
public:
  explicit TPositionKeeper(TStream& s) : fS(s), fPos(s.Position()) {}
  ~TPositionKeeper() { fS.Seek(fPos, soBeginning); }
  TPositionKeeper(const TPositionKeeper&) = delete;
  TPositionKeeper& operator=(const TPositionKeeper&) = delete;
  int64_t Start() const { return fPos; }

private:
  TStream& fS;
  int64_t fPos;
};


// Reads the header at the stream's position and IFD 0 into Dir. Needs more
// than 8 bytes from the position; "MM" with 0xBA at offset 8 is not TIFF.
// Only "II" when IntelOnly.
bool LoadFirstIFD(TStream& s, TIFFDirectory& dir, bool IntelOnly) {
  const int64_t base = s.Position();
  const int64_t size = s.Size();
  if (size - base <= 8) return false;
  uint8_t h[9] = {0};
  if (s.Read(h, 9) != 9) return false;
  const bool intel = h[0] == 'I' && h[1] == 'I';
  const bool motorola = h[0] == 'M' && h[1] == 'M';
  if (!intel && !(motorola && !IntelOnly)) return false;
  if (motorola && h[8] == 0xBA) return false;
  const uint32_t first = iebytes::Get32(h + 4, intel);
  if (first == 0 || base + int64_t(first) >= size) return false;
  dir.IsIntel = intel;
  dir.Stream = &s;
  dir.BaseOffset = base;
  int counted = 0;
  return TIFFReadIFD(0, first, dir, counted);
}

bool HasTag(const TIFFDirectory& d, uint16_t tag) { return TIFFFindTag(tag, d) >= 0; }

// The tags the EXIF transfer copies, in this order.
constexpr uint16_t kEXIFTransferTags[] = {271,   272,   306,   274,   282,   283,   296,   305,
                                          315,   318,   531,   319,   529,   532,   33432, 18246,
                                          40091, 40092, 40093, 40094, 40095, 34665, 34853};

}  // namespace

int TIFFImageCount(TStream& Stream) {
  if (!IEOutsideReadMayRun("a frame count")) return 0;
  TPositionKeeper keep(Stream);
  std::atomic<bool> abort{false};
  TIOProgressRecord pr(nullptr, nullptr, &abort);
  int pages = 0;
  // Without a record nothing is selected or decoded: the walk only counts.
  LoadTiffStream(nullptr, Stream, pages, nullptr, pr, true, nullptr, true, true, false);
  return pages;
}

bool IsTIFFStream(TStream& Stream) {
  TPositionKeeper keep(Stream);
  TIFFDirectory d;
  return LoadFirstIFD(Stream, d, false) && HasTag(d, 256) && HasTag(d, 257);
}

bool IsRawTIFFStream(TStream& Stream) {
  TPositionKeeper keep(Stream);
  TIFFDirectory d;
  if (!LoadFirstIFD(Stream, d, false)) return false;
  const int dng = TIFFFindTag(50706, d);
  if (dng >= 0 && d.Entries[dng].Type == TIFF_BYTE && d.Entries[dng].Count == 4) return true;
  const int photo = TIFFFindTag(262, d);
  if (photo >= 0 && d.Entries[photo].Type == TIFF_SHORT && d.Entries[photo].Count == 1) {
    const uint32_t v = TIFFEntryValue(d, photo);
    if (v == 32803 || v == 34892) return true;
  }
  // TIFF/EP: sub-images under a small preview.
  if (HasTag(d, 330) && HasTag(d, 37398)) {
    const int64_t w = TIFFGetTagIntAt(d, 256, 0, -1), h = TIFFGetTagIntAt(d, 257, 0, -1);
    if (w >= 0 && h >= 0 && w <= 199 && h <= 199) return true;
  }
  return false;
}

bool IsHDPStream(TStream& Stream) {
  TPositionKeeper keep(Stream);
  TIFFDirectory d;
  if (!LoadFirstIFD(Stream, d, true)) return false;
  for (uint16_t tag : {uint16_t(48256), uint16_t(48257), uint16_t(48129), uint16_t(48320), uint16_t(48321)})
    if (!HasTag(d, tag)) return false;
  return true;
}

bool TIFFCopyEXIFToStream(TStream* Source, TStream* Target, const std::string& SourceFileName, int TargetPage,
                          const std::string& TargetFileName, TIOParamsVals& Params) {
  // The record's tags as a TIFF of one directory.
  TMemoryStream block;
  {
    std::atomic<bool> abort{false};
    TIOProgressRecord pr(nullptr, nullptr, &abort);
    TIOParamsVals copy;
    copy.Assign(Params);
    if (SaveTiffStream(block, 0, nullptr, copy, pr) != 1 || abort) return false;
  }
  block.SetPosition(0);
  TIETIFFHandler exif(block);
  if (exif.PageCount() < 1) return false;

  // The structure to rewrite.
  const int64_t start = Source ? Source->Position() : 0;
  std::unique_ptr<TIETIFFHandler> target;
  if (Source) {
    target = std::make_unique<TIETIFFHandler>(*Source);
    Source->Seek(start, soBeginning);
  } else {
    target = std::make_unique<TIETIFFHandler>(SourceFileName);
  }
  if (target->PageCount() < 1 || TargetPage < 0 || TargetPage >= target->PageCount()) return false;
  // Tags copy only between structures of one byte order (ours are "II").
  if (target->BigEndian != exif.BigEndian) return false;
  for (uint16_t tag : kEXIFTransferTags) {
    const int at = exif.FindTag(0, tag);
    if (at >= 0) target->CopyTag(TargetPage, at, 0, exif);
  }

  // The new bytes in memory first: nothing is written unless they are whole.
  TMemoryStream out;
  target->SaveToStream(out);
  if (out.Size() <= 8) return false;
  if (Target) {
    const int64_t at = Target == Source ? start : Target->Position();
    Target->Seek(at, soBeginning);
    std::atomic<bool> failed{false};
    IESafeStreamWrite(*Target, &failed, out.Memory(), out.Size());
    if (failed) return false;
    // A shorter result leaves no old tail behind.
    Target->SetSize(at + out.Size());
    return true;
  }
  if (TargetFileName.empty()) return false;
  try {
    TIEWideFileStream file(TargetFileName, ieFileCreateMode, iefcAtomic);
    std::atomic<bool> failed{false};
    IESafeStreamWrite(file, &failed, out.Memory(), out.Size());
    if (failed) return false;
    file.Commit();
  } catch (const std::exception&) {
    return false;
  }
  return true;
}
