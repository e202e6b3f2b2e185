// Process-wide settings of the imaging family and the storage of its message
// table (23 languages x 146 texts, UTF-8), plus three shared types.
#pragma once
#include <atomic>
#include <cstdint>
#include <functional>
#include <string>

#include "core/ieevents.h"  // TObject, TIEProgressEvent
#include "platform/base/loadbudget.h"  // the budget every load charges

// ---- Shared types ----

// Message language of a component or dialog (default msSystem).
enum TMsgLanguage : uint8_t {
  msSystem,
  msEnglish,
  msItalian,
  msGerman,
  msSpanish,
  msFrench,
  msPortuguese,
  msGreek,
  msRussian,
  msDutch,
  msSwedish,
  msPolish,
  msJapanese,
  msCzech,
  msFinnish,
  msFarsi,
  msChinese,
  msChineseTraditional,
  msDanish,
  msTurkish,
  msKorean,
  msHungarian,
  msUser,
};
constexpr int IELanguageCount = 23;
constexpr int IEMessageCount = 146;

// Filters of the resampling engine.
enum TResampleFilter : uint8_t {
  rfNone,
  rfTriangle,
  rfHermite,
  rfBell,
  rfBSpline,
  rfLanczos3,
  rfMitchell,
  rfNearest,
  rfLinear,
  rfFastLinear,
  rfBilinear,
  rfBicubic,
  rfProjectBW,
  rfProjectWB,
};

// ---- Global settings ----

// Per cent of red, green and blue in a gray level: gray = (r * R + g * G + b * B) div 100.
extern int32_t IEGrayWeightRed;    // 21
extern int32_t IEGrayWeightGreen;  // 71
extern int32_t IEGrayWeightBlue;   // 8
// Background the save-parameters dialog paints on resize: 0 none, 1 pinstripe, 2 brushed metal.
extern uint8_t IEDialogBackground;
// The family's version text, shown by the views' VizidAdVersion property.
inline constexpr const char* IEVizidAdVersion = "3.1.2";

// The largest image, in pixels (width x height), that any bitmap allocation or
// reader accepts. Outside input can ask for any size; this keeps a hostile or
// broken header from turning into a huge allocation. Fuzz targets lower it.
constexpr int64_t IEDefaultPixelLimit = int64_t{1} << 30;
int64_t IEGetPixelLimit();
void IESetPixelLimit(int64_t pixels);
// True when width and height are positive and width x height is within the limit.
bool IEPixelCountAllowed(int64_t width, int64_t height);

// The one guard before any image-, canvas- or page-sized allocation made for
// outside input (a reader, a container, a composer of frames or layers).
//
// A header can claim any size over a few bytes of data. The caller states how
// many bytes of its input the pixels come from and the most pixels one of
// those bytes can become under the codec (its largest expansion); the guard
// refuses an image that needs more than those bytes can expand to:
//
//   width x height  <=  max(IEInputFloorPixels, inputBytes x pixelsPerByte)
//
// and always within the pixel limit (IEPixelCountAllowed).
//
//   width, height  the image (or canvas, or page, or the sum of frames stacked
//                  as extra rows) about to be allocated.
//   inputBytes     bytes of the input the pixels are decoded from: the whole
//                  file less its header where nothing narrower is known, the
//                  codestream, the strips, the frames' data. A negative count
//                  means unknown (a stream without a size): then only the pixel
//                  limit judges.
//   pixelsPerByte  the codec's largest expansion in pixels per input byte.
//                  Examples: uncompressed 8 bits a pixel 1; 1 bit a pixel 8;
//                  PackBits or RLE runs of 128 from two bytes 64; BMP RLE
//                  (255 pixels from two bytes) 128; deflate (at most 1032
//                  bytes from one) 1032 x pixels a byte of samples; LZW
//                  (a code of 9+ bits names at most 4096 bytes) about 4096
//                  samples per byte. Round up: too large only lets a bomb
//                  through, too small refuses a real file. Values below 1
//                  count as 1.
//
// Every legal tiny image passes: up to IEInputFloorPixels pixels need no data.
//
// Inside a load (platform/base/loadbudget.h) the guard also asks whether the
// load could still claim the image (see IEInputClaim), and claims nothing: a
// reader may ask as often as it needs, and a caller that tries sizes (a canvas
// that shrinks to what its frames reach) pays only for the one it makes.
constexpr int64_t IEInputFloorPixels = IELoadFloorPixels;
bool IEInputCanHold(int64_t width, int64_t height, int64_t inputBytes, int64_t pixelsPerByte);
// The guard, then the claim: the image about to be made is claimed against
// the current load, so that the images of one load (its pages, frames,
// tiles, layers, thumbnails) add up and may not exceed what the load's bytes
// can hold, with one floor for the whole load. Each image a load makes is
// claimed once, by the code that makes it; a load whose images are all
// claimed keeps its memory to what they need. False (nothing claimed) when
// the guard refuses or the load's claims would pass its bytes.
bool IEInputClaim(int64_t width, int64_t height, int64_t inputBytes, int64_t pixelsPerByte);
// Whether the `available` bytes of a file's image data (negative: unknown)
// are the `needed` bytes its image of width x height takes stored as it is
// (uncompressed rows, or the fewest bytes its runs can be): false, with the
// load told why, for a file cut short or a header that claims more than the
// file carries.
bool IEInputHasData(int64_t width, int64_t height, int64_t available, int64_t needed);
// The guard and the claim for a codec whose smallest code has no floor (JPEG
// 2000, arithmetic-coded JPEG), where an encoder writes a flat image in a few
// hundred bytes: an image its data cannot hold at pixelsPerByte is still
// let through as a small file's image (IELoadClaimSmallFileImage in
// platform/base/loadbudget.h: a file of up to 64 KB, images of up to 512 MB
// held at bytesPerPixel). A refusal notes its reason with the load.
bool IEInputCanHoldFlat(int64_t width, int64_t height, int64_t inputBytes, int64_t pixelsPerByte,
                        int64_t bytesPerPixel);
