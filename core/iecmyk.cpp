/*
 * Converts pixels between the colour formats that readers and writers use, CMYK and RGB above all.
 * A conversion tries the parameter record's ICC profiles first, if they are switched on, then a
 * table of format pairs. The CMYK pairs in that table go through the built-in profile, which is
 * loaded on first use, and fall back to a plain formula. The loaded profiles are shared by threads
 * without a lock: an atomic state announces them once they are complete, and they must not be
 * freed while conversions run.
 */
#include "core/iecmyk.h"

#include <zlib.h>

#include <cstring>
#include <memory>
#include <mutex>

#include "core/iehelpers.h"
#include "core/ieicc.h"
#include "core/zodizevi.h"
#include "platform/base/processrole.h"

#include "core/data/cmykprofile.inc"

std::atomic<bool> UseCMYKProfile{true};
std::atomic<bool> UseICCInColorConversion{false};
// This variable and the next are constant-initialized, before any start-up code runs, so another
// unit can set them during start-up without having its value overwritten later.
std::atomic<TIEParamsICCAccessor> IEParamsICCProfiles{nullptr};
std::atomic<TIEConvertColorFunction> IEConvertColorFunction{&IEDefaultConvertColor};

namespace {

// 0 not tried yet, 1 ready, 2 the CMYK profile could not be opened.
std::atomic<int> g_profileState{0};
// Guards loading and freeing. Conversions do not take it; they rely on having read state 1.
std::mutex g_profileLock;
std::unique_ptr<TIEICC> g_cmykProfile;  // CMYK -> RGB transform (codes 2 -> 1)
std::unique_ptr<TIEICC> g_srgbProfile;  // RGB -> CMYK transform (codes 1 -> 2)

bool ProfilesReady() {
  const int s = g_profileState.load(std::memory_order_acquire);
  // The acquire load pairs with the release store made after loading, so a thread that sees 1 also
  // sees both profile pointers. State 2 answers false without another attempt.
  if (s != 0) return s == 1;
  return EnsureDefaultCMYKProfile();
}

// The switch is tested first, so while it is off no profile is inflated.
bool UseProfiles() { return UseCMYKProfile.load(std::memory_order_relaxed) && ProfilesReady(); }

// 255 means no ink, so the bytes act as light and are multiplied: C 128 with K 200 gives red 128 *
// 200 / 255 = 100. K 0 gives black whatever the other inks are.
void FormulaCMYKToRGB(const TCMYK& c, TRGB& rgb) {
  rgb.r = static_cast<uint8_t>(c.c * c.k / 255);
  rgb.g = static_cast<uint8_t>(c.m * c.k / 255);
  rgb.b = static_cast<uint8_t>(c.y * c.k / 255);
}

// K is the brightest channel and the others are scaled against it. Red 100, green 50, blue 25 give
// K 100 and C, M, Y of 255, 127, 63. Division rounds down, so converting back gives 100, 49, 24.
TCMYK FormulaRGBToCMYK(const TRGB& rgb) {
  int32_t k = rgb.r > rgb.g ? rgb.r : rgb.g;
  if (rgb.b > k) k = rgb.b;
  // Black would divide by zero; it becomes 0, 0, 0 with K 1.
  if (k == 0) k = 1;
  return {static_cast<uint8_t>(rgb.r * 255 / k), static_cast<uint8_t>(rgb.g * 255 / k),
          static_cast<uint8_t>(rgb.b * 255 / k), static_cast<uint8_t>(k)};
}

int32_t PackCMYK(const TCMYK& c) {
  // The shifts are unsigned, because K of 128 or more would run into the sign bit of an int.
  return static_cast<int32_t>(uint32_t{c.c} | (uint32_t{c.m} << 8) | (uint32_t{c.y} << 16) | (uint32_t{c.k} << 24));
}

// The table of pairs without profiles. Each pixel is read whole before its
// result is written, so Dst may equal Src when the result is no larger.
void ConvertByTable(const uint8_t* s, uint8_t SrcFormat, uint8_t* d, int64_t Count, uint8_t DstFormat) {
  if (Count <= 0) return;
  if (DstFormat == 1) {
    TRGB* out = reinterpret_cast<TRGB*>(d);
    switch (SrcFormat) {
      case 0:
        for (int64_t i = 0; i < Count; ++i, s += 3) {
          const uint8_t r = s[0], g = s[1], b = s[2];
          MakeRGB(r, g, b, out[i]);
        }
        return;
      // memmove, since source and destination may be the same memory.
      case 1: std::memmove(d, s, static_cast<size_t>(Count) * 3); return;
      case 2: CMYKToRGB(reinterpret_cast<const TCMYK*>(s), out, Count); return;
      case 3: {
        // The inverted pixels go to local storage; the caller's source stays as it is.
        constexpr int64_t piece = 4096;
        TCMYK buf[piece];
        // 10000 pixels go in pieces of 4096, 4096 and 1808. In place this still works: a piece is
        // read whole before its result is written, and three bytes a pixel written never reach the
        // next piece, which starts at four bytes a pixel.
        for (int64_t done = 0; done < Count; done += piece) {
          const int64_t n = Count - done < piece ? Count - done : piece;
          const uint8_t* p = s + done * 4;
          for (int64_t i = 0; i < n; ++i, p += 4)
            buf[i] = MakeCMYK(static_cast<uint8_t>(255 - p[0]), static_cast<uint8_t>(255 - p[1]),
                              static_cast<uint8_t>(255 - p[2]), static_cast<uint8_t>(255 - p[3]));
          CMYKToRGB(buf, out + done, n);
        }
        return;
      }
      case 4: {
        for (int64_t i = 0; i < Count; ++i, s += 3) {
          const uint32_t lab = uint32_t{s[0]} | (uint32_t{s[1]} << 8) | (uint32_t{s[2]} << 16);
          IECIELabToRGB(out[i], lab);
        }
        return;
      }
      case 6:
        // The high byte of a little-endian word comes second, so 0x1234, stored as 34 12, is
        // reduced to 0x12. In the big-endian case below it comes first.
        for (int64_t i = 0; i < Count; ++i, s += 6) {
          const uint8_t r = s[1], g = s[3], b = s[5];
          MakeRGB(r, g, b, out[i]);
        }
        return;
      case 7:
        for (int64_t i = 0; i < Count; ++i, s += 6) {
          const uint8_t r = s[0], g = s[2], b = s[4];
          MakeRGB(r, g, b, out[i]);
        }
        return;
      case 8:
        for (int64_t i = 0; i < Count; ++i, s += 3) {
          const int32_t y = s[0], cb = s[1], cr = s[2];
          IEYCbCrToRGB(out[i], y, cb, cr);
        }
        return;
      default: return;
    }
  }
  // The remaining pairs all start from format 1; others return with the destination untouched.
  if (SrcFormat != 1) return;
  const TRGB* in = reinterpret_cast<const TRGB*>(s);
  switch (DstFormat) {
    case 2: RGBToCMYK(in, reinterpret_cast<TCMYK*>(d), Count); return;
    case 4:
      for (int64_t i = 0; i < Count; ++i, d += 3) {
        // The pixel is copied first, because in place its three Lab bytes land on top of it.
        const TRGB px = in[i];
        IERGBToCIELab(d, TRGBToPacked(px));
      }
      return;
    case 5: {
      // The weights are read once, so the whole run uses the same set. They act as percentages: a
      // gray pixel of 200 stays 200 when they add up to 100.
      const int32_t wr = IEGrayWeightRed, wg = IEGrayWeightGreen, wb = IEGrayWeightBlue;
      for (int64_t i = 0; i < Count; ++i)
        d[i] = static_cast<uint8_t>((in[i].r * wr + in[i].g * wg + in[i].b * wb) / 100);
      return;
    }
    default: return;
  }
}

}  // namespace

