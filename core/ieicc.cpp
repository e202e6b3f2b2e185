/*
 * Holds an ICC profile's bytes, opens them in the platform's colour system and converts pixels
 * through a cached transform. Loading from a buffer opens the profile and reads its texts at once,
 * while profiles loaded from parts or assigned stay closed until a transform is made from them.
 * Transform checks the codes, rebuilds the cached transform when the request differs, and passes
 * the pixels to TranslateRun, which handles Lab bytes and overlapping buffers. ConvertBitmap does
 * this row by row into a new bitmap. TranslateWithCachedTransform needs an earlier successful
 * Transform.
 */
#include "core/iebytes.h"
#include "core/ieicc.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>

#include "core/iebitmap.h"
#include "core/ietextcode.h"
#include "platform/base/stream.h"
#include "platform/base/processrole.h"
#include "platform/devices/colormanagement.h"

bool IELoadColorManagement() { return CMAvailable(); }

int32_t IEICCPixelBytes(int32_t code) {
  // Indexed by the pixel codes in enum order, so a new code needs an entry here and a higher bound
  // below. Transform relies on the 0 result to refuse unknown codes.
  static constexpr int32_t bytes[9] = {3, 3, 4, 4, 3, 1, 6, 6, 3};
  return code >= 0 && code <= 8 ? bytes[code] : 0;
}

