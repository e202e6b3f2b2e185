// The colour-management stand-in: ICC profiles and colour transforms over
// LittleCMS 2, in the shape the imaging family expects of the platform's colour
// system (open a profile from memory, the system's sRGB profile, a
// multi-profile transform, translation of a run of colours). Only this file's
// implementation includes the engine's headers.
//
// Transforms are perceptual and keep no per-call state (no one-pixel cache), so
// one transform may translate runs on several threads at once.
#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

using HPROFILE = void*;
using HTRANSFORM = void*;

// Pixel layouts a transform reads and writes. Each is translated as it lies in
// memory; no layout takes a detour through 16-bit values.
enum TCMPixelLayout : uint8_t {
  cmlRGB8,          // bytes R, G, B
  cmlBGR8,          // bytes B, G, R
  cmlCMYK8Reverse,  // bytes C, M, Y, K; 255 = no ink
  cmlCMYK8,         // bytes C, M, Y, K; 255 = full ink
  cmlLabFloat,      // three floats L (0..100), a, b
  cmlGray8,         // one byte
  cmlRGB16,         // words R, G, B in machine order
  cmlRGB16Swapped,  // words R, G, B, bytes swapped
  cmlAny3x8,        // three bytes of whatever three-channel space the profile has
};

// Colour spaces of a profile's data side (as reported by CMProfileColorSpace).
enum TCMColorSpace : uint8_t { cmcsOther, cmcsRGB, cmcsCMYK, cmcsGray, cmcsLab, cmcsThreeChannel };

// True while the colour system can be used. Always true here unless a test
// switched it off.
bool CMAvailable();
// Test hook: makes CMAvailable false (and back). Profiles opened earlier stay open.
void CMSetAvailableForTesting(bool available);
// Test hook: every CMTranslateColors call fails until switched back.
void CMSetTranslationFailureForTesting(bool fail);

// Opens a profile held in memory (the bytes are read at once; the caller keeps
// them). nullptr when the bytes are not a profile the engine accepts or the
// colour system is off.
HPROFILE CMOpenProfileFromMem(const void* data, size_t length);
// Profiles opened from bytes that are not the program's own (no allowance
// of platform/base/processrole.h held) by this process since it started.
uint64_t CMProfilesOpenedFromMem();
// The platform's sRGB profile (nullptr when the colour system is off).
HPROFILE CMCreateSRGBProfile();
// The serialised bytes of an open profile; false (out emptied) on failure.
bool CMSaveProfileToMem(HPROFILE profile, std::vector<uint8_t>& out);
void CMCloseProfile(HPROFILE profile);
TCMColorSpace CMProfileColorSpace(HPROFILE profile);

// A perceptual transform from the input profile to the output profile for the
// two layouts. nullptr when the engine refuses (a layout that does not fit its
// profile's colour space, a profile without the tables needed).
HTRANSFORM CMCreateTransform(HPROFILE input, TCMPixelLayout inputLayout, HPROFILE output,
                             TCMPixelLayout outputLayout);
void CMDeleteTransform(HTRANSFORM transform);
// Translates count pixels from src to dst (in the layouts the transform was
// made for). src and dst must not overlap unless they are the same buffer of
// layouts of equal size. False when the transform is nullptr or the colour
// system failed.
bool CMTranslateColors(HTRANSFORM transform, const void* src, void* dst, size_t count);
