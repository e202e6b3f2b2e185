// Colour-management stand-in over LittleCMS 2.
#include "platform/devices/colormanagement.h"
#include "platform/base/processrole.h"

#include <lcms2.h>

#include <atomic>
#include <limits>

namespace {

// Opens, saves and closes ICC profiles and runs colour transforms through LittleCMS, passing the
// engine's handles out as untyped pointers. A caller opens or creates two profiles, builds a
// transform from them with a pixel layout for each side, translates runs of pixels, and finally
// deletes the transform and closes the profiles. The shared state is three atomics: an
// availability switch tested when a profile or transform is made, a failure switch tested when
// colours are translated, and a counter. Turning availability off therefore leaves existing
// transforms working.
std::atomic<bool> g_available{true};
std::atomic<bool> g_failTranslations{false};
std::atomic<uint64_t> g_openedFromMem{0};

cmsUInt32Number EngineFormat(TCMPixelLayout layout) {
  switch (layout) {
    case cmlRGB8: return TYPE_RGB_8;
    case cmlBGR8: return TYPE_BGR_8;
    case cmlCMYK8Reverse: return TYPE_CMYK_8_REV;
    case cmlCMYK8: return TYPE_CMYK_8;
    case cmlLabFloat: return TYPE_Lab_FLT;
    case cmlGray8: return TYPE_GRAY_8;
    case cmlRGB16: return TYPE_RGB_16;
    case cmlRGB16Swapped: return TYPE_RGB_16_SE;
    // The colour space bits stay zero, which the engine takes as any space, so this layout can
    // serve Lab, YCbCr or HSV data alike.
    case cmlAny3x8: return CHANNELS_SH(3) | BYTES_SH(1);
  }
  return 0;
}

}  // namespace

bool CMAvailable() { return g_available.load(std::memory_order_acquire); }
void CMSetAvailableForTesting(bool available) { g_available.store(available, std::memory_order_release); }
void CMSetTranslationFailureForTesting(bool fail) { g_failTranslations.store(fail, std::memory_order_release); }

HPROFILE CMOpenProfileFromMem(const void* data, size_t length) {
  // An ICC header alone takes 128 bytes, so anything shorter cannot be a profile. The upper limit
  // keeps the 32-bit cast below from cutting the length.
  if (!CMAvailable() || data == nullptr || length < 128 || length > std::numeric_limits<cmsUInt32Number>::max())
    return nullptr;
  // A profile's bytes are outside input unless the program made them.
  if (!IEOutsideReadMayRun("the colour system's profile parse")) return nullptr;
  // Counted before the parse, so bytes the engine then rejects count too. Relaxed order is enough
  // because the number guards no other data.
  if (!IEReadingOwnBytesNow()) g_openedFromMem.fetch_add(1, std::memory_order_relaxed);
  return cmsOpenProfileFromMem(data, static_cast<cmsUInt32Number>(length));
}

uint64_t CMProfilesOpenedFromMem() { return g_openedFromMem.load(std::memory_order_relaxed); }

HPROFILE CMCreateSRGBProfile() {
  if (!CMAvailable()) return nullptr;
  return cmsCreate_sRGBProfile();
}

bool CMSaveProfileToMem(HPROFILE profile, std::vector<uint8_t>& out) {
  out.clear();
  if (profile == nullptr) return false;
  cmsUInt32Number needed = 0;
  // With no buffer the engine only reports the size it needs; the second call below does the
  // writing.
  if (!cmsSaveProfileToMem(static_cast<cmsHPROFILE>(profile), nullptr, &needed) || needed == 0) return false;
  out.resize(needed);
  if (!cmsSaveProfileToMem(static_cast<cmsHPROFILE>(profile), out.data(), &needed)) {
    out.clear();
    return false;
  }
  out.resize(needed);
  return true;
}

void CMCloseProfile(HPROFILE profile) {
  // Null is accepted, so the result of a failed open can be passed here unchecked.
  if (profile != nullptr) cmsCloseProfile(static_cast<cmsHPROFILE>(profile));
}

