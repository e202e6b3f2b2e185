// JPEG writer: the exception it raises for a library error, and the form of
// SaveJpegStream that tells how the rows of a CMYK image hold their ink.
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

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
// into (TIOParamsVals::JPEG_CMYKSource) so that a save of the unedited image
// writes the file's own CMYK samples again instead of separating the inks
// anew from colours the reader converted (no conversion back through a
// printing profile is its exact inverse). Bytes is the JPEG data from its
// start of image, decoded again at the save; Fingerprint identifies the
// true-colour image the read gave (IEJpegImageFingerprint), so an edited
// image is converted as any other; Sampling gives each component's
// horizontal and vertical sampling factors, which a save to CMYK or YCCK
// keeps.
struct TIEJpegCMYKSource {
  std::vector<uint8_t> Bytes;
  int32_t Width = 0, Height = 0;
  uint64_t Fingerprint = 0;
  int Components = 0;
  uint8_t Sampling[4][2] = {};
};

// A 64-bit fingerprint of an ie24RGB image's size and pixels (0 for any other
// format).
uint64_t IEJpegImageFingerprint(TIEBitmap& Bitmap);

// The source record for a CMYK or YCCK JPEG whose data start at Bytes (the
// frame header's sampling factors parsed from them) and whose true-colour
// image as read is Bitmap; null when the data hold no CMYK frame header.
std::shared_ptr<const TIEJpegCMYKSource> IEJpegMakeCMYKSource(std::vector<uint8_t> Bytes, TIEBitmap& Bitmap);

// SaveJpegStream for the I/O component: a true-colour image saved to CMYK or
// YCCK whose record keeps the source it was read from, unchanged since, is
// written from the source's CMYK samples; every CMYK or YCCK save with a
// source keeps its components' sampling.
void SaveJpegStreamKeepingCMYK(TStream& Stream, TIEBitmap& Bitmap, TIOParamsVals& Params,
                               TIOProgressRecord& Progress);

// The text of a libjpeg message code, with the library's placeholders shown
// as "?"; "Corrupted" for a code the library does not know.
std::string IEJpegMessageText(int code);