bool IEGetDefaultCMYKProfileBytes(std::vector<uint8_t>& out) {
  // zlib directly: core/iezlib.h cannot share a unit with the colour names of
  // the graphics platform (clNone, clDefault).
  out.assign(static_cast<size_t>(kCMYKProfileInflatedSize), 0);
  uLongf n = static_cast<uLongf>(out.size());
  // n goes in as the buffer size and comes back as the number of bytes written; a profile shorter
  // than expected counts as a failure too.
  if (uncompress(out.data(), &n, kCMYKProfileZ, sizeof(kCMYKProfileZ)) != Z_OK || n != out.size()) {
    out.clear();
    return false;
  }
  return true;
}

bool EnsureDefaultCMYKProfile() {
  int s = g_profileState.load(std::memory_order_acquire);
  if (s != 0) return s == 1;
  std::lock_guard<std::mutex> guard(g_profileLock);
  // Looked at again under the lock, because another thread may have finished loading while this
  // one waited. The lock already gives the ordering, so a relaxed load is enough.
  s = g_profileState.load(std::memory_order_relaxed);
  if (s != 0) return s == 1;
  auto cmyk = std::make_unique<TIEICC>();
  {
    std::vector<uint8_t> bytes;
    // The program's own profile.
    TIEReadingOwnBytes own(ieobOwnProfiles);
    if (IEGetDefaultCMYKProfileBytes(bytes)) cmyk->LoadFromBuffer(bytes.data(), static_cast<int64_t>(bytes.size()));
  }
  if (!cmyk->IsValid()) {
    g_profileState.store(2, std::memory_order_release);
    return false;
  }
  auto srgb = std::make_unique<TIEICC>();
  srgb->LoadSRGBProfile();
  // One black pixel each way makes the two cached transforms; from here on
  // they are only used, never replaced, so threads may share them.
  const TCMYK black{0, 0, 0, 0};
  TRGB rgb;
  cmyk->Transform(*srgb, 2, 1, &rgb, &black, 0, 0, 1);
  TCMYK ink;
  srgb->Transform(*cmyk, 1, 1, &ink, &rgb, 0, 0, 2);
  g_cmykProfile = std::move(cmyk);
  g_srgbProfile = std::move(srgb);
  // Stored last: once a thread reads 1, it uses the two pointers without the lock.
  g_profileState.store(1, std::memory_order_release);
  return true;
}

