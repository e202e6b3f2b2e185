// JPEG writer: the exception it raises for a library error, and the form of
// SaveJpegStream that tells how the rows of a CMYK image hold their ink.
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/iebitmap.h"
#include "formats/jpegfilt.h"
#include "platform/base/exceptions.h"

// A libjpeg error while writing; the message is the library's text for it.
class EIEJpegException : public Exception {
public:
  using Exception::Exception;
};

// How the bytes of an ieCMYK bitmap given to the writer count ink.
enum TIEJpegCMYKRows : uint8_t {
  // 255 = no ink: what ieCMYK images hold and what CMYK .jpg files store.
  iejcNoInkIs255 = 0,
  // 255 = full ink: ink amounts, as TIFF files store CMYK.
  iejcInkAmounts = 1,
};

// SaveJpegStream (formats/jpegfilt.h) with the ink convention of CMYK rows;
// the four-argument form takes iejcNoInkIs255. An ieCMYK bitmap saved with
// JPEG_ColorSpace 3 (CMYK) or 4 (YCCK) is written from its own rows; every
// other image is written from blue-green-red rows (a converted copy unless it
// is ie24RGB; an ie8g image saved as gray is written from its own rows).
// Failures set Progress's abort flag; a libjpeg error also raises
// EIEJpegException after everything the call allocated has been freed.
void SaveJpegStream(TStream& Stream, TIEBitmap& Bitmap, TIOParamsVals& Params, TIOProgressRecord& Progress,
                    TIEJpegCMYKRows CMYKRows);

// A CMYK or YCCK JPEG read into true colour, kept in the record it was read
// into (TIOParamsVals::SourceSamples) so that a save of the unedited image
// writes the file's own CMYK samples again (core/iebitmap.h). Bytes is the
// JPEG data from its start of image, decoded again when the samples are
// asked for, turned upright as the read turned them when AdjustOrientation
// was set; Sampling gives each component's horizontal and vertical sampling
// factors (as stored), which a save to CMYK or YCCK keeps. Decoded, when
// set, holds the samples decoded already (a load in a decoder process hands
// them back so, not the file's bytes): Decode gives them instead.
class TIEJpegCMYKSource : public TIESourceSamples {
public:
  std::vector<uint8_t> Bytes;
  std::shared_ptr<const TIEBitmap> Decoded;
  int Components = 0;
  uint8_t Sampling[4][2] = {};
  bool AdjustOrientation = false;
  uint8_t Scale = 1;
  bool Decode(TIEBitmap& Out) const override;
};

// The source record for a CMYK or YCCK JPEG whose data start at Bytes (the
// frame header's sampling factors parsed from them) and whose true-colour
// image as read is Bitmap (read with Params); null when the data hold no
// CMYK frame header.
std::shared_ptr<const TIEJpegCMYKSource> IEJpegMakeCMYKSource(std::vector<uint8_t> Bytes, TIEBitmap& Bitmap,
                                                              const TIOParamsVals& Params);

// SaveJpegStream for the I/O component: a true-colour image saved to CMYK or
// YCCK whose record keeps the CMYK samples it was read from, unchanged since,
// is written from them; every CMYK or YCCK save with a JPEG source keeps its
// components' sampling.
void SaveJpegStreamKeepingCMYK(TStream& Stream, TIEBitmap& Bitmap, TIOParamsVals& Params,
                               TIOProgressRecord& Progress);

// The text of a libjpeg message code, with the library's placeholders shown
// as "?"; "Corrupted" for a code the library does not know.
std::string IEJpegMessageText(int code);
