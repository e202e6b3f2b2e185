// JPEG writer: the exception it raises for a library error, and the form of
// SaveJpegStream that tells how the rows of a CMYK image hold their ink.
#pragma once
#include <cstdint>
#include <string>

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

// The text of a libjpeg message code, with the library's placeholders shown
// as "?"; "Corrupted" for a code the library does not know.
std::string IEJpegMessageText(int code);
