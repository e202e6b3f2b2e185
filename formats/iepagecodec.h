// What the PostScript and PDF page writers share: the image they encode, a
// progress record whose abort flag is always there, and the fax and JPEG
// encodings of a whole page into a stream.
#pragma once
#include <atomic>
#include <cstdint>
#include <memory>

#include "core/ieprogress.h"
#include "platform/base/stream.h"

class TIEBitmap;
class TIOParamsVals;

// The page writers' progress: the caller's callback with the caller's abort
// flag, or a flag of its own when the caller gave none, so that a failed write
// is always seen. Failed() is true once anything failed or the caller
// cancelled.
class TIEPageProgress {
public:
  explicit TIEPageProgress(const TIOProgressRecord& caller)
      : Record(caller.OnProgress, caller.Sender, caller.Aborting ? caller.Aborting : &fLocal) {}
  TIEPageProgress(const TIEPageProgress&) = delete;
  TIEPageProgress& operator=(const TIEPageProgress&) = delete;
  TIOProgressRecord Record;
  std::atomic<bool>* Flag() { return Record.Aborting; }
  bool Failed() const { return Record.IsAborting(); }
  void Fail() { Record.Abort(); }

private:
  std::atomic<bool> fLocal{false};
};

// The image a page writer encodes: the bitmap itself when it is ie1g or
// ie24RGB, otherwise an ie24RGB copy held by Copy. Null when the bitmap is
// empty or the copy cannot be made.
TIEBitmap* IEPageSource(TIEBitmap& Bitmap, std::unique_ptr<TIEBitmap>& Copy);

// Every row of an ie1g bitmap, top first, through the CCITT Group 4 encoder
// (Group4) or the Group 3 two-dimensional one, into Output; then the data is
// padded with zero bytes to a multiple of 4. Rows are inverted for the encoder
// (which codes 1 bits as black), so the data decodes with BlackIs1 false.
// Progress per row; stops at the first failure or cancel. False when the data
// is not complete.
bool IEPageEncodeFax(TIEBitmap& Bitmap, bool Group4, TStream& Output, TIEPageProgress& Progress);

// The page as a JPEG stream written with the record's settings. CMYK and YCCK
// (JPEG_ColorSpace 3, 4) would give four components where a page names three:
// such pages are encoded as YCbCr on a copy of the record. A library error is
// caught. False when the data is not complete.
bool IEPageEncodeJpeg(TIEBitmap& Bitmap, TIOParamsVals& Params, TStream& Output, TIEPageProgress& Progress);

// Writes the red, green and blue bytes of an ie24RGB row (stored blue, green,
// red) into Out, Width x 3 bytes.
void IEPageRowToRGB(const uint8_t* Row, int32_t Width, uint8_t* Out);
