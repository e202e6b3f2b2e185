// The EXIF block reader and writer on the TIFF reader and writer.
#include "formats/tiffexif.h"
#include "platform/base/processrole.h"

#include <algorithm>
#include <cstring>
#include <memory>

#include "core/iebitmap.h"
#include "core/ieexifheader.h"
#include "core/ieparams.h"
#include "core/ieplatformutils.h"
#include "formats/tiffilt.h"

namespace {

constexpr uint8_t kExifId[6] = {'E', 'x', 'i', 'f', 0, 0};
// The usual size of an EXIF thumbnail, for one that does not fit.
constexpr int32_t kThumbnailSide = 160;

// The orientation that undoes another: the quarter turns swap, the mirrors,
// the half turn and the diagonal flips are their own inverse.
int InverseOrientation(int o) { return o == 6 ? 8 : o == 8 ? 6 : o; }

// A copy reduced to fit side x side, or null when it cannot be made.
std::unique_ptr<TIEBitmap> Reduced(TIEBitmap& src, int32_t side) {
  const int32_t w = src.Width(), h = src.Height();
  if (w <= 0 || h <= 0) return nullptr;
  const double f = std::min(1.0, std::min(double(side) / w, double(side) / h));
  const int32_t nw = std::max(1, int32_t(w * f + 0.5)), nh = std::max(1, int32_t(h * f + 0.5));
  auto out = std::make_unique<TIEBitmap>();
  if (!out->Allocate(nw, nh, ie24RGB)) return nullptr;
  out->Fill(0);
  src.RenderToTIEBitmap(out.get(), 0, 0, nw, nh, 0, 0, w, h, 255, rfTriangle, 0);
  return out;
}

// The tags, then the thumbnail as page 1 (when given), into a new block.
bool BuildBlock(TIOParamsVals& Params, TIEBitmap* Thumbnail, TMemoryStream& Out) {
  std::atomic<bool> abort{false};
  TIOProgressRecord pr(nullptr, nullptr, &abort);
  Out.SetSize(0);
  Out.SetPosition(0);
  if (SaveTiffStream(Out, 0, nullptr, Params, pr) != 1 || abort) return false;
  if (!Thumbnail) return true;
  TIOParamsVals t;
  t.SetImageIndex(1);
  t.TIFF_Compression = 6;
  t.EXIF_HasEXIFData = false;
  Out.SetPosition(0);
  const bool ok = SaveTiffStream(Out, 1, Thumbnail, t, pr) == 2 && !abort;
  Out.SetPosition(Out.Size());
  return ok;
}

}  // namespace

bool IESaveEXIFToBuffer(TIOParamsVals& Params, bool WithIdentifier, std::vector<uint8_t>& Block) {
  Block.clear();
  // The thumbnail as it is to be stored: turned back by the orientation.
  std::unique_ptr<TIEBitmap> thumb;
  if (Params.EXIF_Bitmap && !Params.EXIF_Bitmap->IsEmpty() && Params.EXIF_Bitmap->Width() > 0) {
    thumb = std::make_unique<TIEBitmap>();
    thumb->Assign(Params.EXIF_Bitmap.get());
    thumb->RemoveAlphaChannel();
    const int o = Params.EXIF_Orientation;
    if (o >= 2 && o <= 8) IEAdjustOrientation(thumb.get(), InverseOrientation(o));
  }
  TMemoryStream block;
  const int64_t room = IEEXIFMaxBlock - (WithIdentifier ? 6 : 0);
  bool ok = BuildBlock(Params, thumb.get(), block);
  if (WithIdentifier && thumb && (!ok || block.Size() > room)) {
    // Too long for one segment: a thumbnail of the usual size, else none.
    std::unique_ptr<TIEBitmap> small = Reduced(*thumb, kThumbnailSide);
    ok = small && BuildBlock(Params, small.get(), block) && block.Size() <= room;
    if (!ok) ok = BuildBlock(Params, nullptr, block);
  }
  if (!ok) return false;
  const uint8_t* p = static_cast<const uint8_t*>(block.Memory());
  if (WithIdentifier) Block.assign(kExifId, kExifId + 6);
  Block.insert(Block.end(), p, p + block.Size());
  return true;
}

