// TWAIN image transfers: after MSG_XFERREADY, the image information, then a
// native (DIB), buffered (memory strips) or file transfer into the session's
// bitmap, or, in multi-image mode, into a new bitmap per page handed to the
// callback. Strip geometry comes from the source and is checked before any
// row is written; a page that did not arrive whole is never handed on.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>

#include "core/iebitmap.h"
#include "core/ieconversions.h"
#include <cmath>
#include "core/iedib.h"
#include "core/zodizevi.h"
#include "core/iefilebuffer.h"
#include "core/ieparams.h"
#include "core/ieprogress.h"
#include "io/iedetect.h"
#include "io/ietwain.h"
#include "io/vizidadio.h"

namespace {

std::string XferName(const TIETWSession& S) { return S.MultiImage ? "IETW_XferReadyMulti" : "IETW_XferReady"; }

// A stored strip of an image of unknown length: its header, its row (kept
// signed: a strip above the image fails once the length is known) and where
// its bytes start in the growing buffer.
struct TStoredStrip {
  TW_IMAGEMEMXFER Header;
  int64_t Y;
  size_t Offset;
};

TIEPixelFormat TargetFormat(const TIETWSession& S) {
  const int bpp = S.ImageInfo.BitsPerPixel;
  if (S.Native) {
    switch (bpp) {
      case 1:
        return ie1g;
      case 8:
        return ie8g;
      case 16:
        return ie16g;
      case 24:
        return ie24RGB;
      case 48:
        return ieRGB48;
      default:
        break;
    }
  }
  return (bpp == 1 && S.ImageInfo.SamplesPerPixel == 1) ? ie1g : ie24RGB;
}

// Bits and samples of the image information into a parameters record.
void InfoToParams(const TW_IMAGEINFO& info, TIOParamsVals& p) {
  const int bpp = info.BitsPerPixel;
  if (bpp >= 1 && bpp <= 8) {
    p.BitsPerSample = bpp;
    p.SamplesPerPixel = 1;
  } else if (bpp == 16) {
    p.BitsPerSample = 16;
    p.SamplesPerPixel = 1;
  } else if (bpp == 24) {
    p.BitsPerSample = 8;
    p.SamplesPerPixel = 3;
  } else if (bpp == 48) {
    p.BitsPerSample = 16;
    p.SamplesPerPixel = 3;
  }
  p.SetDpiX(static_cast<int32_t>(std::lround(IEFix32ToDouble(info.XResolution))));
  p.SetDpiY(static_cast<int32_t>(std::lround(IEFix32ToDouble(info.YResolution))));
  p.Width = info.ImageWidth;
  p.OriginalWidth = info.ImageWidth;
  p.Height = info.ImageLength;
  p.OriginalHeight = info.ImageLength;
  p.FreeColorMap();
}

}  // namespace

// The image information step; in multi-image mode Target receives a new
// bitmap (owned by the caller), else the session's bitmap is allocated.
bool IETW_ImageInfo(TIETWSession& S, std::unique_ptr<TIEBitmap>& Target) {
  const std::string name = XferName(S) + ".ImageInfo";
  IETWainLog(name);
  bool result = false;
  try {
    S.ImageInfo = TW_IMAGEINFO{};
    if (!IETW_DS(S, DG_IMAGE, DAT_IMAGEINFO, MSG_GET, &S.ImageInfo)) {
      IETW_AbortAllPendingXfers(S);
      IETWainLog(name + " : not available!");
      return false;
    }
    const TW_IMAGEINFO& info = S.ImageInfo;
    if (S.TransferMode != 2 && (info.PixelType > 2 || info.Planar != 0 || info.Compression != 0))
      S.TransferMode = 0;
    if (!S.MultiImage && S.IOParams) InfoToParams(info, *S.IOParams);
    S.SizeUnknown = false;
    if (S.Params) S.Params->AcquiredRows = 0;
    if (info.ImageWidth < 0 || info.ImageLength < 0) {
      S.SizeUnknown = true;
      result = true;
    } else if (info.ImageWidth == 0 || info.ImageLength == 0) {
      IETW_AbortAllPendingXfers(S);
    } else {
      // Nothing of the announced size is allocated here: the transfer gives
      // the bitmap the rows that really arrive.
      if (S.MultiImage) Target = std::make_unique<TIEBitmap>();
      result = true;
    }
  } catch (...) {
    IETWainLog("  " + name + " : exception!");
    if (result) {
      IETW_AbortAllPendingXfers(S);
      result = false;
    }
  }
  IETWainLog("  " + name + " : end");
  return result;
}

