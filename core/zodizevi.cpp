/*
 * Keeps process-wide settings, decides whether an image of a claimed size may be made from a given
 * number of input bytes, and looks up interface texts by language. The size checks build on each
 * other: the pixel limit first, then what the bytes can expand to, then the budget of the current
 * load. Text look-ups turn the system language into a concrete row, while an explicitly named
 * language falls back to English for an empty text. The message rows have no lock, so texts need
 * to be set before other threads read them.
 */
#include "core/zodizevi.h"

#include "core/iefiletypes.h"
#include "platform/base/stream.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdlib>
#include <memory>

int32_t IEGrayWeightRed = 21;
int32_t IEGrayWeightGreen = 71;
int32_t IEGrayWeightBlue = 8;
uint8_t IEDialogBackground = 0;

// Indexed by TMsgLanguage, so the rows must keep the order of that enum; the array bound would not
// reveal two swapped rows.
const TIELANGUAGECHARINFO IELANGUAGECHARINFO[IELanguageCount] = {
    {1, "", 0},        // msSystem
    {1, "", 1252},     // msEnglish
    {1, "", 1252},     // msItalian
    {1, "", 1252},     // msGerman
    {1, "", 1252},     // msSpanish
    {1, "", 1252},     // msFrench
    {1, "", 1252},     // msPortuguese
    {161, "", 1253},   // msGreek
    {204, "", 1251},   // msRussian
    {1, "", 1252},     // msDutch
    {1, "", 1252},     // msSwedish
    {1, "", 1250},     // msPolish
    {1, "", 932},      // msJapanese
    {1, "", 1250},     // msCzech
    {1, "", 1252},     // msFinnish
    {178, "Tahoma", 1256},  // msFarsi
    {1, "", 936},      // msChinese
    {1, "", 950},      // msChineseTraditional
    {1, "", 1252},     // msDanish
    {1, "", 1254},     // msTurkish
    {1, "", 949},      // msKorean
    {1, "", 1250},     // msHungarian
    {1, "", 1252},     // msUser
};

