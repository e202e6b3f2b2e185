// The frame loaders of the multi-image component: one common frame that
// turns every frame or page of a stream into an item of the attached view,
// driven by the GIF, TIFF, icon, multi-page PCX and DICOM readers, and the
// file openers around them.
#include <algorithm>
#include <cstring>
#include <filesystem>
#include <memory>
#include <unordered_set>
#include <vector>

#include "core/iebitmap.h"
#include "core/iemask.h"
#include "core/iequantizer.h"
#include "core/iestreams.h"
#include "core/ieutils.h"
#include "core/zodizevi.h"
#include "formats/bmpfilt.h"
#include "formats/giffilter.h"
#include "formats/iedicom.h"
#include "formats/pcxfilter.h"
#include "formats/tiffilt.h"
#include "io/iegifcompose.h"
#include "io/iemio.h"
#include "platform/base/processrole.h"
#include "io/ieparamsfields.h"
#include "io/vizidadio.h"

namespace {

// A name that exists but is not a regular file (a folder, a pipe, a device)
// holds no image, and opening a pipe would wait for a writer.
bool ExistsButNotRegular(const std::string& name) {
  std::error_code ec;
  const auto st = std::filesystem::status(std::filesystem::path(name), ec);
  return !ec && std::filesystem::exists(st) && !std::filesystem::is_regular_file(st);
}

// A read-only view of pieces of another stream (or of bytes of its own) laid
// end to end: the frame loaders show a reader one frame of a long file as if
// it were the file's only frame, so no frame costs a walk over the ones
// before it. Positions are relative to the view's start.
class TSplicedStream : public TStream {
public:
  explicit TSplicedStream(TStream& source) : fSource(source) {}
  // Bytes [from, to) of the source, relative to base.
  void AddSource(int64_t base, int64_t from, int64_t to) {
    if (to > from) Add({base + from, to - from, {}});
  }
  void AddBytes(std::vector<uint8_t> bytes) {
    const int64_t n = static_cast<int64_t>(bytes.size());
    if (n > 0) Add({-1, n, std::move(bytes)});
  }
  int64_t Read(void* buffer, int64_t count) override {
    int64_t done = 0;
    auto* out = static_cast<uint8_t*>(buffer);
    while (done < count && fPosition < fSize) {
      // The piece holding the position (the pieces are few).
      size_t k = 0;
      while (k + 1 < fPieces.size() && fPieces[k + 1].at <= fPosition) ++k;
      const TPiece& p = fPieces[k];
      const int64_t inside = fPosition - p.at;
      const int64_t n = std::min(count - done, p.length - inside);
      int64_t got = 0;
      if (p.from < 0) {
        std::memcpy(out + done, p.bytes.data() + inside, size_t(n));
        got = n;
      } else {
        fSource.Seek(p.from + inside, soBeginning);
        got = fSource.Read(out + done, n);
      }
      if (got <= 0) break;
      done += got;
      fPosition += got;
      if (got < n) break;
    }
    return done;
  }
  int64_t Write(const void*, int64_t) override { return 0; }
  int64_t Seek(int64_t offset, TSeekOrigin origin) override {
    const int64_t base = origin == soBeginning ? 0 : origin == soCurrent ? fPosition : fSize;
    fPosition = std::max<int64_t>(0, base + offset);
    return fPosition;
  }
  int64_t Size() override { return fSize; }

private:
  struct TPiece {
    int64_t from;  // source position, or -1 for own bytes
    int64_t length;
    std::vector<uint8_t> bytes;
    int64_t at = 0;  // position in the view
  };
  void Add(TPiece p) {
    p.at = fSize;
    fSize += p.length;
    fPieces.push_back(std::move(p));
  }
  TStream& fSource;
  std::vector<TPiece> fPieces;
  int64_t fSize = 0;
  int64_t fPosition = 0;
};

bool FramesReadAt(TStream& s, int64_t at, void* buffer, int64_t count) {
  s.Seek(at, soBeginning);
  return s.Read(buffer, count) == count;
}

// The pages of a TIFF file that starts at base: each page's directory offset
// and where its next-directory field lies (-1 when it cannot be read). The
// walk stops at a loop, an empty directory, cut data or 65,536 pages, as the
// reader's own walk does. Empty when the header is not a TIFF one.
struct TTIFFPage {
  uint32_t offset;
  int64_t nextField;
};
std::vector<TTIFFPage> IndexTIFF(TStream& s, int64_t base, bool& intel) {
  std::vector<TTIFFPage> pages;
  uint8_t h[8];
  if (!FramesReadAt(s, base, h, 8) || !((h[0] == 'I' && h[1] == 'I') || (h[0] == 'M' && h[1] == 'M'))) return pages;
  intel = h[0] == 'I';
  auto u16 = [intel](const uint8_t* b) { return intel ? uint32_t(b[0] | b[1] << 8) : uint32_t(b[0] << 8 | b[1]); };
  auto u32 = [intel](const uint8_t* b) {
    return intel ? uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 24
                 : uint32_t(b[3]) | uint32_t(b[2]) << 8 | uint32_t(b[1]) << 16 | uint32_t(b[0]) << 24;
  };
  if (u16(h + 2) != 42) return pages;
  std::unordered_set<uint32_t> seen;
  uint32_t offset = u32(h + 4);
  while (offset != 0 && pages.size() < 65536 && seen.insert(offset).second) {
    uint8_t c[2];
    if (!FramesReadAt(s, base + offset, c, 2) || u16(c) == 0) break;
    const int64_t nextField = int64_t(offset) + 2 + 12 * int64_t(u16(c));
    uint8_t n[4];
    if (!FramesReadAt(s, base + nextField, n, 4)) {
      pages.push_back({offset, -1});
      break;
    }
    pages.push_back({offset, nextField});
    offset = u32(n);
  }
  return pages;
}

// The blocks of a GIF file that starts at base: where the frames' data begin
// (after the screen descriptor and global table) and, for each frame, the
// range from the end of the frame before (its extensions included) to the
// end of its image data. Empty when the header is not a GIF one.
struct TGIFIndex {
  int64_t dataStart = 0;
  std::vector<std::pair<int64_t, int64_t>> frames;
};
TGIFIndex IndexGIF(TStream& s, int64_t base) {
  TGIFIndex index;
  uint8_t h[13];
  if (!FramesReadAt(s, base, h, 13) || std::memcmp(h, "GIF", 3) != 0) return index;
  const int64_t size = s.Size() - base;
  int64_t at = 13 + ((h[10] & 0x80) ? 3 * (int64_t(2) << (h[10] & 7)) : 0);
  if (at >= size) return index;
  index.dataStart = at;
  int64_t frameStart = at;
  // Skips the sub-blocks from at; false when the data end first.
  auto skipBlocks = [&s, base, size](int64_t& p) {
    uint8_t len = 0;
    while (p < size) {
      if (!FramesReadAt(s, base + p, &len, 1)) return false;
      p += 1 + len;
      if (len == 0) return p <= size;
    }
    return false;
  };
  while (at < size) {
    uint8_t intro = 0;
    if (!FramesReadAt(s, base + at, &intro, 1) || intro == 0x3B) break;
    ++at;
    if (intro == 0x21) {
      ++at;  // the label
      if (!skipBlocks(at)) break;
    } else if (intro == 0x2C) {
      uint8_t d[9];
      if (!FramesReadAt(s, base + at, d, 9)) break;
      at += 9 + ((d[8] & 0x80) ? 3 * (int64_t(2) << (d[8] & 7)) : 0);
      if (at > size) break;
      ++at;  // the code size
      const bool whole = skipBlocks(at);
      index.frames.emplace_back(frameStart, std::min(at, size));
      frameStart = at;
      if (!whole) break;
    }
  }
  return index;
}

}  // namespace