// One strip into the bitmap; false (nothing written) when its geometry does
// not fit the image or the bytes received.
bool CopyBuffer(TIETWSession& S, TIEBitmap* Bitmap, const TW_IMAGEMEMXFER& X, const uint8_t* Data,
                size_t DataSize, int64_t YOffset) {
  IETWainLog("CopyBuffer compression=" + std::to_string(X.Compression) + " BytesPerRow=" +
             std::to_string(X.BytesPerRow) + " Columns=" + std::to_string(X.Columns) + " Rows=" +
             std::to_string(X.Rows) + " XOffset=" + std::to_string(X.XOffset) + " YOffset=" +
             std::to_string(YOffset) + " BytesWritten=" + std::to_string(X.BytesWritten));
  if (!Bitmap || !Data) return false;
  const int bpp = S.ImageInfo.BitsPerPixel;
  const int64_t width = Bitmap->Width();
  const int64_t xoff = static_cast<int32_t>(X.XOffset);
  const int64_t columns = X.Columns;
  const int64_t stride = X.BytesPerRow;
  const int64_t rows = X.Rows;
  const int64_t rowBytes = (columns * bpp + 7) / 8;
  if (bpp != 1 && bpp != 8 && bpp != 16 && bpp != 24 && bpp != 48) return false;
  if (xoff < 0 || YOffset < 0 || columns > width - xoff || stride < rowBytes) return false;
  // Rows x stride within the bytes written, without the product (two 32-bit
  // counts can pass 64 bits).
  if (X.BytesWritten > DataSize || (rows > 0 && stride > static_cast<int64_t>(X.BytesWritten) / rows)) return false;
  const TIEPixelFormat f = Bitmap->PixelFormat();
  const int64_t height = Bitmap->Height();
  for (int64_t r = 0; r < rows && YOffset + r < height; ++r) {
    const uint8_t* src = Data + r * stride;
    uint8_t* dst = Bitmap->GetScanline(static_cast<int32_t>(YOffset + r));
    switch (bpp) {
      case 1:
        if (f != ie1g) return false;
        CopyBitRun(dst, src, xoff, rowBytes, columns, 0);
        break;
      case 8:
        if (f == ie8g) {
          std::memcpy(dst + xoff, src, static_cast<size_t>(columns));
        } else {
          for (int64_t x = 0; x < columns; ++x) std::memset(dst + (xoff + x) * 3, src[x], 3);
        }
        break;
      case 16:
        if (f == ie16g) {
          std::memcpy(dst + xoff * 2, src, static_cast<size_t>(columns * 2));
        } else {
          for (int64_t x = 0; x < columns; ++x) std::memset(dst + (xoff + x) * 3, src[x * 2 + 1], 3);
        }
        break;
      case 24:
        CopyBGRToRGB(dst + xoff * 3, src, columns);
        break;
      case 48:
        if (f == ieRGB48) {
          std::memcpy(dst + xoff * 6, src, static_cast<size_t>(columns * 6));
        } else {
          for (int64_t x = 0; x < columns; ++x) {
            uint8_t* d = dst + (xoff + x) * 3;
            d[0] = src[x * 6 + 5];
            d[1] = src[x * 6 + 3];
            d[2] = src[x * 6 + 1];
          }
        }
        break;
    }
  }
  IETWainLog("CopyBuffer : Ok");
  return true;
}