namespace {
// Atomic because loads on several threads may read it while it is set. Relaxed order is enough, as
// the number stands alone and announces no other data.
std::atomic<int64_t> g_pixelLimit{IEDefaultPixelLimit};

// The position is the message number, so a text may be reworded but not moved or removed. Equal
// texts such as "Value" at 11 and 103 are separate entries and can be translated apart. Too few
// entries would leave null pointers at the end, from which no std::string can be built.
const char* const kEnglish[IEMessageCount] = {
    "Preview",  // 0
    "Original",  // 1
    "Result",  // 2
    "OK",  // 3
    "Cancel",  // 4
    "Lock preview",  // 5
    "Copy Result to Original",  // 6
    "Contrast",  // 7
    "Brightness",  // 8
    "Hue",  // 9
    "Saturation",  // 10
    "Value",  // 11
    "Base color",  // 12
    "New color",  // 13
    "Luminosity",  // 14
    "Red",  // 15
    "Green",  // 16
    "Blue",  // 17
    "Filter values",  // 18
    "Presets",  // 19
    "Divisor",  // 20
    "Load",  // 21
    "Save",  // 22
    "Equalization",  // 23
    "Threshold",  // 24
    "Equalize",  // 25
    "Histogram",  // 26
    "Gray",  // 27
    "Light",  // 28
    "Left",  // 29
    "Top",  // 30
    "Width",  // 31
    "Height",  // 32
    "Color",  // 33
    "Original image quantity",  // 34
    "Lens",  // 35
    "Refraction",  // 36
    "Parameters Preview",  // 37
    "Quality",  // 38
    "DCT method",  // 39
    "Smoothing factor",  // 40
    "Gray scale",  // 41
    "Optimal Huffman",  // 42
    "Original size",  // 43
    "Compressed size",  // 44
    "Advanced",  // 45
    "Progressive",  // 46
    "Compression",  // 47
    "Image index",  // 48
    "Photometric",  // 49
    "Scanned document info",  // 50
    "Name",  // 51
    "Description",  // 52
    "Page name",  // 53
    "Page number",  // 54
    "of",  // 55
    "Horiz. Position (inch)",  // 56
    "Vert. Position (inch)",  // 57
    "Colors",  // 58
    "Transparent",  // 59
    "Transparent color",  // 60
    "Interlaced",  // 61
    "Background",  // 62
    "Horiz. Position",  // 63
    "Vert. Position",  // 64
    "Delay time",  // 65
    "Filter",  // 66
    "Wave",  // 67
    "Amplitude",  // 68
    "Wave length",  // 69
    "Phase",  // 70
    "Reflective",  // 71
    "User filter",  // 72
    "Morphing filters",  // 73
    "Window size",  // 74
    "Maximum",  // 75
    "Minimum",  // 76
    "Opening",  // 77
    "Closing",  // 78
    "Rotate",  // 79
    "Flip",  // 80
    "Horizontal",  // 81
    "Vertical",  // 82
    "Frequency domain image",  // 83
    "Select the region to clean",  // 84
    "Clear",  // 85
    "Reset",  // 86
    "Animate",  // 87
    "Load filter",  // 88
    "Save filter",  // 89
    "Bump map",  // 90
    "Print",  // 91
    "Margins",  // 92
    "inches",  // 93
    "Right",  // 94
    "Bottom",  // 95
    "Position",  // 96
    "Size",  // 97
    "Normal",  // 98
    "Fit to page",  // 99
    "Stretch to page",  // 100
    "Specified size",  // 101
    "Gamma correction",  // 102
    "Value",  // 103
    "Print Setup",  // 104
    "Left Margin",  // 105
    "Top Margin",  // 106
    "Right Margin",  // 107
    "Bottom Margin",  // 108
    "Location/size",  // 109
    "Top Left",  // 110
    "Top Center",  // 111
    "Top Right",  // 112
    "Center Left",  // 113
    "Center",  // 114
    "Center Right",  // 115
    "Bottom Left",  // 116
    "Bottom Center",  // 117
    "Bottom Right",  // 118
    "Close",  // 119
    "Apply",  // 120
    "Measure Units",  // 121
    "Units",  // 122
    "Rate",  // 123
    "All graphics",  // 124
    "Video for Windows",  // 125
    "File",  // 126
    "Mem",  // 127
    "Automatically updates your preview with the changes you have selected",  // 128
    "Print All",  // 129
    "Print Selected",  // 130
    "Common Graphic Files",  // 131
    "All Files",  // 132
    "HSV",  // 133
    "HSL",  // 134
    "RGB",  // 135
    "FFT",  // 136
    "Sharpen",  // 137
    "Channels",  // 138
    "pixel",  // 139
    "frames",  // 140
    "bit",  // 141
    "byte",  // 142
    "dpi",  // 143
    "KB",  // 144
    "Fit",  // 145
};

// The table: [language][number]. A language's row is made when its first
// text is set (the application sets every language's; a tool that sets none
// touches no row), and the English row reads the built-in texts until one of
// them is set.
struct MessageTable {
  using Row = std::array<std::string, IEMessageCount>;
  // A null row means that no text of that language has been set yet.
  std::array<std::unique_ptr<Row>, IELanguageCount> rows;

  // Does no range check; IESetMessage makes it before calling.
  Row& MakeRow(int language) {
    std::unique_ptr<Row>& row = rows[language];
    if (!row) {
      // A new English row is filled with the built-in texts, since Text stops reading those once
      // the row exists. Without the copy, setting one English text would blank the other 145.
      row = std::make_unique<Row>();
      if (language == msEnglish)
        for (int i = 0; i < IEMessageCount; ++i) (*row)[i] = kEnglish[i];
    }
    return *row;
  }
  // The row's text, English's built-in one where the English row is unset,
  // and empty where another language's row is.
  std::string Text(int language, int number) const {
    const Row* row = rows[language].get();
    // An existing row answers even with an empty text, so an English entry set to "" reads as
    // empty and not as the built-in text.
    if (row) return (*row)[number];
    return language == msEnglish ? std::string(kEnglish[number]) : std::string();
  }
};

// A function-local static is built at its first use, so the table is ready even for a call made
// while other globals are being initialised.
MessageTable& Table() {
  static MessageTable table;
  return table;
}

// -1 stands for no override.
std::atomic<int> g_systemOverride{-1};

TMsgLanguage ReadSystemLanguage() {
  // The first variable that is set and not empty decides alone: LC_ALL=C with LANG=pl_PL gives
  // English, because the later variable is not looked at.
  for (const char* var : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    const char* v = std::getenv(var);
    if (v && *v) return IELanguageFromLocaleName(v);
  }
  return msEnglish;
}
}  // namespace