namespace {

// The default serves iecThreeChannel. Codes outside the enum don't get this far from Transform,
// which has already refused them.
TCMPixelLayout LayoutOf(int32_t code) {
  switch (code) {
    case iecRGB: return cmlRGB8;
    case iecBGR: return cmlBGR8;
    case iecCMYKInverted: return cmlCMYK8Reverse;
    case iecCMYK: return cmlCMYK8;
    case iecCIELab: return cmlLabFloat;
    case iecGray: return cmlGray8;
    case iecRGB48: return cmlRGB16;
    case iecRGB48BE: return cmlRGB16Swapped;
    default: return cmlAny3x8;
  }
}

// Bytes of one pixel as the engine sees it (Lab goes as three floats).
int64_t EngineBytes(int32_t code) { return code == iecCIELab ? 3 * sizeof(float) : IEICCPixelBytes(code); }


// Zero-terminated 8-bit text in [p, end): ASCII as it is, other bytes as Latin-1.
std::string Text8(const uint8_t* p, const uint8_t* end) {
  std::string s;
  // The bound is tested before the byte is read, so text without a terminator stops at the end of
  // the tag.
  for (; p < end && *p != 0; ++p) IEAppendUTF8(s, *p);
  return s;
}

// The first record of a multi-localised Unicode tag ('mluc', the text type of
// version 4 profiles) as UTF-8. tag .. tagEnd is the whole tag.
std::string MlucText(const uint8_t* tag, const uint8_t* tagEnd) {
  const int64_t size = tagEnd - tag;
  // 28 bytes are the 16 before the records plus one 12-byte record, whose length and offset are
  // read below.
  if (size < 28) return {};
  const uint32_t records = iebytes::BE32(tag + 8);
  const uint32_t recordSize = iebytes::BE32(tag + 12);
  if (records == 0 || recordSize < 12) return {};
  const uint32_t length = iebytes::BE32(tag + 16 + 4);
  const uint32_t offset = iebytes::BE32(tag + 16 + 8);
  // The offset is checked first so that the subtraction can't wrap. In a tag of 100 bytes, offset
  // 90 with length 20 fails because only 10 bytes remain.
  if (offset > static_cast<uint64_t>(size) || length > static_cast<uint64_t>(size) - offset) return {};
  const uint8_t* p = tag + offset;
  // An odd length loses its last byte, since the text is made of two-byte units.
  const uint8_t* end = p + (length & ~1u);
  std::string s;
  while (p + 1 < end) {
    uint32_t cp = (uint32_t{p[0]} << 8) | p[1];
    p += 2;
    if (cp == 0) break;
    if (cp >= 0xD800 && cp < 0xDC00 && p + 1 < end) {
      const uint32_t lo = (uint32_t{p[0]} << 8) | p[1];
      if (lo >= 0xDC00 && lo < 0xE000) {
        // Joins a surrogate pair: D83D DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600.
        cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
        p += 2;
      } else {
        // The unit after an unpaired high surrogate is not consumed, so the next pass reads it as
        // a character of its own.
        cp = 0xFFFD;
      }
    } else if (cp >= 0xD800 && cp < 0xE000) {
      // Reached by a low surrogate without a high one before it, and by a high one that ends the
      // text.
      cp = 0xFFFD;
    }
    IEAppendUTF8(s, cp);
  }
  return s;
}

// Lab bytes (L x 2.5 stored, read as byte x 100 / 255; a and b signed) to and
// from the engine's floats.
void LabBytesToFloats(const uint8_t* src, float* dst, int64_t n) {
  for (int64_t i = 0; i < n; ++i, src += 3, dst += 3) {
    dst[0] = static_cast<float>(src[0] * 100.0 / 255.0);
    dst[1] = static_cast<float>(static_cast<int8_t>(src[1]));
    dst[2] = static_cast<float>(static_cast<int8_t>(src[2]));
  }
}

uint8_t SignedByte(float v) {
  // Truncates towards zero and limits the value before the narrowing cast: 130.6 gives 127, and
  // -3.9 gives -3, stored as 253.
  const double t = std::trunc(static_cast<double>(v));
  const int32_t i = t < -128 ? -128 : (t > 127 ? 127 : static_cast<int32_t>(t));
  return static_cast<uint8_t>(static_cast<int8_t>(i));
}

void LabFloatsToBytes(const float* src, uint8_t* dst, int64_t n) {
  for (int64_t i = 0; i < n; ++i, src += 3, dst += 3) {
    // L = 99.9 becomes 249.75 and is stored as 249. The engine may return values a little outside
    // 0..100, so the result is limited to a byte.
    const double l = std::trunc(static_cast<double>(src[0]) * 2.5);
    dst[0] = static_cast<uint8_t>(l < 0 ? 0 : (l > 255 ? 255 : l));
    dst[1] = SignedByte(src[1]);
    dst[2] = SignedByte(src[2]);
  }
}

// Links bitmap formats to pixel codes. ie24RGB maps to the BGR code because TRGB keeps blue first;
// a format without a code gives -1, which ConvertBitmap refuses.
int32_t CodeOfFormat(TIEPixelFormat f) {
  switch (f) {
    case ie8g: return iecGray;
    case ie24RGB: return iecBGR;
    case ieCMYK: return iecCMYKInverted;
    case ieRGB48: return iecRGB48;
    case ieCIELab: return iecCIELab;
    default: return -1;
  }
}

// Runs a translation in pieces, through local buffers where the source is Lab
// bytes, the destination is Lab bytes, or source and destination overlap. The
// source is never written.
bool TranslateRun(void* transform, int32_t inputCode, int32_t outputCode, int64_t count, void* dst,
                  const void* src) {
  if (count <= 0) return true;
  const int64_t inBytes = IEICCPixelBytes(inputCode), outBytes = IEICCPixelBytes(outputCode);
  const auto* s = static_cast<const uint8_t*>(src);
  auto* d = static_cast<uint8_t*>(dst);
  // Tests two half-open byte ranges, so buffers that merely touch don't count as overlapping.
  const bool overlap = s < d + count * outBytes && d < s + count * inBytes;
  if (inputCode != iecCIELab && outputCode != iecCIELab && !overlap)
    return CMTranslateColors(transform, s, d, static_cast<size_t>(count));
  constexpr int64_t piece = 4096;
  // The first piece is the largest, so buffers of this size serve all later ones.
  const int64_t n0 = std::min(count, piece);
  std::unique_ptr<uint8_t[]> inBuf, outBuf;
  if (inputCode == iecCIELab) inBuf.reset(new uint8_t[n0 * EngineBytes(inputCode)]);
  if (outputCode == iecCIELab || overlap) outBuf.reset(new uint8_t[n0 * EngineBytes(outputCode)]);
  // With overlap, the whole source is first copied so later pieces read the
  // caller's original pixels.
  std::unique_ptr<uint8_t[]> srcCopy;
  // Output pixels can be larger than input pixels. Going from 3 to 6 bytes in place, the first
  // piece writes 24576 bytes, while the second piece's source starts at byte 12288.
  if (overlap) {
    srcCopy.reset(new uint8_t[count * inBytes]);
    std::memcpy(srcCopy.get(), s, count * inBytes);
    s = srcCopy.get();
  }
  for (int64_t done = 0; done < count; done += piece) {
    const int64_t n = std::min(piece, count - done);
    const void* in = s + done * inBytes;
    if (inBuf) {
      LabBytesToFloats(static_cast<const uint8_t*>(in), reinterpret_cast<float*>(inBuf.get()), n);
      in = inBuf.get();
    }
    void* out = outBuf ? static_cast<void*>(outBuf.get()) : static_cast<void*>(d + done * outBytes);
    // A failure stops the run, and pieces already converted stay in dst.
    if (!CMTranslateColors(transform, in, out, static_cast<size_t>(n))) return false;
    if (outputCode == iecCIELab)
      LabFloatsToBytes(reinterpret_cast<const float*>(outBuf.get()), d + done * outBytes, n);
    else if (outBuf)
      std::memcpy(d + done * outBytes, outBuf.get(), n * outBytes);
  }
  return true;
}

}  // namespace