namespace {

// A page is given all its announced rows once the data received could hold
// this fraction of it.
constexpr int64_t kWholePageFactor = 8;

// The rows a buffered transfer has placed in its bitmap so far.
struct TPlacedRows {
  bool Allocated = false;  // the bitmap has been given rows for this page
  int64_t Reached = 0;     // the rows down to the lowest one a strip wrote
  int64_t Bytes = 0;       // bytes of the strips placed
};

// One strip into a bitmap that grows with the rows that arrive, so that a
// source which announces a huge page and sends a few rows costs what it
// sent. The bitmap takes rows in steps that double (a whole page copies its
// rows about twice) and the whole announced page once the data that arrived
// could hold an eighth of it (a small page at once). A strip that reaches
// further down than its data and the data before it can hold is refused, as
// a strip outside the image is. False when the strip is refused or the rows
// cannot be had.
bool PlaceStrip(TIETWSession& S, TIEBitmap* bitmap, TPlacedRows& placed, const TW_IMAGEMEMXFER& x,
                const uint8_t* data, size_t size, int64_t y) {
  if (!bitmap) return false;
  const int64_t width = S.ImageInfo.ImageWidth, announced = S.ImageInfo.ImageLength;
  const int bpp = S.ImageInfo.BitsPerPixel;
  if (width < 1 || announced < 1 || bpp < 1) return false;
  const int64_t bytes = placed.Bytes + x.BytesWritten;
  // The rows down to the strip's last one inside the image (none for a
  // strip wholly below it, whose rows are dropped).
  const int64_t reach =
      x.Rows == 0 || y >= announced ? 0 : std::clamp<int64_t>(y + static_cast<int64_t>(x.Rows), 0, announced);
  const int64_t need = std::max<int64_t>(reach, 1);
  if (!placed.Allocated || need > bitmap->Height()) {
    if (!IEInputCanHold(width, need, bytes, std::max(1, 8 / bpp))) return false;
    const int64_t have = placed.Allocated ? bitmap->Height() : 0;
    const int64_t rows = IEInputCanHold(width, announced, bytes * kWholePageFactor, std::max(1, 8 / bpp))
                             ? announced
                             : std::min(announced, std::max(need, 2 * have));
    if (!placed.Allocated) {
      // The page's first rows: nothing of the image from before is kept.
      bitmap->NeedsRealloc = true;
      if (!bitmap->Allocate(static_cast<int32_t>(width), static_cast<int32_t>(rows), TargetFormat(S))) return false;
      placed.Allocated = true;
    } else {
      bitmap->SetHeight(static_cast<int32_t>(rows));
      if (bitmap->Height() != rows) return false;
    }
  }
  if (!CopyBuffer(S, bitmap, x, data, size, y)) return false;
  placed.Reached = std::max(placed.Reached, reach);
  placed.Bytes = bytes;
  if (!S.MultiImage && S.Params) S.Params->AcquiredRows = static_cast<int32_t>(placed.Reached);
  return true;
}

// The end of a buffered page: the bitmap keeps the rows that arrived (a
// scanner may end a page before the lines it announced). False when no row
// arrived.
bool EndPlacedPage(TIETWSession& S, TIEBitmap* bitmap, const TPlacedRows& placed) {
  if (!bitmap || placed.Reached < 1) return false;
  if (bitmap->Height() != placed.Reached) {
    bitmap->SetHeight(static_cast<int32_t>(placed.Reached));
    if (bitmap->Height() != placed.Reached) return false;
  }
  if (!S.MultiImage && S.IOParams) {
    S.IOParams->Width = S.IOParams->OriginalWidth = bitmap->Width();
    S.IOParams->Height = S.IOParams->OriginalHeight = bitmap->Height();
  }
  return true;
}

void FailedOrCancelled(TIETWSession& S, bool cancelled) {
  const std::string name = XferName(S);
  if (cancelled) {
    IETWainLog("  " + name + " : TWRC_CANCEL");
    S.EndLoop = true;
    S.State = 7;
  } else {
    IETWainLog("  " + name + " : TWRC_FAILURE");
    S.State = 6;
  }
  if (S.NoUI) S.Stop = true;
}

// A whole image received into scratch goes to the bitmap in the session's
// format; false (the bitmap untouched) when it cannot be converted.
bool InstallReceived(TIETWSession& S, TIEBitmap& scratch, TIEBitmap* bitmap) {
  const TIEPixelFormat want = TargetFormat(S);
  if (scratch.PixelFormat() != want && !scratch.ConvertPixelFormat(want)) return false;
  bitmap->Assign(&scratch);
  // The size is the image's, not the image information's (a scanner may end
  // a page before the lines it announced).
  if (!S.MultiImage && S.IOParams) {
    S.IOParams->Width = S.IOParams->OriginalWidth = bitmap->Width();
    S.IOParams->Height = S.IOParams->OriginalHeight = bitmap->Height();
  }
  return true;
}

// The end of a transfer the source called done: state 7, and without a user
// interface a round that received nothing stops.
void TransferDone(TIETWSession& S, bool received) {
  S.State = 7;
  if (!received && S.NoUI) S.Stop = true;
}

// Native: one DIB. True when the bitmap holds the whole image.
bool NativeTransfer(TIETWSession& S, TIEBitmap* bitmap) {
  const std::string name = XferName(S);
  IETWainLog("  " + name + " : Native transfer mode");
  TW_HANDLE dib = nullptr;
  IETW_DS(S, DG_IMAGE, DAT_IMAGENATIVEXFER, MSG_GET, &dib);
  bool received = false;
  switch (S.ReturnCode) {
    case TWRC_FAILURE:
    case TWRC_CANCEL:
      FailedOrCancelled(S, S.ReturnCode == TWRC_CANCEL);
      break;
    case TWRC_XFERDONE: {
      IETWainLog("  " + name + " : TWRC_XFERDONE");
      const void* p = TWGlobalLock(dib);
      // The block's size bounds the DIB.
      TIEBitmap scratch;
      if (p && bitmap && DIBToIEBitmap(p, static_cast<int64_t>(TWGlobalSize(dib)), &scratch) != 0)
        received = InstallReceived(S, scratch, bitmap);
      if (p) TWGlobalUnlock(dib);
      TransferDone(S, received);
      break;
    }
    default:
      S.State = 6;
      break;
  }
  TWGlobalFree(dib);
  return received;
}

// Buffered: strips into the bitmap (or stored until the length is known).
bool MemoryTransfer(TIETWSession& S, TIEBitmap* bitmap, std::unique_ptr<TIEBitmap>& target) {
  const std::string name = XferName(S);
  IETWainLog("  " + name + " : buffered transfer mode");
  const bool unknown = S.SizeUnknown;
  if (S.Progress && !unknown) S.Progress->Factor = IEProgressFactor(S.ImageInfo.ImageLength);
  TW_SETUPMEMXFER setup{};
  const bool setupOk = IETW_DS(S, DG_CONTROL, DAT_SETUPMEMXFER, MSG_GET, &setup);
  IETWainLog("  " + name + (setupOk ? " : DAT_SETUPMEMXFER Ok" : " : DAT_SETUPMEMXFER FAILED!"));
  size_t preferred = setup.Preferred;
  if (preferred == 0 || preferred > (size_t(1) << 30)) preferred = 65536;
  TW_HANDLE block = TWGlobalAlloc(GHND, preferred);
  uint8_t* buffer = static_cast<uint8_t*>(TWGlobalLock(block));
  if (!buffer) {
    TWGlobalFree(block);
    FailedOrCancelled(S, false);
    return false;
  }
  const bool pointer = !S.Params || S.Params->UseMemoryPointer;
  std::vector<TStoredStrip> strips;
  std::vector<uint8_t> stored;
  bool received = false, broken = false, first = true;
  int64_t firstY = 0;
  TPlacedRows placed;
  for (;;) {
    TW_IMAGEMEMXFER x;
    std::memset(&x, 0xFF, sizeof x);
    x.Memory.Length = static_cast<TW_UINT32>(preferred);
    x.Memory.Flags = TWMF_APPOWNS | (pointer ? TWMF_POINTER : TWMF_HANDLE);
    x.Memory.TheMem = pointer ? static_cast<void*>(buffer) : block;
    const bool ok = IETW_DS(S, DG_IMAGE, DAT_IMAGEMEMXFER, MSG_GET, &x);
    IETWainLog("  " + name + (ok ? " : DAT_IMAGEMEMXFER Ok" : " : DAT_IMAGEMEMXFER FAILED! (image terminated?)"));
    const TW_UINT16 rc = S.ReturnCode;
    if (rc == TWRC_SUCCESS || rc == TWRC_XFERDONE) {
      IETWainLog("  " + name + (rc == TWRC_SUCCESS ? " : TWRC_SUCCESS begin" : " : TWRC_XFERDONE begin"));
      // Multi mode places strips relative to the first one of the image.
      if (first) firstY = static_cast<int32_t>(x.YOffset);
      first = false;
      const int64_t y = S.MultiImage ? static_cast<int64_t>(static_cast<int32_t>(x.YOffset)) - firstY
                                     : static_cast<int64_t>(static_cast<int32_t>(x.YOffset));
      if (x.BytesWritten > preferred) {
        broken = true;
      } else if (unknown) {
        TStoredStrip s{x, y, stored.size()};
        stored.insert(stored.end(), buffer, buffer + x.BytesWritten);
        strips.push_back(s);
      } else if (!PlaceStrip(S, bitmap, placed, x, buffer, preferred, y)) {
        broken = true;
      }
      IETWainLog("  " + name + " : TWRC_SUCCESS or TWRC_XFERDONE end");
      if (broken) {
        // A strip outside the image ends the transfer as a failure; the
        // pending transfers are ended after the state says so, so that the
        // state stays where the abort leaves it (multi mode stops there).
        FailedOrCancelled(S, false);
        IETW_AbortAllPendingXfers(S);
        if (S.MultiImage && S.Progress) S.Progress->Abort();
        break;
      }
    }
    if (rc == TWRC_XFERDONE) {
      std::string caption;
      if (S.IOParams && !S.MultiImage) {
        S.IOParams->FileName.clear();
        if (GetOneString(S, CAP_CAPTION, caption)) S.IOParams->FileName = caption;
      }
      S.State = 7;
      received = true;
      TIEBitmap* b = bitmap;
      if (unknown) {
        // The length is known now: the stored strips, checked against it,
        // are placed in order.
        received = IETW_ImageInfo(S, target) && !S.SizeUnknown;
        if (S.MultiImage) b = target.get();
        for (const TStoredStrip& s : strips) {
          if (!received) break;
          received = PlaceStrip(S, b, placed, s.Header, stored.data() + s.Offset, stored.size() - s.Offset, s.Y);
        }
      }
      received = received && EndPlacedPage(S, b, placed);
      // The source is done with the page (state 7) either way: a page that
      // does not fit, or brought no row, is dropped as a bad DIB or file is.
      if (!received && S.NoUI) S.Stop = true;
      break;
    }
    if (rc == TWRC_FAILURE) {
      FailedOrCancelled(S, false);
      if (S.MultiImage && S.Progress) S.Progress->Abort();
      break;
    }
    if (rc == TWRC_CANCEL) {
      FailedOrCancelled(S, true);
      break;
    }
    if (S.Progress && S.Progress->OnProgress)
      S.Progress->Report(IEProgressPercent(static_cast<double>(static_cast<int32_t>(x.YOffset)) + x.Rows,
                                           S.Progress->Factor));
    if (!S.MultiImage && S.Progress && S.Progress->IsAborting()) {
      S.State = 7;
      break;
    }
  }
  TWGlobalUnlock(block);
  TWGlobalFree(block);
  return received;
}

// File: the source writes a BMP at a private temporary name, which is read
// back and deleted on every path.
bool FileTransfer(TIETWSession& S, TIEBitmap* bitmap) {
  const std::string name = XferName(S);
  IETWainLog("  " + name + " : File transfer mode");
  TW_SETUPFILEXFER setup{};
  IETW_DS(S, DG_CONTROL, DAT_SETUPFILEXFER, MSG_GET, &setup);
  const std::string file = IEGetTempFileName(".bmp");
  bool received = false;
  if (file.empty() || file.size() > 255) {
    if (!file.empty()) std::remove(file.c_str());
    FailedOrCancelled(S, false);
    return false;
  }
  std::memset(setup.FileName, 0, sizeof setup.FileName);
  std::memcpy(setup.FileName, file.data(), file.size());
  if (setup.Format != TWFF_TIFF && setup.Format != TWFF_BMP && setup.Format != TWFF_JFIF &&
      setup.Format != TWFF_TIFFMULTI)
    setup.Format = TWFF_BMP;
  setup.VRefNum = 0;
  IETW_DS(S, DG_CONTROL, DAT_SETUPFILEXFER, MSG_SET, &setup);
  IETW_DS(S, DG_IMAGE, DAT_IMAGEFILEXFER, MSG_GET, nullptr);
  switch (S.ReturnCode) {
    case TWRC_FAILURE:
    case TWRC_CANCEL:
      FailedOrCancelled(S, S.ReturnCode == TWRC_CANCEL);
      break;
    case TWRC_XFERDONE: {
      if (bitmap) {
        TIEBitmap scratch;
        std::unique_ptr<TVizidAdIO> io = TVizidAdIO::CreateFromIEBitmap(&scratch);
        const TIEFileFormatId type = FindFileFormat(file, false);
        if (type != 0) {
          try {
            io->LoadFromFileFormat(file, type);
            received = !io->Aborting();
          } catch (...) {
            received = false;
          }
        }
        io.reset();
        if (received) received = InstallReceived(S, scratch, bitmap);
      }
      TransferDone(S, received);
      break;
    }
    default:
      S.State = 6;
      break;
  }
  std::remove(file.c_str());
  return received;
}

bool Transfer(TIETWSession& S, TIEBitmap* bitmap, std::unique_ptr<TIEBitmap>& target) {
  switch (S.TransferMode) {
    case 1:
      return MemoryTransfer(S, bitmap, target);
    case 2:
      return FileTransfer(S, bitmap);
    default:
      return NativeTransfer(S, bitmap);
  }
}

}  // namespace

