// 24 Mpx of CMYK rows (255 = no ink) to RGB through the built-in printer
// profile, row by row, against two peers in the same run: LittleCMS 2
// transforming the same rows with a transform made as tificc makes it, and the
// tificc program itself converting the same image as an uncompressed CMYK TIFF
// (its time includes reading and writing the files). The per-pixel entry point
// is measured too, as the cost the row form saves.
#include <benchmark/benchmark.h>

#include <lcms2.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "core/iecmyk.h"
#include "platform/base/fileutil.h"

namespace {
// 64-bit, so that offsets such as y * kWidth and the item counts are computed in 64 bits.
constexpr int64_t kWidth = 6000;
constexpr int64_t kHeight = 4000;

// Smooth ink gradients with a little noise.
const std::vector<TCMYK>& Pixels() {
  static std::vector<TCMYK> px;
  if (px.empty()) {
    px.resize(static_cast<size_t>(kWidth * kHeight));
    uint32_t s = 1;
    for (int64_t y = 0; y < kHeight; ++y)
      for (int64_t x = 0; x < kWidth; ++x) {
        // A linear congruential generator modulo 2^32 with a fixed seed, so each run gets the same
        // pixels. The noise comes from bits 24 to 26, since the low bits of such a generator
        // repeat after short periods; n is 0 to 7.
        s = s * 134775813u + 1u;
        const uint8_t n = static_cast<uint8_t>((s >> 24) & 7);
        // Magenta falls from 255 at the top to 255 - 3999 / 16 = 6 at the bottom. Black goes in
        // bands 100 pixels wide with four levels: x = 250 lies in band 2, which gives 255 - 80 =
        // 175 less the noise.
        px[static_cast<size_t>(y * kWidth + x)] =
            TCMYK{static_cast<uint8_t>(255 - x / 24 - n), static_cast<uint8_t>(255 - y / 16),
                  static_cast<uint8_t>(255 - (x + y) / 40), static_cast<uint8_t>(255 - ((x / 100) % 4) * 40 - n)};
      }
  }
  return px;
}

void BM_CMYKToRGBRows(benchmark::State& state) {
  const auto& px = Pixels();
  // Called ahead of the loop so that preparing the profile is not counted in the conversion time.
  EnsureDefaultCMYKProfile();
  // One row of output, overwritten for each y; the results are not kept.
  std::vector<TRGB> rgb(static_cast<size_t>(kWidth));
  for (auto _ : state) {
    for (int64_t y = 0; y < kHeight; ++y) {
      CMYKToRGB(px.data() + y * kWidth, rgb.data(), kWidth);
      benchmark::DoNotOptimize(rgb.data());
    }
  }
  state.SetItemsProcessed(state.iterations() * kWidth * kHeight);
}
BENCHMARK(BM_CMYKToRGBRows)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_CMYKToRGBPerPixel(benchmark::State& state) {
  const auto& px = Pixels();
  EnsureDefaultCMYKProfile();
  std::vector<TRGB> rgb(static_cast<size_t>(kWidth));
  for (auto _ : state) {
    for (int64_t y = 0; y < kHeight; ++y) {
      const TCMYK* row = px.data() + y * kWidth;
      // The same pixels as in the row benchmark, but with one call for each, 24,000,000 in a pass.
      for (int64_t x = 0; x < kWidth; ++x) CMYKToRGB(row[x], rgb[static_cast<size_t>(x)]);
      benchmark::DoNotOptimize(rgb.data());
    }
  }
  state.SetItemsProcessed(state.iterations() * kWidth * kHeight);
}
BENCHMARK(BM_CMYKToRGBPerPixel)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

void BM_LittleCMSRows(benchmark::State& state) {
  const auto& px = Pixels();
  std::vector<uint8_t> profile;
  // The peer gets the same profile bytes that the program uses by default, so both sides convert
  // from the same ink space.
  IEGetDefaultCMYKProfileBytes(profile);
  cmsHPROFILE in = cmsOpenProfileFromMem(profile.data(), static_cast<cmsUInt32Number>(profile.size()));
  cmsHPROFILE out = cmsCreate_sRGBProfile();
  // The _REV layout means 255 is no ink, as in TCMYK, and BGR matches the byte order of TRGB, so
  // neither side has to rearrange its rows.
  cmsHTRANSFORM t = cmsCreateTransform(in, TYPE_CMYK_8_REV, out, TYPE_BGR_8, INTENT_PERCEPTUAL, 0);
  std::vector<TRGB> rgb(static_cast<size_t>(kWidth));
  for (auto _ : state) {
    for (int64_t y = 0; y < kHeight; ++y) {
      cmsDoTransform(t, px.data() + y * kWidth, rgb.data(), static_cast<cmsUInt32Number>(kWidth));
      benchmark::DoNotOptimize(rgb.data());
    }
  }
  cmsDeleteTransform(t);
  cmsCloseProfile(in);
  cmsCloseProfile(out);
  state.SetItemsProcessed(state.iterations() * kWidth * kHeight);
}
BENCHMARK(BM_LittleCMSRows)->Unit(benchmark::kMillisecond)->UseRealTime();

// Writes bytes to a new private temporary file; "" on failure.
std::string WriteTemp(const std::string& prefix, const void* data, size_t size) {
  std::string path;
  const int fd = CreatePrivateTempFile(TempDirectory(), prefix, &path);
  if (fd < 0) return "";
  const auto* p = static_cast<const uint8_t*>(data);
  // write may take fewer bytes than asked, so the loop goes on from where it stopped until nothing
  // is left.
  while (size > 0) {
    const ssize_t n = ::write(fd, p, size);
    if (n <= 0) {
      ::close(fd);
      // A partly written file is removed, so a caller gets either a complete file or an empty
      // name.
      std::remove(path.c_str());
      return "";
    }
    p += n;
    size -= static_cast<size_t>(n);
  }
  ::close(fd);
  return path;
}

// The image as an uncompressed, single-strip CMYK TIFF (ink: 0 = none).
std::vector<uint8_t> CMYKTiff() {
  const auto& px = Pixels();
  // 6000 x 4000 x 4 = 96,000,000 bytes, which fits the 32-bit offsets and counts of a classic
  // TIFF.
  const uint32_t pixBytes = static_cast<uint32_t>(kWidth * kHeight * 4);
  std::vector<uint8_t> t(8, 0);
  auto put16 = [&](uint16_t v) { t.push_back(v & 255); t.push_back(v >> 8); };
  auto put32 = [&](uint32_t v) { for (int i = 0; i < 4; ++i) t.push_back((v >> (8 * i)) & 255); };
  // The byte-order mark II announces little-endian numbers, which is what put16 and put32 write.
  std::memcpy(t.data(), "II*\0", 4);
  // The directory follows the pixels, at 8 + 96,000,000 = 96,000,008. Its offset goes into header
  // bytes 4 to 7, low byte first.
  const uint32_t ifd = 8 + pixBytes;
  t[4] = ifd & 255, t[5] = (ifd >> 8) & 255, t[6] = (ifd >> 16) & 255, t[7] = ifd >> 24;
  t.reserve(8 + pixBytes + 256);
  for (const TCMYK& c : px) {
    // TIFF counts ink the other way round: 255 (no ink) in TCMYK becomes 0 here.
    t.push_back(255 - c.c);
    t.push_back(255 - c.m);
    t.push_back(255 - c.y);
    t.push_back(255 - c.k);
  }
  // Where the bits-per-sample array will land: after the 2-byte entry count, eleven 12-byte
  // entries and the 4-byte link to the next directory, so ifd + 138. A change in the number of
  // entries must be made here and in put16(11) as well.
  const uint32_t bpsAt = ifd + 2 + 11 * 12 + 4;
  put16(11);
  auto entry = [&](uint16_t tag, uint16_t type, uint32_t count, uint32_t value) {
    put16(tag), put16(type), put32(count);
    // A single 16-bit value sits in the first two bytes of the 4-byte field, and the rest is
    // padding. Anything else is written as a 32-bit value or offset.
    if (type == 3 && count == 1) put16(static_cast<uint16_t>(value)), put16(0);
    else put32(value);
  };
  // TIFF wants the entries in ascending order of tag, so a new one has to go in at its place.
  entry(256, 4, 1, kWidth);
  entry(257, 4, 1, kHeight);
  // Four 16-bit values need 8 bytes and do not fit the field, so the entry holds their offset
  // instead.
  entry(258, 3, 4, bpsAt);
  entry(259, 3, 1, 1);
  entry(262, 3, 1, 5);  // separated
  entry(273, 4, 1, 8);
  entry(277, 3, 1, 4);
  entry(278, 4, 1, kHeight);
  entry(279, 4, 1, pixBytes);
  entry(284, 3, 1, 1);
  entry(332, 3, 1, 1);  // InkSet CMYK
  // A zero link marks this as the last directory. The four sample depths must come straight after
  // it, where bpsAt points.
  put32(0);
  for (int i = 0; i < 4; ++i) put16(8);
  return t;
}

void BM_TificcProgram(benchmark::State& state) {
  if (std::system("command -v tificc >/dev/null 2>&1") != 0) {
    state.SkipWithError("tificc (liblcms2-utils) not installed");
    return;
  }
  std::vector<uint8_t> profile;
  IEGetDefaultCMYKProfileBytes(profile);
  const std::vector<uint8_t> tiff = CMYKTiff();
  const std::string prof = WriteTemp("lumaris-bench-cmyk-", profile.data(), profile.size());
  const std::string in = WriteTemp("lumaris-bench-cmyk-", tiff.data(), tiff.size());
  const std::string out = in + ".out.tif";
  // Intent 0 is perceptual, the one the in-process LittleCMS transform uses, and *sRGB names
  // tificc's built-in profile.
  const std::string cmd = "tificc -t0 -i'" + prof + "' -o'*sRGB' '" + in + "' '" + out + "' >/dev/null 2>&1";
  for (auto _ : state) {
    if (std::system(cmd.c_str()) != 0) {
      state.SkipWithError("tificc failed");
      // Leaves the loop rather than the function, so the temporary files are still removed below.
      break;
    }
  }
  std::remove(prof.c_str());
  std::remove(in.c_str());
  std::remove(out.c_str());
  state.SetItemsProcessed(state.iterations() * kWidth * kHeight);
}
BENCHMARK(BM_TificcProgram)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);

}  // namespace