bool IEInputClaimFlat(int64_t width, int64_t height, int64_t inputBytes, int64_t pixelsPerByte,
                      int64_t bytesPerPixel);

// ---- The expansion table ----
// The most pixels one byte of input can become under each codec (1-bit
// pixels where the codec carries them), and per file type the largest over
// the codecs its files may use. A load's budget is its bytes times its
// format's entry; readers pass the codec's entry to IEInputCanHold and
// IEInputClaim.
namespace IEExpansion {
constexpr int64_t Uncompressed = 8;          // 1 bit a pixel
constexpr int64_t BmpRLE = 128;              // 255 pixels of 4 bits from two bytes
constexpr int64_t TgaRLE = 128;              // 128 one-byte pixels from two bytes
constexpr int64_t PcxRLE = 256;              // 63 bytes of 1-bit pixels from two
constexpr int64_t PackBits = 512;            // 128 bytes of 1-bit pixels from two
constexpr int64_t JPEG = 512;                // an 8 x 8 gray block in one bit
constexpr int64_t RawCamera = 64;
constexpr int64_t HDPhoto = 4096;
constexpr int64_t Deflate = 1032 * 8;        // 1032 bytes from one, 1-bit pixels
constexpr int64_t LZW = 4096 * 8;            // a code of 9+ bits names 4096 bytes
constexpr int64_t JPEG2000 = 16384;
constexpr int64_t Objects = int64_t{1} << 15;  // layers and objects: drawn shapes, deflated layers
constexpr int64_t Fax = 8 * 65536;           // a row of a fax page in one bit
constexpr int64_t Metafile = 4096;             // a record of a few bytes paints a frame: a frame the caller asks for is its own
constexpr int64_t Media = IELoadMediaPixelsPerByte;              // a still video's repeated frame: a frame of 1280x720 from a few dozen bytes
}  // namespace IEExpansion
// The entry of a file type (TIEFileFormatId); the largest entry for a type
// the table does not know.
int64_t IELoadExpansionOf(int32_t fileType);
// The bytes a load from `stream` can read: from its position to its end, or
// -1 when its size is unknown.
class TStream;
int64_t IELoadDataBytes(TStream& stream);

// Sets the gray weights to 21, 71, 8 and IEDialogBackground to 0 (family start-up).
void IEDefsInit();
void IEDefsFree();

// ---- Message table ----

// The English text of a message number ("" out of range): the table's English row.
const char* IEEnglishMessage(int number);

// Stores text in entry (language, number); indexes outside 0..22 x 0..145 are ignored.
void IESetMessage(int language, int number, const std::string& text);
// The text of entry (language, number). An explicit language falls back to
// English for an empty entry; msSystem takes the row of the system locale and
// keeps an empty entry empty. Out-of-range indexes give "".
std::string IEGetMessage(int number, TMsgLanguage language);

// The message row for a POSIX locale name ("pl_PL.UTF-8", "zh_TW", "C"):
// zh_TW Traditional Chinese, zh_CN Simplified, other Chinese English, a language
// without a row (or C/POSIX/empty) English.
TMsgLanguage IELanguageFromLocaleName(const std::string& locale);
// The row msSystem reads: from LC_ALL, LC_MESSAGES, LANG (the first one set),
// read once per process.
TMsgLanguage IESystemMessageLanguage();
// Replaces the system row choice (tests; msSystem restores reading the environment).
void IEOverrideSystemMessageLanguage(TMsgLanguage language);

// Character set, font and code page of each language, for applications.
struct TIELANGUAGECHARINFO {
  uint8_t CharSet;
  const char* FontName;
  int32_t CodePage;
};
extern const TIELANGUAGECHARINFO IELANGUAGECHARINFO[IELanguageCount];