// ---------------------------------------------------------------------------
// File openers

void TVizidAdMIO::LoadFileWith(const std::string& FileName, void (TVizidAdMIO::*StreamLoader)(TStream&)) {
  TFinishScope finish(*this);
  SetAborting(false);
  if (ExistsButNotRegular(FileName)) {
    SetAborting(true);
    return;
  }
  TIEWideFileStream file(FileName, fmOpenRead | fmShareDenyWrite);
  TIEBufferedReadStream buffered(file, true, 65536);
  struct TNameScope {
    std::string& name;
    ~TNameScope() { name.clear(); }
  } nameScope{fCurrentFileName};
  fCurrentFileName = FileName;
  (this->*StreamLoader)(buffered);
}

void TVizidAdMIO::LoadFromFileGIF(const std::string& FileName) {
  LoadFileWith(FileName, &TVizidAdMIO::LoadFromStreamGIF);
}
void TVizidAdMIO::LoadFromFileTIFF(const std::string& FileName) {
  LoadFileWith(FileName, &TVizidAdMIO::LoadFromStreamTIFF);
}
void TVizidAdMIO::LoadFromFileICO(const std::string& FileName) {
  LoadFileWith(FileName, &TVizidAdMIO::LoadFromStreamICO);
}
void TVizidAdMIO::LoadFromFileDCX(const std::string& FileName) {
  LoadFileWith(FileName, &TVizidAdMIO::LoadFromStreamDCX);
}
void TVizidAdMIO::LoadFromFileDICOM(const std::string& FileName) {
  LoadFileWith(FileName, &TVizidAdMIO::LoadFromStreamDICOM);
}