TIEICC::TIEICC() = default;

TIEICC::~TIEICC() { Clear(); }

// Resets the cache without touching Applied, which is what sets it apart from FreeTransform. The
// codes return to -1, which no accepted request can match.
void TIEICC::DropTransform() {
  CMDeleteTransform(fTransform);
  fTransform = nullptr;
  fInputFormat = fOutputFormat = -1;
  fIntent = fFlags = 0;
}

void TIEICC::FreeTransform() {
  // Without a transform nothing was converted, so Applied must not change.
  if (fTransform == nullptr) return;
  DropTransform();
  Applied = true;
}

void TIEICC::Clear() {
  // The transform goes before the profile it was made from. DropTransform is used rather than
  // FreeTransform because Applied has to end up false.
  DropTransform();
  CMCloseProfile(fProfile);
  fProfile = nullptr;
  fRaw.clear();
  fRaw.shrink_to_fit();
  fDescription.clear();
  fCopyright.clear();
  fAccepted = false;
  Applied = false;
}

// Expects a cleared object with fRaw already filled. When reading is not allowed here the bytes
// are dropped too, so the profile ends up empty rather than unread.
void TIEICC::OpenProfile() {
  // A profile's bytes are outside input unless the program made them.
  if (!IEOutsideReadMayRun("a colour profile's parse")) {
    fRaw.clear();
    return;
  }
  if (!fRaw.empty() && IELoadColorManagement()) fProfile = CMOpenProfileFromMem(fRaw.data(), fRaw.size());
  // The texts are parsed even when the colour system is missing or refuses the bytes; the profile
  // then has texts but is not valid.
  fAccepted = fProfile != nullptr;
  ParseTexts();
}

// An accepted profile counts as valid before it is opened, which is how copies made by Assign pass
// the test in Transform.
bool TIEICC::IsValid() const { return fProfile != nullptr || (fAccepted && IELoadColorManagement()); }

bool TIEICC::EnsureOpen() {
  if (fProfile) return true;
  // A profile that was not accepted when it was read is never tried again here.
  if (!fAccepted || fRaw.empty() || !IELoadColorManagement()) return false;
  // A profile that came as parts was accepted where it was read; the
  // program's conversion of its pixels opens it here.
  TIEReadingOwnBytes own(ieobOwnProfiles);
  fProfile = CMOpenProfileFromMem(fRaw.data(), fRaw.size());
  return fProfile != nullptr;
}

