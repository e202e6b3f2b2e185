// Small services between the imaging family and the operating system or the
// run-time library: GUID text, font-record styles, locale-free number text, URL
// test, an index-based quick sort, file size, processor and session queries,
// the views' scroll-bar and mouse-wheel settings, and thin string wrappers.
// (Widget services live in views/iewindowutils.h and dialogs/iepalettedialog.h.)
#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

class TCanvas;
class TIEBitmap;

// A GUID with the Windows layout (16 bytes, first three fields in machine order).
struct TGUID {
  uint32_t D1 = 0;
  uint16_t D2 = 0;
  uint16_t D3 = 0;
  uint8_t D4[8] = {};
};
static_assert(sizeof(TGUID) == 16);

// "{xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx}" in lower case.
std::string IEGUIDToStr(const TGUID& guid);
// Reads the text by fixed character positions (1-based: 2-9, 11-14, 16-19, 21-24,
// 26-37); braces and dashes are not checked, a character that is not a hex digit
// or lies past the end of the text counts as 0.
void IEStrToGUID(const std::string& text, TGUID& guid);
bool IEEqualGUID(const TGUID& a, const TGUID& b);

// The platform's 8-bit font record, with the Windows layout (60 bytes).
struct LOGFONT {
  int32_t lfHeight = 0;
  int32_t lfWidth = 0;
  int32_t lfEscapement = 0;
  int32_t lfOrientation = 0;
  int32_t lfWeight = 0;
  uint8_t lfItalic = 0;
  uint8_t lfUnderline = 0;
  uint8_t lfStrikeOut = 0;
  uint8_t lfCharSet = 0;
  uint8_t lfOutPrecision = 0;
  uint8_t lfClipPrecision = 0;
  uint8_t lfQuality = 0;
  uint8_t lfPitchAndFamily = 0;
  char lfFaceName[32] = {};
};
static_assert(sizeof(LOGFONT) == 60);

// TFontStyle bits of a font record: bold from weight 700 on, italic, underline
// and strike-out from their flags; 0 for nullptr.
uint8_t IELogFontToFontStyles(const LOGFONT* font);

// The general form of the value with up to 15 significant digits and "." as the
// decimal separator, whatever the process locale: fixed notation for
// 1e-5 <= |v| < 1e15 ("0.5", "-0.25", "123456"), else "1E-20", "1.5E20".
std::string IEFloatToStrDot(double value);
std::string IEFloatToDotStr(double value);

// 1 for "http://", 2 for "https://", 3 for "ftp://" (any letter case), else 0.
int IEIsURL(const std::string& name);
int IEIsURLW(const std::string& name);

// Sorts items 0..count-1 through two callbacks: compare(a, b) < 0 when item a
// goes before item b, swap(a, b) exchanges two items. The pivot is the middle
// index, followed when a swap moves it.
void IEQuickSort(int count, const std::function<void(int, int)>& swap, const std::function<int(int, int)>& compare);

// Size of a file in bytes (attributes only, the file is not read); -1 when it
// cannot be had.
int64_t IEGetFileSize(const std::string& fileName);

// True when the processor reports MMX.
bool IEHasMMX();
// Remote desktop sessions are not told apart here: always false.
bool IEIsRemoteSession();

// Width and height of a text with the canvas's font.
int IETextWidthW(TCanvas& canvas, const std::string& text);
int IETextHeightW(TCanvas& canvas, const std::string& text);

// The settings of one scroll bar of a view; the view gives the values their meaning.
struct TIEScrollBarParams {
  int32_t LineSize = -1;    // line step; -1: the view's default
  int32_t PageSize = -1;    // page step; -1: the view's default
  bool TrackThumb = true;   // scroll while the thumb is dragged, else only on release
};

// The mouse-wheel settings of a view.
struct TIEMouseWheelParams {
  bool Reverse = false;      // wheel forward zooms out / scrolls the other way
  uint8_t WheelAction = 2;   // 0 none, 1 scroll, 2 zoom
  uint8_t StepKind = 1;      // 0: StepValue is zoom per cent; 1: per cent of the current zoom
  int32_t StepValue = 8;
  bool KeepPointer = false;  // zoom about the point under the mouse instead of the centre
};

// Thin wrappers of the run-time library (ASCII letter case; no locale).
std::string IETrim(const std::string& s);
std::string IEUpperCase(const std::string& s);
std::string IELowerCase(const std::string& s);
// Compares at most n characters of two texts, each ending at its first NUL,
// ignoring ASCII letter case: below 0, 0 or above 0 as strncasecmp.
int IEStrLICompare(const char* a, const char* b, size_t n);
std::string IEIntToStr(int64_t value);
// Decimal (optionally signed, blanks around allowed) or hexadecimal with "$" or
// "0x"; the default when the text is not a 32-bit integer.
int32_t IEStrToIntDef(const std::string& s, int32_t def);
// The count characters from 1-based index (clamped to the text).
std::string IECopy(const std::string& s, int64_t index, int64_t count);
// 1-based position of sub in s, 0 when absent.
int64_t IEPos(const std::string& sub, const std::string& s);
// Upper-case hexadecimal with at least digits digits (negative values in two's
// complement of the argument's width).
std::string IEIntToHex(int32_t value, int digits);
std::string IEIntToHex(int64_t value, int digits);

// Formats of IEFloatToStrF.
enum TFloatFormat { ffGeneral = 0, ffExponent = 1, ffFixed = 2, ffNumber = 3, ffCurrency = 4 };
// The value in the given format with precision significant digits (at most 17)
// and digits decimals (fixed, number) or exponent digits (general, exponent);
// "." as the decimal separator and "," between thousands. Currency is shown as number.
std::string IEFloatToStrF(double value, TFloatFormat format, int precision, int digits);

// The lower-case extension of the name's last path element, with or without its dot.
std::string IEExtractFileExt(const std::string& fileName, bool withDot = true);
std::string IEExtractFileExtS(const std::string& fileName, bool withDot = true);

// Turns and mirrors a decoded image (its alpha plane too) so that it shows
// upright by its EXIF orientation: 2 mirror left-right, 3 half turn, 4 mirror
// top-bottom, 5 transpose (mirror about the main diagonal), 6 quarter turn
// clockwise, 7 transverse (mirror about the other diagonal), 8 quarter turn
// counter-clockwise; 1 and every other value leave it as it is. Exact for
// every pixel format.
void IEAdjustOrientation(TIEBitmap* bitmap, int orientation);