// ---------------------------------------------------------------------------
// The stream loaders

void TVizidAdMIO::LoadFromStreamGIF(TStream& Stream) {
  TIEMIOFrameReader r;
  r.FileType = ioGIF;
  r.DefaultDPI = false;
  r.ComposeGIF = true;
  // Frame j is read from a view holding the header, the frame's own blocks
  // and the trailer, so a long animation is walked once.
  const int64_t base = Stream.Position();
  auto index = std::make_shared<TGIFIndex>(IndexGIF(Stream, base));
  Stream.SetPosition(base);
  r.Read = [index, base](TStream& s, TIEBitmap& b, TIOParamsVals& p, TIOProgressRecord& pr,
                         std::unique_ptr<TIEMask>& m, int& count) {
    const int32_t j = p.ImageIndex;
    if (index->frames.empty() || j >= static_cast<int32_t>(index->frames.size())) {
      ReadGIFStream(s, &b, count, p, pr, false, m, false);
      return;
    }
    TSplicedStream frame(s);
    frame.AddSource(base, 0, index->dataStart);
    frame.AddSource(base, index->frames[size_t(j)].first, index->frames[size_t(j)].second);
    frame.AddBytes({0x3B});
    p.SetImageIndex(0);
    int frames = 0;
    ReadGIFStream(frame, &b, frames, p, pr, false, m, false);
    count = static_cast<int>(index->frames.size());
    p.SetImageCount(count);
  };
  LoadFrames(Stream, r);
}

void TVizidAdMIO::LoadFromStreamTIFF(TStream& Stream) {
  TIEMIOFrameReader r;
  r.FileType = ioTIFF;
  // Page j is read from a view of the file whose header points to page j and
  // whose page j ends the chain, so a long file is walked once.
  bool intel = true;
  const int64_t base = Stream.Position();
  auto pages = std::make_shared<std::vector<TTIFFPage>>(IndexTIFF(Stream, base, intel));
  Stream.SetPosition(base);
  r.Read = [pages, base, intel](TStream& s, TIEBitmap& b, TIOParamsVals& p, TIOProgressRecord& pr,
                                std::unique_ptr<TIEMask>& m, int& count) {
    const int32_t j = p.ImageIndex;
    if (pages->empty() || j >= static_cast<int32_t>(pages->size())) {
      LoadTiffStream(&b, s, count, &p, pr, false, &m, true, false, false);
      return;
    }
    const TTIFFPage& page = (*pages)[size_t(j)];
    auto le32 = [intel](uint32_t v) {
      return intel ? std::vector<uint8_t>{uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)}
                   : std::vector<uint8_t>{uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)};
    };
    const int64_t size = s.Size() - base;
    TSplicedStream one(s);
    one.AddSource(base, 0, 4);
    one.AddBytes(le32(page.offset));
    if (page.nextField >= 0) {
      one.AddSource(base, 8, page.nextField);
      one.AddBytes(le32(0));
      one.AddSource(base, page.nextField + 4, size);
    } else {
      one.AddSource(base, 8, size);
    }
    p.SetImageIndex(0);
    int pagesRead = 0;
    LoadTiffStream(&b, one, pagesRead, &p, pr, false, &m, true, false, false);
    count = static_cast<int>(pages->size());
    p.SetImageCount(count);
  };
  LoadFrames(Stream, r);
}

void TVizidAdMIO::LoadFromStreamICO(TStream& Stream) {
  TIEMIOFrameReader r;
  r.FileType = ioICO;
  r.DefaultDPI = false;
  r.AdjustDPI = false;
  r.Count = [](TStream& s) { return ICOImageCount(s); };
  r.Read = [](TStream& s, TIEBitmap& b, TIOParamsVals& p, TIOProgressRecord& pr, std::unique_ptr<TIEMask>& m,
              int&) { ReadICOStream(s, &b, p, false, m, pr, false); };
  LoadFrames(Stream, r);
}