bool IELoadEXIFFromBuffer(const void* Data, int64_t Length, TIOParamsVals& Params) {
  if (!IEOutsideReadMayRun("an EXIF parse")) return false;
  if (!IEIsExifHeader(Data, Length)) return false;
  TMemoryStream s;
  if (Length > 6) s.WriteBuffer(static_cast<const uint8_t*>(Data) + 6, Length - 6);
  s.SetPosition(0);
  if (!Params.EXIF_Bitmap) Params.EXIF_Bitmap = std::make_unique<TIEBitmap>();
  Params.EXIF_Bitmap->FreeImage(true);
  // A record of its own, without owner: what the block says reaches no view
  // but through the copy below.
  TIOParamsVals t;
  std::atomic<bool> abort{false};
  TIOProgressRecord pr(nullptr, nullptr, &abort);
  int pages = 0;
  LoadTiffStream(nullptr, s, pages, &t, pr, true, nullptr, true, true, false);
  IECopyEXIF(t, Params);
  Params.EXIF_HasEXIFData = true;
  // The thumbnail: page 1.
  t.SetImageIndex(1);
  s.SetPosition(0);
  abort = false;
  LoadTiffStream(Params.EXIF_Bitmap.get(), s, pages, &t, pr, false, nullptr, true, true, true);
  if (abort) Params.EXIF_Bitmap->FreeImage(true);
  else IEAdjustOrientation(Params.EXIF_Bitmap.get(), Params.TIFF_Orientation);
  return true;
}

bool IELoadEXIFFromRawStream(TStream& Stream, TIOParamsVals& Params) {
  if (!IEOutsideReadMayRun("an EXIF parse")) return false;
  const int64_t start = Stream.Position();
  if (!Params.EXIF_Bitmap) Params.EXIF_Bitmap = std::make_unique<TIEBitmap>();
  Params.EXIF_Bitmap->FreeImage(true);
  std::atomic<bool> abort{false};
  TIOProgressRecord pr(nullptr, nullptr, &abort);
  int pages = 0;
  TIOParamsVals t;
  LoadTiffStream(nullptr, Stream, pages, &t, pr, true, nullptr, true, true, false);
  Stream.Seek(start, soBeginning);
  IECopyEXIF(t, Params);
  Params.EXIF_HasEXIFData = true;

  // The sizes of pages 0 and 1 first; then only the page the rule can take is
  // decoded: the narrower one, or the only one with a size.
  int32_t widths[2] = {0, 0};
  for (int k = 0; k < 2; ++k) {
    TIOParamsVals q;
    q.SetImageIndex(k);
    abort = false;
    LoadTiffStream(nullptr, Stream, pages, &q, pr, true, nullptr, true, true, false);
    Stream.Seek(start, soBeginning);
    if (!abort) widths[k] = std::max(0, q.Width);
  }
  auto decode = [&](int k, TIEBitmap& out) {
    TIOParamsVals q;
    q.SetImageIndex(k);
    abort = false;
    LoadTiffStream(&out, Stream, pages, &q, pr, false, nullptr, true, true, false);
    Stream.Seek(start, soBeginning);
    if (abort) out.FreeImage(true);
    return !out.IsEmpty() && out.Width() > 0;
  };
  int candidate = -1;
  if (widths[0] > 0 && (widths[0] < widths[1] || widths[1] == 0)) candidate = 0;
  else if (widths[1] > 0 && (widths[1] < widths[0] || widths[0] == 0)) candidate = 1;
  if (candidate >= 0) {
    TIEBitmap page;
    if (decode(candidate, page)) {
      if (!page.IsAllZero()) Params.EXIF_Bitmap->Assign(&page);
    } else {
      // The candidate does not decode: it counts as empty, so the other page
      // is the only one with a size.
      const int other = 1 - candidate;
      TIEBitmap second;
      if (widths[other] > 0 && decode(other, second) && !second.IsAllZero()) Params.EXIF_Bitmap->Assign(&second);
    }
  }
  Stream.Seek(start, soBeginning);
  return true;
}

bool IELoadEXIFFromStream(TStream& Stream, TIOParamsVals& Params) {
  if (!IEOutsideReadMayRun("an EXIF parse")) return false;
  const int64_t start = Stream.Position();
  if (!Params.EXIF_Bitmap) Params.EXIF_Bitmap = std::make_unique<TIEBitmap>();
  Params.EXIF_Bitmap->FreeImage(true);
  std::atomic<bool> abort{false};
  TIOProgressRecord pr(nullptr, nullptr, &abort);
  int pages = 0;
  LoadTiffStream(nullptr, Stream, pages, &Params, pr, true, nullptr, true, true, false);
  Stream.Seek(start, soBeginning);
  return true;
}