int64_t IEGetPixelLimit() { return g_pixelLimit.load(std::memory_order_relaxed); }

// A limit below 1 is raised to 1, so a 1 x 1 image stays possible whatever is passed.
void IESetPixelLimit(int64_t pixels) { g_pixelLimit.store(pixels < 1 ? 1 : pixels, std::memory_order_relaxed); }

bool IEPixelCountAllowed(int64_t width, int64_t height) {
  if (width < 1 || height < 1) return false;
  const int64_t limit = IEGetPixelLimit();
  if (width > limit || height > limit) return false;
  // Divides instead of multiplying, as the product of two large sizes could overflow. With a limit
  // of 100 and a height of 30 the quotient is 3: width 3 (90 pixels) passes and width 4 (120) does
  // not.
  return width <= limit / height;
}

namespace {
// The guard without the load: the pixel limit and what the bytes can become.
bool DataCanHold(int64_t width, int64_t height, int64_t inputBytes, int64_t pixelsPerByte) {
  if (!IEPixelCountAllowed(width, height)) return false;
  const int64_t pixels = width * height;  // within the limit, so no overflow
  // Also keeps the divisor below from being zero. The division rounds up: 1001 x 1001 = 1002001
  // pixels at 8 per byte need (1002001 + 7) / 8 = 125251 bytes, unless the floor already lets the
  // image through.
  if (pixelsPerByte < 1) pixelsPerByte = 1;
  // inputBytes x pixelsPerByte >= pixels, without overflow.
  return pixels <= IEInputFloorPixels || inputBytes < 0 || inputBytes >= (pixels + pixelsPerByte - 1) / pixelsPerByte;
}

std::string SizeText(int64_t width, int64_t height) { return std::to_string(width) + "x" + std::to_string(height); }

// The guard, with the load told why it refused.
bool DataCanHoldNoted(int64_t width, int64_t height, int64_t inputBytes, int64_t pixelsPerByte) {
  if (DataCanHold(width, height, inputBytes, pixelsPerByte)) return true;
  // DataCanHold gives one answer for two reasons, so the pixel limit is asked again to pick the
  // text. In the else branch inputBytes is a real count, since a negative one is refused only by
  // the pixel limit.
  if (!IEPixelCountAllowed(width, height))
    IELoadNoteRefusal("its image of " + SizeText(width, height) + " is larger than any image may be: " +
                      std::to_string(IEGetPixelLimit()) + " pixels");
  else
    IELoadNoteRefusal("its image of " + SizeText(width, height) + " is larger than its data can hold: " +
                      std::to_string(inputBytes) + " bytes of image data");
  return false;
}

// The guard for a codec that codes a flat image in almost nothing; claims
// when `claim`.
bool FlatCanHold(int64_t width, int64_t height, int64_t inputBytes, int64_t pixelsPerByte, int64_t bytesPerPixel,
                 bool claim) {
  // When the data can hold the image, the load's answer is final: a refusal there does not go on
  // to the small-file allowance. `claim` chooses between charging the load and merely asking it.
  if (DataCanHold(width, height, inputBytes, pixelsPerByte))
    return claim ? IELoadClaimPixels(width * height, inputBytes, pixelsPerByte)
                 : IELoadCanClaimPixels(width * height, inputBytes, pixelsPerByte);
  // The small-file allowance cannot lift the pixel limit. DataCanHoldNoted fails here for the same
  // reason and notes it, and the product below is reached only with sizes that cannot overflow it.
  if (!IEPixelCountAllowed(width, height)) return DataCanHoldNoted(width, height, inputBytes, pixelsPerByte);
  const int64_t pixels = width * height;
  // Bytes the decoded image takes in memory, with at least one per pixel: 4000 x 3000 at 3 bytes
  // is 36000000.
  const int64_t held = pixels * std::max<int64_t>(bytesPerPixel, 1);
  if (claim ? IELoadClaimSmallFileImage(pixels, held, inputBytes)
            : IELoadCanClaimSmallFileImage(pixels, held, inputBytes))
    return true;
  IELoadNoteRefusal("its image of " + SizeText(width, height) + " is larger than its data can hold (" +
                    std::to_string(inputBytes) + " bytes of image data), and larger than a small file may make (" +
                    std::to_string(IELoadSmallFileImageBytes >> 20) + " MB from a file of up to " +
                    std::to_string(IELoadSmallFileBytes >> 10) + " KB)");
  return false;
}
}  // namespace