void TVizidAdMIO::LoadFromStreamDCX(TStream& Stream) {
  TIEMIOFrameReader r;
  r.FileType = ioDCX;
  r.ZeroCountRunsFrame0 = false;
  r.Count = [](TStream& s) { return GetDcxPageCount(s); };
  r.Read = [](TStream& s, TIEBitmap& b, TIOParamsVals& p, TIOProgressRecord& pr, std::unique_ptr<TIEMask>&,
              int&) { LoadDcxStream(s, &b, p, false, pr); };
  LoadFrames(Stream, r);
}

void TVizidAdMIO::LoadFromStreamDICOM(TStream& Stream) {
  TIEMIOFrameReader r;
  r.FileType = ioDICOM;
  r.ZeroCountRunsFrame0 = false;
  r.Count = [](TStream& s) { return DICOMFrameCount(s); };
  r.Read = [](TStream& s, TIEBitmap& b, TIOParamsVals& p, TIOProgressRecord& pr, std::unique_ptr<TIEMask>&,
              int&) { ReadDICOMStream(s, p, &b, false, pr); };
  LoadFrames(Stream, r);
}

bool IEChargeViewItem() {
  return IELoadChargeMemory(static_cast<int64_t>(sizeof(TIOParamsVals)) + IEViewItemBytes);
}

// ---------------------------------------------------------------------------
// The common frame

namespace {
// Whether a composed screen (ie24RGB) converts to format without losing a
// colour: black and white only for 1 bit, at most 256 colours for a palette.
bool FormatHoldsScreen(TIEBitmap& screen, TIEPixelFormat format) {
  if (format == ie8p) {
    TRGB palette[256];
    return CollectExactPalette(&screen, 256, palette) != nullptr;
  }
  if (format != ie1g) return true;
  for (int32_t y = 0; y < screen.Height(); ++y) {
    const TRGB* px = screen.GetRGBRow(y);
    for (int32_t x = 0; x < screen.Width(); ++x) {
      const TRGB c = px[x];
      if (!(c == TRGB{0, 0, 0}) && !(c == TRGB{255, 255, 255})) return false;
    }
  }
  return true;
}
}  // namespace