void TIEICC::ParseTexts() {
  fDescription.clear();
  fCopyright.clear();
  const int64_t len = static_cast<int64_t>(fRaw.size());
  // The tag table starts after a 128-byte header and a 4-byte tag count.
  if (len <= 132) return;
  const uint8_t* base = fRaw.data();
  const uint8_t* end = base + len;
  const uint32_t count = iebytes::BE32(base + 128);
  // The whole tag table must lie inside the profile.
  if (count > 1000 || 132 + 12 * int64_t{count} > len) return;
  for (uint32_t i = 0; i < count; ++i) {
    const uint8_t* e = base + 132 + 12 * int64_t{i};
    const uint32_t offset = iebytes::BE32(e + 4), size = iebytes::BE32(e + 8);
    // The sum is made in 64 bits so it can't wrap. A bad entry ends the scan, but texts found
    // before it are kept.
    if (offset > 0x7FFFFFFFu || size > 0x7FFFFFFFu || int64_t{offset} + size > len) break;
    const bool isDesc = std::memcmp(e, "desc", 4) == 0, isCprt = std::memcmp(e, "cprt", 4) == 0;
    if ((!isDesc && !isCprt) || size > 999) continue;
    const uint8_t* tag = base + offset;
    const uint8_t* tagEnd = std::min(tag + size, end);
    std::string text;
    if (size >= 4 && std::memcmp(tag, "mluc", 4) == 0) {
      text = MlucText(tag, tagEnd);
    } else {
      // 'desc' (textDescriptionType): text at +12; 'text': text at +8.
      const int64_t at = isDesc ? 12 : 8;
      // A tag too short to hold any text is skipped and leaves the earlier value alone.
      if (tagEnd - tag <= at) continue;
      text = Text8(tag + at, tagEnd);
    }
    // The text can outgrow its tag, since a Latin-1 byte above 127 takes two bytes in UTF-8. If a
    // tag occurs twice, the later usable one wins.
    if (text.size() >= 1000) continue;
    (isDesc ? fDescription : fCopyright) = std::move(text);
  }
}

void TIEICC::LoadFromBuffer(const void* buffer, int64_t length) {
  // Clear releases fRaw before the copy, so buffer must not point into this object's own Raw()
  // bytes.
  Clear();
  if (buffer == nullptr || length <= 0) return;
  const auto* p = static_cast<const uint8_t*>(buffer);
  fRaw.assign(p, p + length);
  OpenProfile();
}

void TIEICC::LoadFromParts(const void* buffer, int64_t length, std::string description, std::string copyright,
                           bool accepted) {
  // After Clear the profile handle is null, and EnsureOpen later uses the stored verdict to decide
  // whether to open the bytes.
  Clear();
  if (buffer == nullptr || length <= 0) return;
  const auto* p = static_cast<const uint8_t*>(buffer);
  fRaw.assign(p, p + length);
  fDescription = std::move(description);
  fCopyright = std::move(copyright);
  fAccepted = accepted;
}

void TIEICC::Assign(const TIEICC* source) {
  // Without this test, Clear would erase the source before it is copied.
  if (source == this) return;
  Clear();
  if (source == nullptr || source->fRaw.empty()) return;
  fRaw = source->fRaw;
  fDescription = source->fDescription;
  fCopyright = source->fCopyright;
  // The profile handle and the transform are not copied. Each object closes its own handle, so
  // sharing one would close it twice.
  fAccepted = source->fAccepted;
}

void TIEICC::SaveToStream(TStream& stream, bool withoutLength) {
  // An empty profile still writes its length, as four zero bytes. A length of 600 is written as 58
  // 02 00 00.
  if (!withoutLength) {
    const uint32_t n = static_cast<uint32_t>(fRaw.size());
    const uint8_t le[4] = {static_cast<uint8_t>(n), static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n >> 16),
                           static_cast<uint8_t>(n >> 24)};
    stream.WriteBuffer(le, 4);
  }
  if (!fRaw.empty()) stream.WriteBuffer(fRaw.data(), static_cast<int64_t>(fRaw.size()));
}

void TIEICC::LoadSRGBProfile() {
  Clear();
  if (!IELoadColorManagement()) return;
  HPROFILE p = CMCreateSRGBProfile();
  if (p == nullptr) return;
  std::vector<uint8_t> bytes;
  // The new profile is turned into bytes, closed and opened again from them, so that saving and
  // Assign work as for a loaded one. A failure before this point leaves the object empty.
  const bool saved = CMSaveProfileToMem(p, bytes);
  CMCloseProfile(p);
  if (!saved) return;
  fRaw = std::move(bytes);
  // Declared before OpenProfile, which asks whether the bytes may be read.
  TIEReadingOwnBytes own(ieobOwnProfiles);
  OpenProfile();
}