void IEFreeDefaultCMYKProfile() {
  // The lock keeps out a thread that is loading, but not one that is converting, so conversions
  // must have ended before this call.
  std::lock_guard<std::mutex> guard(g_profileLock);
  g_profileState.store(0, std::memory_order_release);
  g_cmykProfile.reset();
  g_srgbProfile.reset();
}

void CMYKToRGB(const TCMYK& cmyk, TRGB& rgb) {
  if (UseProfiles() && g_cmykProfile->TranslateWithCachedTransform(1, &rgb, &cmyk)) return;
  FormulaCMYKToRGB(cmyk, rgb);
}

int32_t RGBToCMYK(int32_t rgb) {
  TRGB px;
  // 0x00FF8040 is red 255, green 128, blue 64. By the formula K is 255 and the result packs to
  // 0xFF4080FF.
  MakeRGB(static_cast<uint8_t>(rgb >> 16), static_cast<uint8_t>(rgb >> 8), static_cast<uint8_t>(rgb), px);
  TCMYK out;
  if (UseProfiles() && g_srgbProfile->TranslateWithCachedTransform(1, &out, &px)) return PackCMYK(out);
  return PackCMYK(FormulaRGBToCMYK(px));
}

void CMYKToRGB(const TCMYK* src, TRGB* dst, int64_t count) {
  if (count <= 0) return;
  if (UseProfiles() && g_cmykProfile->TranslateWithCachedTransform(count, dst, src)) return;
  // Forward in place is safe: pixel i is read before bytes up to 3i + 2 < 4i + 4 are written.
  for (int64_t i = 0; i < count; ++i) {
    // A copy, because in place the formula's first write would change an ink byte that it has yet
    // to read.
    const TCMYK c = src[i];
    FormulaCMYKToRGB(c, dst[i]);
  }
}

void RGBToCMYK(const TRGB* src, TCMYK* dst, int64_t count) {
  if (count <= 0) return;
  if (UseProfiles() && g_srgbProfile->TranslateWithCachedTransform(count, dst, src)) return;
  // Not for use in place: four bytes are written for three read, so pixel 0 would already
  // overwrite the first byte of pixel 1.
  for (int64_t i = 0; i < count; ++i) dst[i] = FormulaRGBToCMYK(src[i]);
}

void IEConvertColorWithProfiles(const void* Src, uint8_t SrcFormat, void* Dst, const TIEICCProfileSet* Profiles,
                                int64_t Count, uint8_t DstFormat) {
  if (Count <= 0 || Src == nullptr || Dst == nullptr) return;
  if (UseICCInColorConversion.load(std::memory_order_relaxed) && Profiles != nullptr) {
    TIEICC* source = Profiles->InputICCProfile;
    // The default profile replaces the input profile only if that one is missing or invalid.
    if (Profiles->DefaultICCProfile != nullptr && (source == nullptr || !source->IsValid()))
      source = Profiles->DefaultICCProfile;
    TIEICC* output = Profiles->OutputICCProfile;
    // A source already marked Applied is not used again. If any test or the transform itself
    // fails, control falls through to the table.
    if (source != nullptr && source->IsValid() && !source->Applied && output != nullptr && output->IsValid() &&
        source->Transform(*output, SrcFormat, Count, Dst, Src, 0, 0, DstFormat))
      return;
  }
  ConvertByTable(static_cast<const uint8_t*>(Src), SrcFormat, static_cast<uint8_t*>(Dst), Count, DstFormat);
}

void IEDefaultConvertColor(const void* Src, uint8_t SrcFormat, void* Dst, TIOParamsVals* Params, int64_t Count,
                           uint8_t DstFormat) {
  // set must outlive the call below, since profiles points to it. With no record, the option off
  // or no accessor set, the pointer stays null and the table does the work.
  TIEICCProfileSet set;
  const TIEICCProfileSet* profiles = nullptr;
  if (Params != nullptr && UseICCInColorConversion.load(std::memory_order_relaxed)) {
    if (TIEParamsICCAccessor get = IEParamsICCProfiles.load(std::memory_order_acquire)) {
      set = get(Params);
      profiles = &set;
    }
  }
  IEConvertColorWithProfiles(Src, SrcFormat, Dst, profiles, Count, DstFormat);
}