bool IEInputCanHold(int64_t width, int64_t height, int64_t inputBytes, int64_t pixelsPerByte) {
  // The guard must come first: it bounds width and height, so the product passed to the load
  // cannot overflow.
  return DataCanHoldNoted(width, height, inputBytes, pixelsPerByte) &&
         IELoadCanClaimPixels(width * height, inputBytes, pixelsPerByte);
}

bool IEInputClaim(int64_t width, int64_t height, int64_t inputBytes, int64_t pixelsPerByte) {
  // The claim comes last, so an image the guard refuses charges nothing to the load.
  return DataCanHoldNoted(width, height, inputBytes, pixelsPerByte) &&
         IELoadClaimPixels(width * height, inputBytes, pixelsPerByte);
}

bool IEInputHasData(int64_t width, int64_t height, int64_t available, int64_t needed) {
  // An exact fit is enough, and an unknown (negative) count passes because there is nothing to
  // compare.
  if (available < 0 || available >= needed) return true;
  IELoadNoteRefusal("its image of " + SizeText(width, height) + " needs " + std::to_string(needed) +
                    " bytes of image data, and the file has " + std::to_string(available));
  return false;
}

bool IEInputCanHoldFlat(int64_t width, int64_t height, int64_t inputBytes, int64_t pixelsPerByte,
                        int64_t bytesPerPixel) {
  return FlatCanHold(width, height, inputBytes, pixelsPerByte, bytesPerPixel, false);
}

bool IEInputClaimFlat(int64_t width, int64_t height, int64_t inputBytes, int64_t pixelsPerByte,
                      int64_t bytesPerPixel) {
  return FlatCanHold(width, height, inputBytes, pixelsPerByte, bytesPerPixel, true);
}

int64_t IELoadDataBytes(TStream& stream) {
  const int64_t size = stream.Size();
  if (size < 0) return -1;
  // A position past the end gives 0. A negative difference would be taken by the guards for an
  // unknown size and switch off their check against the bytes.
  return std::max<int64_t>(size - stream.Position(), 0);
}

int64_t IELoadExpansionOf(int32_t fileType) {
  using namespace IEExpansion;
  switch (fileType) {
    // A type whose files may use several codecs gets the largest entry among them, because the
    // codec is not known from the type. A smaller one would refuse real fax pages.
    case ioTIFF: return Fax;  // any of its codecs
    case ioGIF: return LZW;
    case ioJPEG: return JPEG;
    case ioPCX: case ioDCX: return PcxRLE;
    case ioBMP: return BmpRLE;
    case ioICO: case ioCUR: return Deflate;  // DIB or PNG entries
    case ioPNG: return Deflate;
    case ioWMF: case ioEMF: return Metafile;
    case ioTGA: return TgaRLE;
    case ioPXM: case ioWBMP: case ioBMPRAW: return Uncompressed;
    case ioJP2: case ioJ2K: return JPEG2000;
    case ioAVI: return Media;
    case ioRAW: return JPEG2000;  // its previews may be of any codec
    case ioPSD: return Deflate;  // PackBits, deflated layers, a JPEG thumbnail
    case ioIEV: case ioLYR: case ioALL: return Objects;
    case ioDICOM: return JPEG2000;  // native, RLE, JPEG, JPEG 2000
    case ioHDP: return HDPhoto;
    // An unknown type gets a generous entry, since one that is too small would refuse a real file.
    default: return Fax;
  }
}

// Puts back the starting values even if they were changed since, and builds the message table now
// instead of at the first look-up. The pixel limit and texts already set are left as they are.
void IEDefsInit() {
  IEGrayWeightRed = 21;
  IEGrayWeightGreen = 71;
  IEGrayWeightBlue = 8;
  IEDialogBackground = 0;
  Table();
}