TCMColorSpace CMProfileColorSpace(HPROFILE profile) {
  if (profile == nullptr) return cmcsOther;
  switch (cmsGetColorSpace(static_cast<cmsHPROFILE>(profile))) {
    case cmsSigRgbData: return cmcsRGB;
    case cmsSigCmykData: return cmcsCMYK;
    case cmsSigGrayData: return cmcsGray;
    case cmsSigLabData: return cmcsLab;
    case cmsSigXYZData:
    case cmsSigYCbCrData:
    case cmsSigLuvData:
    case cmsSigYxyData:
    case cmsSigHsvData:
    case cmsSigHlsData:
    case cmsSigCmyData:
    // These spaces have no layout of their own and share one answer; cmlAny3x8 is the layout that
    // carries their bytes.
    case cmsSig3colorData: return cmcsThreeChannel;
    default: return cmcsOther;
  }
}

HTRANSFORM CMCreateTransform(HPROFILE input, TCMPixelLayout inputLayout, HPROFILE output,
                             TCMPixelLayout outputLayout) {
  if (!CMAvailable() || input == nullptr || output == nullptr) return nullptr;
  // Four-channel inputs are precalculated on the finer grid: with the normal
  // one, dark CMYK colours drift 2 levels from the profile's own tables.
  cmsUInt32Number flags = cmsFLAGS_NOCACHE;
  if (inputLayout == cmlCMYK8 || inputLayout == cmlCMYK8Reverse) flags |= cmsFLAGS_HIGHRESPRECALC;
  return cmsCreateTransform(static_cast<cmsHPROFILE>(input), EngineFormat(inputLayout),
                            static_cast<cmsHPROFILE>(output), EngineFormat(outputLayout), INTENT_PERCEPTUAL, flags);
}

void CMDeleteTransform(HTRANSFORM transform) {
  if (transform != nullptr) cmsDeleteTransform(static_cast<cmsHTRANSFORM>(transform));
}

bool CMTranslateColors(HTRANSFORM transform, const void* src, void* dst, size_t count) {
  if (transform == nullptr || g_failTranslations.load(std::memory_order_acquire)) return false;
  // The engine counts pixels in 32 bits: long runs go in pieces.
  const cmsUInt32Number inBytes =
      T_BYTES(cmsGetTransformInputFormat(static_cast<cmsHTRANSFORM>(transform)));
  const cmsUInt32Number outBytes =
      T_BYTES(cmsGetTransformOutputFormat(static_cast<cmsHTRANSFORM>(transform)));
  // The format's byte field has three bits, so 8-byte samples are stored as 0 and must be turned
  // back into 8. A cmlLabFloat pixel gives 4 * 3 = 12 bytes, a cmlRGB16 pixel 2 * 3 = 6.
  const size_t inPixel = (inBytes == 0 ? 8 : inBytes) *
                         (T_CHANNELS(cmsGetTransformInputFormat(static_cast<cmsHTRANSFORM>(transform))) +
                          T_EXTRA(cmsGetTransformInputFormat(static_cast<cmsHTRANSFORM>(transform))));
  const size_t outPixel = (outBytes == 0 ? 8 : outBytes) *
                          (T_CHANNELS(cmsGetTransformOutputFormat(static_cast<cmsHTRANSFORM>(transform))) +
                           T_EXTRA(cmsGetTransformOutputFormat(static_cast<cmsHTRANSFORM>(transform))));
  const auto* s = static_cast<const uint8_t*>(src);
  auto* d = static_cast<uint8_t*>(dst);
  // A count of 2^31 + 5 runs as two pieces of 2^30 pixels and one of 5. A count of zero skips the
  // loop and succeeds.
  constexpr size_t piece = size_t{1} << 30;
  while (count > 0) {
    const size_t n = count < piece ? count : piece;
    cmsDoTransform(static_cast<cmsHTRANSFORM>(transform), s, d, static_cast<cmsUInt32Number>(n));
    s += n * inPixel;
    d += n * outPixel;
    count -= n;
  }
  return true;
}
