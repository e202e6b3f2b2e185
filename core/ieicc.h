// TIEICC: one ICC colour profile of an image file (the raw bytes as a JPEG,
// TIFF or PSD file carries them), its description and copyright texts, the
// profile opened in the platform's colour system, and one cached transform
// towards another profile. Pixel runs and whole bitmaps convert through it.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "core/ieutils.h"

class TIEBitmap;
class TStream;

// True when the platform's colour system can be used (profiles open, transforms
// convert). Without it every profile stays closed and nothing converts.
bool IELoadColorManagement();

// Pixel codes of TIEICC::Transform (also the colour codes of
// IEDefaultConvertColor for 0..8):
//   0 bytes R, G, B            1 bytes B, G, R (TRGB)
//   2 bytes C, M, Y, K with 255 = no ink
//   3 bytes C, M, Y, K with 255 = full ink
//   4 ieCIELab bytes: L stored as L x 2.5 and read as byte x 100 / 255, a and b signed
//   5 one gray byte            6 words R, G, B (machine order)
//   7 words R, G, B, high byte first
//   8 three bytes of whatever three-channel space the profile has
enum : int32_t {
  iecRGB = 0,
  iecBGR = 1,
  iecCMYKInverted = 2,
  iecCMYK = 3,
  iecCIELab = 4,
  iecGray = 5,
  iecRGB48 = 6,
  iecRGB48BE = 7,
  iecThreeChannel = 8,
};
// Bytes of one pixel of a code (0 for codes outside 0..8).
int32_t IEICCPixelBytes(int32_t code);

class TIEICC {
public:
  TIEICC();
  ~TIEICC();
  TIEICC(const TIEICC&) = delete;
  TIEICC& operator=(const TIEICC&) = delete;

  // The profile bytes (nullptr, 0 when empty).
  const uint8_t* Raw() const { return fRaw.empty() ? nullptr : fRaw.data(); }
  int64_t RawLength() const { return static_cast<int64_t>(fRaw.size()); }
  // Texts of the profile's 'desc' and 'cprt' tags, UTF-8 ("" when absent).
  const std::string& Description() const { return fDescription; }
  const std::string& Copyright() const { return fCopyright; }

  // Set when a transform of this profile was freed after use (the image has
  // been converted with it); cleared by Clear. The colour-conversion hook
  // converts through this profile only while it is false.
  bool Applied = false;

  // The profile in the colour system (nullptr when closed) and the cached
  // transform with the parameters it was made for.
  void* ProfileHandle() const { return fProfile; }
  void* TransformHandle() const { return fTransform; }
  int32_t InputFormat() const { return fInputFormat; }
  int32_t OutputFormat() const { return fOutputFormat; }
  int32_t Intent() const { return fIntent; }
  int32_t Flags() const { return fFlags; }

  // Clear, copy the bytes, open the profile, parse the texts. Outside bytes
  // (a file's profile): in a caller process nothing is kept (see
  // platform/base/processrole.h); a decoder reads them.
  void LoadFromBuffer(const void* buffer, int64_t length);
  // Clear, then the bytes of a profile read where it was parsed, with the
  // texts and the verdict found there (`accepted`: the colour system opened
  // it): nothing of the bytes is parsed here, and the profile is opened only
  // when a transform needs it.
  void LoadFromParts(const void* buffer, int64_t length, std::string description, std::string copyright,
                     bool accepted);
  // Clear, copy source's bytes, texts and verdict; nothing is parsed. An
  // sRGB profile carries its bytes too, so its copy is valid.
  void Assign(const TIEICC* source);
  // Frees the transform, closes the profile, frees the bytes and texts, clears Applied.
  void Clear();
  // The colour system accepted the bytes (where they were read): a
  // transform can be made of them.
  bool IsValid() const;
  bool IsTransformReady() const { return fTransform != nullptr; }
  // Deletes the cached transform; when there was one, sets Applied.
  void FreeTransform();
  // Unless withoutLength, the byte count as 4 bytes little-endian; then the bytes.
  void SaveToStream(TStream& stream, bool withoutLength);
  // Clear, then the platform's sRGB profile, with its serialised bytes.
  void LoadSRGBProfile();

  // Converts count pixels of src (inputCode) into dst (outputCode) through this
  // profile and destination. A cached transform made for the same codes,
  // intent and flags is reused; otherwise it is replaced (without setting
  // Applied). The transform is always perceptual: intent and flags only decide
  // reuse. src is never written; dst may equal src only when both codes have
  // the same pixel size. True when a transform exists and converted.
  bool Transform(TIEICC& destination, int32_t inputCode, int64_t count, void* dst, const void* src, int32_t flags,
                 int32_t intent, int32_t outputCode);
  // Converts a whole bitmap (ie8g, ie24RGB, ieCMYK, ieRGB48, ieCIELab) to
  // destinationFormat (one of the same five) from this profile to destination.
  // False, bitmap untouched, for other formats or when no transform can be
  // made. On success FreeTransform marks this profile Applied.
  bool ConvertBitmap(TIEBitmap* bitmap, TIEPixelFormat destinationFormat, TIEICC& destination);

  // The cached transform used as it stands, for callers that made it with
  // Transform earlier and keep it unchanged (shared profiles translating on
  // several threads). False when there is none or the translation failed.
  bool TranslateWithCachedTransform(int64_t count, void* dst, const void* src) const;

private:
  void OpenProfile();
  // The profile in the colour system for a transform, opened now if it was
  // accepted and is not open yet. False when it cannot be had.
  bool EnsureOpen();
  void ParseTexts();
  bool MakeTransform(TIEICC& destination, int32_t inputCode, int32_t outputCode);
  void DropTransform();

  std::vector<uint8_t> fRaw;
  std::string fDescription, fCopyright;
  void* fProfile = nullptr;
  bool fAccepted = false;  // the colour system opened these bytes where they were read
  void* fTransform = nullptr;
  int32_t fInputFormat = -1, fOutputFormat = -1, fIntent = 0, fFlags = 0;
};