void IETW_XferReady(TIETWSession& S) {
  IETWainLog("IETW_XferReady");
  std::unique_ptr<TIEBitmap> unused;
  if (!IETW_ImageInfo(S, unused)) {
    S.Stop = true;
    IETWainLog("IETW_XferReady : ABORTED, image info not available!");
    return;
  }
  if (Transfer(S, S.Bitmap, unused)) S.ImageReceived = true;
  S.EndLoop = true;
  IETW_AbortAllPendingXfers(S);
  IETWainLog("  IETW_XferReady : end");
}

void IETW_XferReadyMulti(TIETWSession& S) {
  IETWainLog("IETW_XferReadyMulti");
  for (int guard = 0; guard < 100000; ++guard) {
    IETWainLog("  IETW_XferReadyMulti : getting another image");
    if (S.Progress && S.Progress->IsAborting()) {
      IETWainLog("IETW_XferReadyMulti, ending : Aborting = true!");
      S.State = 5;
      IETW_AbortAllPendingXfers(S);
      return;
    }
    std::unique_ptr<TIEBitmap> image;
    if (!IETW_ImageInfo(S, image)) {
      IETWainLog("IETW_XferReadyMulti, ending : ABORTED, image info not available!");
      S.State = 5;
      S.Stop = true;
      return;
    }
    // With an unknown size the bitmap comes once the length is known.
    const bool received = Transfer(S, image.get(), image);
    if (received && image) {
      if (image->PixelFormat() == ie1g && S.Invert) InvertBits(image.get());
      TIOParamsVals* params = S.IOParams;
      if (S.Callback) S.Callback(image.get(), params);
      if (params) {
        InfoToParams(S.ImageInfo, *params);
        params->FileName.clear();
        std::string caption;
        if (GetOneString(S, CAP_CAPTION, caption)) params->FileName = caption;
      }
      S.ImageReceived = true;
    }
    image.reset();
    if (S.State == 7) {
      if (IETW_DS(S, DG_CONTROL, DAT_PENDINGXFERS, MSG_ENDXFER, &S.PendingXfers))
        S.State = S.PendingXfers.Count != 0 ? 6 : 5;
    }
    if (S.State != 6) {
      S.EndLoop = true;
      IETW_AbortAllPendingXfers(S);
      IETWainLog("  IETW_XferReadyMulti : end");
      return;
    }
  }
}