void TVizidAdMIO::LoadFrames(TStream& Stream, const TIEMIOFrameReader& Reader) {
  TFinishScope finish(*this);
  if (!fView || !Reader.Read) {
    SetAborting(true);
    return;
  }
  TIEAbstractMView* view = fView;
  // Whatever way the load ends, the view is refreshed and unlocked once.
  view->LockPaint();
  struct TUnlock {
    TVizidAdMIO& mio;
    TIEAbstractMView* view;
    ~TUnlock() {
      if (mio.fView == view) mio.RefreshView();
      view->UnlockPaint();
    }
  } unlock{*this, view};

  if (!IEOutsideReadMayRun("a read of a file's frames")) return SetAborting(true);
  SetAborting(false);
  TIOProgressRecord progress = MakeProgress();
  const int64_t start = Stream.Position();
  // One budget for the file and every item it fans out into: a header's page
  // or frame count, and pages that share their data, buy nothing.
  TIELoadScope load(IELoadDataBytes(Stream), IELoadExpansionOf(Reader.FileType));
  int32_t i = view->SelectedImage();
  if (i < 0) i = view->ImageCount();
  int count = 0;
  if (Reader.Count) {
    count = Reader.Count(Stream);
    Stream.SetPosition(start);
    if (count <= 0 && !Reader.ZeroCountRunsFrame0) return;
  }

  std::unique_ptr<TIEGIFCompositor> compositor;
  int32_t previousDelay = 100;
  for (int32_t j = 0;; ++j, ++i) {
    if (!IEChargeViewItem()) {
      SetAborting(true);
      break;
    }
    view->InsertImage(i);
    // The item being filled goes again unless it was stored.
    struct TItemScope {
      TIEAbstractMView* view;
      int32_t index;
      bool keep = false;
      ~TItemScope() {
        if (!keep) view->DeleteImage(index);
      }
    } item{view, i};
    TIOParamsVals* record = Params(i);
    if (!record || fView != view) {
      SetAborting(true);
      break;
    }
    TIEBitmap bitmap;
    Stream.SetPosition(start);
    record->SetImageIndex(j);
    record->IsNativePixelFormat = fNativePixelFormat;
    std::unique_ptr<TIEMask> mask;
    int frames = count;
    const int64_t claimedBefore = load.ClaimedPixels();
    Reader.Read(Stream, bitmap, *record, progress, mask, frames);
    if (!Reader.Count) count = frames;
    // A frame whose reader made no size check is claimed here, so that its
    // items add up against the file's bytes all the same.
    if (!bitmap.IsEmpty() && load.ClaimedPixels() == claimedBefore &&
        !IELoadClaimPixels(int64_t{bitmap.Width()} * bitmap.Height(), -1, IELoadExpansionOf(Reader.FileType)))
      SetAborting(true);
    // The record stays with the item: what it holds (a header's elements,
    // profiles, text) is charged as it is, so that a file of many frames
    // that each repeat a large header cannot cost more than its data may.
    if (!IELoadChargeMemory(IERecordHeldBytes(*record)) || load.Refused()) SetAborting(true);
    TVizidAdIO::MaskToAlpha(bitmap, mask);
    if (Reader.DefaultDPI) SetDefaultDPIIfMissing(*record);
    if (Reader.AdjustDPI && fAutoAdjustDPI && !bitmap.IsEmpty() && !Aborting()) {
      // Unequal resolutions made equal: the frame takes the stretched copy.
      std::unique_ptr<TIEBitmap> adjusted(::AdjustDPI(&bitmap, record, fFilteredAdjustDPI));
      if (adjusted.get() == &bitmap) adjusted.release();
      else if (adjusted) adjusted->MoveImageTo(&bitmap);
    }
    record->SetImageIndex(i);
    record->FileType = Reader.FileType;
    record->FileName = fCurrentFileName;
    // A reader that gives no pixels for a frame that exists has failed,
    // whatever it reported.
    if (count > 0 && bitmap.IsEmpty()) SetAborting(true);
    if (Aborting() || count <= 0) break;

    int32_t delay = 100;
    TIEBitmap* image = &bitmap;
    TIEBitmap converted;
    if (Reader.ComposeGIF) {
      if (count > 1) {
        // The item holds the whole screen as it looks after this frame, in
        // the frame's own pixel format where that holds every colour of it
        // (frames with tables of their own add up to more than one table
        // holds), else in the canvas's 24 bits.
        const TIEPixelFormat format = bitmap.PixelFormat();
        if (!compositor) {
          compositor = std::make_unique<TIEGIFCompositor>();
          // The canvas is the file's screen; each item's copy of it is
          // claimed below.
          TGIFFramesExtent extent;
          const int64_t at = Stream.Position();
          Stream.SetPosition(start);
          if (ScanGIFFrames(Stream, extent)) compositor->Plan(extent);
          Stream.SetPosition(at);
        }
        // Each item keeps a copy of the whole canvas: a picture of its own,
        // claimed against the file's bytes at the format's entry.
        if (!compositor->Add(bitmap, *record) ||
            !IEInputClaim(compositor->Canvas().Width(), compositor->Canvas().Height(), -1,
                          IELoadExpansionOf(Reader.FileType))) {
          SetAborting(true);
          break;
        }
        image = &compositor->Canvas();
        if (format != ie24RGB && FormatHoldsScreen(*image, format)) {
          converted.Assign(image);
          if (!converted.ConvertPixelFormat(format)) {
            SetAborting(true);
            break;
          }
          image = &converted;
        }
        record->GIF_Disposal = 2;
        record->GIF_XPosition = record->GIF_YPosition = 0;
        // The screen's colours, not the frame's palette alone (as a view's frame).
        record->BitsPerSample = 8;
        record->SamplesPerPixel = 1;
        record->Width = record->OriginalWidth = image->Width();
        record->Height = record->OriginalHeight = image->Height();
      }
      delay = record->GIF_DelayTime < 1 ? previousDelay : record->GIF_DelayTime * 10;
      previousDelay = delay;
      view->SetImageBackground(i, TRGBToTColor(record->GIF_BackgroundColor));
    }
    view->SetIEBitmap(i, image);
    view->SetImageDelayTime(i, delay);
    item.keep = true;
    if (OnProgress) OnProgress(this, IEProgressPercent(j, IEProgressFactor(count)));
    if (Aborting() || j + 1 >= count) break;
  }
}
