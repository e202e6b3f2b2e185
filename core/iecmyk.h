// CMYK <-> RGB conversion and the colour-conversion routine of readers and
// writers.
//
// CMYK bytes here are C, M, Y, K with 255 = no ink and 0 = full ink (TCMYK as
// ieCMYK rows hold it); RGB pixels are TRGB (blue, green, red in memory).
// While UseCMYKProfile is set and the colour system can open the built-in CMYK
// printer profile, conversions go through that profile and the platform's
// sRGB profile; otherwise through a plain formula.
#pragma once
#include <atomic>
#include <cstdint>
#include <vector>

#include "core/ieutils.h"

class TIEICC;
class TIOParamsVals;

// CMYK conversions use the built-in profile when it can be opened (default true).
extern std::atomic<bool> UseCMYKProfile;
// IEDefaultConvertColor applies the parameter record's ICC profiles (default false).
extern std::atomic<bool> UseICCInColorConversion;

// Colour format codes of the conversion routine (the first byte of a pixel first):
//   0 R, G, B   1 B, G, R (TRGB)   2 C, M, Y, K, 255 = no ink   3 C, M, Y, K, 255 = full ink
//   4 ieCIELab bytes   5 gray   6 R, G, B little-endian words   7 R, G, B big-endian words
//   8 Y, Cb, Cr
// They are the pixel codes of TIEICC::Transform (core/ieicc.h).

// Inflates the built-in CMYK profile and opens it, with the sRGB profile and
// the two transforms (CMYK -> RGB, RGB -> CMYK), once per process and safely
// when several threads come first at once. False when the CMYK profile cannot
// be opened, on that call and every later one (until IEFreeDefaultCMYKProfile).
bool EnsureDefaultCMYKProfile();
// Frees the two profile objects and forgets an earlier failure, so the next
// CMYK conversion starts again. The unit's shut-down calls it; tests use it to
// change the colour system's state. Never while conversions run.
void IEFreeDefaultCMYKProfile();
// The built-in CMYK profile, inflated (for tests and tools that compare with it).
bool IEGetDefaultCMYKProfileBytes(std::vector<uint8_t>& out);

// One pixel. A translation that fails gives the formula's result.
void CMYKToRGB(const TCMYK& cmyk, TRGB& rgb);
// rgb is a TRGB packed in an integer (blue in the lowest byte, red in bits
// 16..23); the result is the four CMYK bytes packed with C in the lowest byte.
int32_t RGBToCMYK(int32_t rgb);
// Run forms: count pixels in one translation, the same bytes as the per-pixel
// forms. dst may equal src for CMYKToRGB (the result is smaller).
void CMYKToRGB(const TCMYK* src, TRGB* dst, int64_t count);
void RGBToCMYK(const TRGB* src, TCMYK* dst, int64_t count);

// The three ICC profiles of a parameter record that the conversion routine reads.
struct TIEICCProfileSet {
  TIEICC* InputICCProfile = nullptr;
  TIEICC* OutputICCProfile = nullptr;
  TIEICC* DefaultICCProfile = nullptr;
};
// Gives a parameter record's three profiles. The parameter record's unit sets
// it at start-up; while it is unset, the routine sees no profiles.
using TIEParamsICCAccessor = TIEICCProfileSet (*)(TIOParamsVals* params);
extern std::atomic<TIEParamsICCAccessor> IEParamsICCProfiles;

// Converts Count pixels of Src (SrcFormat) into Dst (DstFormat). With
// UseICCInColorConversion and Params, the record's profiles convert first (the
// input profile, or the default one when the input is missing or invalid, to
// the output profile, while the source profile is valid and not Applied);
// otherwise, or when that fails, the table of pairs: 0->1, 1->1, 1->2, 1->4,
// 1->5, 2->1, 3->1, 4->1, 6->1, 7->1, 8->1. Other pairs leave Dst untouched. Src
// is never written; Dst may equal Src when a destination pixel is no larger
// than a source pixel.
void IEDefaultConvertColor(const void* Src, uint8_t SrcFormat, void* Dst, TIOParamsVals* Params, int64_t Count,
                           uint8_t DstFormat);
// The same with the profiles given directly (nullptr: none).
void IEConvertColorWithProfiles(const void* Src, uint8_t SrcFormat, void* Dst, const TIEICCProfileSet* Profiles,
                                int64_t Count, uint8_t DstFormat);

// The routine in use for such conversions (IEDefaultConvertColor unless replaced).
using TIEConvertColorFunction = void (*)(const void* Src, uint8_t SrcFormat, void* Dst, TIOParamsVals* Params,
                                         int64_t Count, uint8_t DstFormat);
extern std::atomic<TIEConvertColorFunction> IEConvertColorFunction;