const char* IEEnglishMessage(int number) {
  // Reads the built-in array and not the table, so an English text replaced through IESetMessage
  // does not show here.
  return number >= 0 && number < IEMessageCount ? kEnglish[number] : "";
}


// Nothing to release by hand: the table is a static that owns its rows and frees them at program
// exit.
void IEDefsFree() {}

void IESetMessage(int language, int number, const std::string& text) {
  // Checked before MakeRow, so a call with a bad number does not create a row.
  if (language < 0 || language >= IELanguageCount || number < 0 || number >= IEMessageCount) return;
  Table().MakeRow(language)[number] = text;
}

std::string IEGetMessage(int number, TMsgLanguage language) {
  // TMsgLanguage is unsigned, so only its upper bound needs a check.
  if (number < 0 || number >= IEMessageCount || language >= IELanguageCount) return std::string();
  const MessageTable& t = Table();
  // Returned without the English fallback: on a Polish system with no Polish texts set, msSystem
  // gives "" for message 0 while msPolish gives "Preview".
  if (language == msSystem) return t.Text(IESystemMessageLanguage(), number);
  std::string s = t.Text(language, number);
  return s.empty() ? t.Text(msEnglish, number) : s;
}

TMsgLanguage IELanguageFromLocaleName(const std::string& locale) {
  // language[_territory][.codeset][@modifier]
  std::string lang, territory;
  size_t i = 0;
  // Stops at "-" as well as "_", so "zh-TW" reads like "zh_TW". The cast to unsigned char is
  // needed because tolower is undefined for negative char values.
  while (i < locale.size() && locale[i] != '_' && locale[i] != '.' && locale[i] != '@' && locale[i] != '-')
    lang += static_cast<char>(std::tolower(static_cast<unsigned char>(locale[i++])));
  // A name such as "de.UTF-8" or "de@euro" skips this and leaves the territory empty.
  // "pt_BR.UTF-8" gives "pt" and "BR".
  if (i < locale.size() && (locale[i] == '_' || locale[i] == '-')) {
    ++i;
    while (i < locale.size() && locale[i] != '.' && locale[i] != '@')
      territory += static_cast<char>(std::toupper(static_cast<unsigned char>(locale[i++])));
  }
  // Handled ahead of the map because Chinese has two rows and the language code alone cannot
  // choose between them.
  if (lang == "zh") {
    if (territory == "TW") return msChineseTraditional;
    if (territory == "CN") return msChinese;
    return msEnglish;
  }
  // Codes must be lower case, as lang was lowered above. English needs no entry, since whatever is
  // not found ends there.
  static const struct {
    const char* code;
    TMsgLanguage row;
  } map[] = {{"cs", msCzech},   {"da", msDanish},     {"de", msGerman},  {"el", msGreek},
             {"es", msSpanish}, {"fi", msFinnish},    {"fr", msFrench},  {"hu", msHungarian},
             {"it", msItalian}, {"ja", msJapanese},   {"ko", msKorean},  {"nl", msDutch},
             {"pl", msPolish},  {"pt", msPortuguese}, {"ru", msRussian}, {"sv", msSwedish},
             {"tr", msTurkish}, {"fa", msFarsi}};
  for (const auto& m : map)
    if (lang == m.code) return m.row;
  return msEnglish;
}

TMsgLanguage IESystemMessageLanguage() {
  const int o = g_systemOverride.load(std::memory_order_relaxed);
  // Tested before the static below, so the environment is not read while an override is in force.
  if (o > 0) return static_cast<TMsgLanguage>(o);
  // Initialised once, so a variable changed later has no effect, and lifting an override returns
  // to this same value.
  static const TMsgLanguage fromEnv = ReadSystemLanguage();
  return fromEnv;
}

void IEOverrideSystemMessageLanguage(TMsgLanguage language) {
  // An out-of-range language is stored as no override, so the cast in IESystemMessageLanguage
  // gives a valid row.
  g_systemOverride.store(language == msSystem || language >= IELanguageCount ? -1 : static_cast<int>(language),
                         std::memory_order_relaxed);
}