bool TIEICC::MakeTransform(TIEICC& destination, int32_t inputCode, int32_t outputCode) {
  if (!EnsureOpen() || !destination.EnsureOpen()) return false;
  fTransform = CMCreateTransform(fProfile, LayoutOf(inputCode), destination.fProfile, LayoutOf(outputCode));
  return fTransform != nullptr;
}

bool TIEICC::Transform(TIEICC& destination, int32_t inputCode, int64_t count, void* dst, const void* src,
                       int32_t flags, int32_t intent, int32_t outputCode) {
  // Bad codes are refused before the cache is touched, so the existing transform survives such a
  // call.
  if (IEICCPixelBytes(inputCode) == 0 || IEICCPixelBytes(outputCode) == 0) return false;
  if (!(fTransform != nullptr && fInputFormat == inputCode && fOutputFormat == outputCode && fIntent == intent &&
        fFlags == flags)) {
    // A different request replaces the cached transform; that is not a finished
    // conversion, so Applied stays as it is.
    DropTransform();
    if (!IsValid() || !destination.IsValid() || !MakeTransform(destination, inputCode, outputCode)) return false;
    // The key is stored only after the transform has been made; a failed attempt leaves the codes
    // at -1.
    fInputFormat = inputCode;
    fOutputFormat = outputCode;
    fIntent = intent;
    fFlags = flags;
  }
  // A zero count is a way to prepare the transform without pixels. ConvertBitmap uses it with null
  // buffers, so this test has to come before the null check.
  if (count <= 0) return true;
  if (dst == nullptr || src == nullptr) return false;
  return TranslateRun(fTransform, inputCode, outputCode, count, dst, src);
}

// Reads the members without changing them, using the codes that were stored when the transform was
// made.
bool TIEICC::TranslateWithCachedTransform(int64_t count, void* dst, const void* src) const {
  if (fTransform == nullptr) return false;
  if (count <= 0) return true;
  return TranslateRun(fTransform, fInputFormat, fOutputFormat, count, dst, src);
}

bool TIEICC::ConvertBitmap(TIEBitmap* bitmap, TIEPixelFormat destinationFormat, TIEICC& destination) {
  if (bitmap == nullptr) return false;
  const int32_t inCode = CodeOfFormat(bitmap->PixelFormat());
  const int32_t outCode = CodeOfFormat(destinationFormat);
  if (inCode < 0 || outCode < 0) return false;
  const int32_t w = bitmap->Width(), h = bitmap->Height();
  // The transform is made before anything is allocated, so a refused pair
  // leaves the bitmap as it was.
  if (!Transform(destination, inCode, 0, nullptr, nullptr, 0, 0, outCode)) return false;
  // Rows are written to this separate bitmap, so a failure in the middle leaves the caller's
  // pixels unchanged.
  TIEBitmap converted;
  converted.FileThreshold = bitmap->FileThreshold;
  if (!converted.Allocate(w, h, destinationFormat)) return false;
  for (int32_t y = 0; y < h; ++y) {
    const uint8_t* src = bitmap->GetScanline(y);
    uint8_t* dst = converted.GetScanline(y);
    if (src == nullptr || dst == nullptr || !Transform(destination, inCode, w, dst, src, 0, 0, outCode)) return false;
  }
  FreeTransform();
  // The dither method and the alpha channel belong to the caller's bitmap, so they are set aside
  // before the handover and put back afterwards, whether or not it succeeds.
  const uint8_t dither = bitmap->DitherMethod;
  std::unique_ptr<TIEBitmap> alpha = bitmap->ReplaceAlphaChannel(nullptr);
  // A wrapped platform bitmap that others show receives the pixels in place.
  const bool handed = IEHandOverImage(converted, bitmap);
  bitmap->DitherMethod = dither;
  bitmap->ReplaceAlphaChannel(std::move(alpha));
  return handed;
}
