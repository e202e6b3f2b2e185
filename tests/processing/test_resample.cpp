// The resampling engine: size rules of Resample/ResampleTo, the kernels'
// exact cases, weights that keep flat images flat at any factor, formats and
// alpha planes, worker splits that give the same bytes, progress on the
// calling thread, and ImageMagick and Pillow as oracles on a smooth photo.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/iebitmap.h"
#include "core/ieworkbitmap.h"
#include "processing/ieresample.h"
#include "processing/vizidadproc.h"
#include "tests/common/ppm.h"
#include "tests/common/require.h"
#include "tests/common/testimages.h"
#include "tests/common/testutil.h"

namespace {

constexpr TResampleFilter kKernels[] = {rfTriangle, rfHermite,  rfBell,    rfBSpline,
                                        rfLanczos3, rfMitchell, rfNearest, rfLinear};

// Sets the engine's thread count for one scope.
struct ThreadCount {
  explicit ThreadCount(int32_t n) { IEResampleThreadCount = n; }
  ~ThreadCount() { IEResampleThreadCount = 0; }
};

// Every byte of the pixels (row padding left out).
std::string Pixels(TIEBitmap* b) {
  std::string s;
  // Bits are rounded up to whole bytes: 13 pixels of 24 bits use 39. The padding after them is not
  // part of the image, and comparing it could make equal pictures look different.
  const int64_t used = (int64_t{b->Width()} * b->BitCount() + 7) / 8;
  for (int32_t y = 0; y < b->Height(); ++y) s.append(reinterpret_cast<const char*>(b->GetScanline(y)), used);
  return s;
}

// A w x h image of the format whose bytes follow a smooth pattern with some detail.
std::unique_ptr<TIEBitmap> Pattern(int32_t w, int32_t h, TIEPixelFormat f, int seed = 0) {
  auto b = std::make_unique<TIEBitmap>(w, h, f);
  const int64_t used = (int64_t{w} * b->BitCount() + 7) / 8;
  for (int32_t y = 0; y < h; ++y) {
    uint8_t* row = b->GetScanline(y);
    // The index counts bytes, not pixels, so samples of 16-bit formats get patterned high and low
    // bytes. Values stay within 28..238, from 128 - 100 to 128 + 100 + 10, so the cast never
    // wraps.
    for (int64_t i = 0; i < used; ++i)
      row[i] = static_cast<uint8_t>(128 + 100 * std::sin((i + seed) * 0.05) * std::cos(y * 0.07) + ((i * 7 + y) % 11));
  }
  return b;
}

double Psnr(TIEBitmap& a, TIEBitmap& b) {
  // Sizes that differ score 0, which fails any threshold used here, and the loop never reads past
  // the smaller image. Both bitmaps must be 24-bit, as three bytes per pixel are compared.
  if (a.Width() != b.Width() || a.Height() != b.Height()) return 0;
  double se = 0;
  int64_t n = 0;
  for (int32_t y = 0; y < a.Height(); ++y) {
    const uint8_t* p = a.GetScanline(y);
    const uint8_t* q = b.GetScanline(y);
    for (int64_t i = 0; i < int64_t{a.Width()} * 3; ++i, ++n) se += (p[i] - q[i]) * double(p[i] - q[i]);
  }
  // 99 is the score of equal images, where the formula would divide by zero. For scale, an error
  // of exactly 1 in every channel gives 20 * log10(255), about 48.1 dB.
  return se == 0 ? 99 : 10 * std::log10(255.0 * 255.0 * n / se);
}

// ---- Size rules ----

struct SizeCase {
  int32_t w, h;          // arguments
  int32_t outW, outH;    // result; 0 = unchanged
};

TEST(ResampleSize, Rules) {
  // For the 800 x 600 image, -1 beside 300 gives 300 * 800 / 600 = 400, a 0 keeps the image's own
  // measure, and -320 beside 0 counts as 320. Two negative values, or a result equal to the
  // current size such as -1 with 0, change nothing.
  const SizeCase cases[] = {
      {-1, 300, 400, 300}, {640, -1, 640, 480}, {-320, 0, 320, 600}, {-1, 0, 0, 0},
      {-1, -1, 0, 0},      {-3, -5, 0, 0},      {800, 600, 0, 0},     {0, 0, 0, 0},
  };
  for (const SizeCase& c : cases) {
    SCOPED_TRACE(std::to_string(c.w) + ", " + std::to_string(c.h));
    TIEBitmap image(800, 600, ie24RGB);
    auto proc = TVizidAdProc::CreateFromIEBitmap(&image);
    proc->AutoUndo = true;
    int finished = 0;
    proc->OnFinishWork = [&](TObject*) { ++finished; };
    proc->Resample(c.w, c.h, rfTriangle);
    // A call that changes nothing must also leave no undo step and raise no finish notification.
    if (c.outW == 0) {
      EXPECT_EQ(image.Width(), 800);
      EXPECT_EQ(image.Height(), 600);
      EXPECT_EQ(proc->UndoCount(), 0);
      EXPECT_EQ(finished, 0);
    } else {
      EXPECT_EQ(image.Width(), c.outW);
      EXPECT_EQ(image.Height(), c.outH);
      EXPECT_EQ(proc->UndoCount(), 1);
      // The caption shows the arguments as passed, so the first case reads "Resample -1, 300" and
      // not the resolved 400.
      EXPECT_EQ(proc->UndoCaption(0), "Resample " + std::to_string(c.w) + ", " + std::to_string(c.h));
      // One Resample that changes the size raises the notification twice, while ResampleTo below
      // raises it once.
      EXPECT_EQ(finished, 2);
    }
  }
}

TEST(ResampleSize, ResampleToUsesTheResolvedHeight) {
  TIEBitmap image(800, 600, ie24RGB);
  auto proc = TVizidAdProc::CreateFromIEBitmap(&image);
  int finished = 0;
  proc->OnFinishWork = [&](TObject*) { ++finished; };
  TIEBitmap target;
  // The size resolves to the source's own 800 x 600. Resample would do nothing here, but
  // ResampleTo still has to fill the target.
  proc->ResampleTo(&target, -1, 0, rfLanczos3);
  EXPECT_EQ(target.Width(), 800);
  EXPECT_EQ(target.Height(), 600);
  EXPECT_EQ(finished, 1);
  proc->ResampleTo(&target, 200, -1, rfLanczos3);
  EXPECT_EQ(target.Width(), 200);
  EXPECT_EQ(target.Height(), 150);
  EXPECT_EQ(image.Width(), 800);  // the image itself is untouched
  EXPECT_EQ(proc->UndoCount(), 0);
}

TEST(ResampleSize, FailedAllocationLeavesTheImage) {
  TIEBitmap image(40, 30, ie24RGB);
  image.Fill(0x123456);
  const std::string before = Pixels(&image);
  auto proc = TVizidAdProc::CreateFromIEBitmap(&image);
  proc->AutoUndo = true;
  // The limit is global, so it is saved here and put back right after the call, before later code
  // allocates bitmaps.
  const int64_t limit = IEGetPixelLimit();
  IESetPixelLimit(2000);  // 40 x 30 fits, 400 x 300 does not
  proc->Resample(400, 300, rfLanczos3);
  IESetPixelLimit(limit);
  EXPECT_EQ(image.Width(), 40);
  EXPECT_EQ(Pixels(&image), before);
  // A resize that failed must not leave an undo step for a change that never happened.
  EXPECT_EQ(proc->UndoCount(), 0);
}

// ---- Kernels and weights ----

TEST(ResampleKernels, TriangleThreeToFive) {
  // The outer pixels of source and target coincide, so target pixel i lies at i * (3 - 1) / (5 -
  // 1): 0, 0.5, 1, 1.5 and 2. Even ones copy a source pixel and odd ones are the mean of two.
  TIEBitmap src(3, 1, ie24RGB), dst(5, 1, ie24RGB);
  const TRGB a{10, 20, 31}, b{200, 101, 0}, c{7, 255, 128};
  src.SetPixelRGB(0, 0, a);
  src.SetPixelRGB(1, 0, b);
  src.SetPixelRGB(2, 0, c);
  ASSERT_TRUE(ResampleBitmap(&src, &dst, rfTriangle, nullptr, nullptr));
  // Halfway values round to the even level.
  auto mid = [](TRGB p, TRGB q) {
    // nearbyint rounds halves to even in the default mode: 20 and 101 average 60.5 and give 60,
    // while 31 and 0 average 15.5 and give 16.
    auto m = [](int u, int v) { return static_cast<uint8_t>(std::nearbyint((u + v) / 2.0)); };
    return TRGB{m(p.b, q.b), m(p.g, q.g), m(p.r, q.r)};
  };
  EXPECT_EQ(dst.GetPixelRGB(0, 0), a);
  EXPECT_EQ(dst.GetPixelRGB(1, 0), mid(a, b));
  EXPECT_EQ(dst.GetPixelRGB(2, 0), b);
  EXPECT_EQ(dst.GetPixelRGB(3, 0), mid(b, c));
  EXPECT_EQ(dst.GetPixelRGB(4, 0), c);
}

TEST(ResampleKernels, FlatStaysFlatAndStripesAverageAtHugeFactors) {
  TIEBitmap flat(20000, 4, ie24RGB);
  flat.Fill(static_cast<double>(RGB(77, 200, 3)));
  TIEBitmap stripes(30000, 4, ie24RGB);
  for (int32_t y = 0; y < 4; ++y)
    for (int32_t x = 0; x < 30000; ++x) {
      const uint8_t v = (x & 1) ? 255 : 0;
      stripes.SetPixelRGB(x, y, TRGB{v, v, v});
    }
  // Each target pixel covers 1000 source pixels of the flat image and 3000 of the stripes. Small
  // rounding errors in that many weights could add up to a visible shift, yet the flat colour must
  // come back exactly.
  for (TResampleFilter f : kKernels) {
    SCOPED_TRACE(static_cast<int>(f));
    TIEBitmap out(20, 4, ie24RGB);
    ASSERT_TRUE(ResampleBitmap(&flat, &out, f, nullptr, nullptr));
    for (int32_t y = 0; y < 4; ++y)
      for (int32_t x = 0; x < 20; ++x) ASSERT_EQ(out.GetPixelRGB(x, y), (TRGB{3, 200, 77}));
    TIEBitmap avg(10, 4, ie24RGB);
    ASSERT_TRUE(ResampleBitmap(&stripes, &avg, f, nullptr, nullptr));
    for (int32_t y = 0; y < 4; ++y)
      for (int32_t x = 0; x < 10; ++x) {
        // The true mean is 127.5, so 127 and 128 are equally good answers; even rfNearest is held
        // to this.
        const TRGB p = avg.GetPixelRGB(x, y);
        EXPECT_NEAR(p.g, 127, 1) << x;
      }
  }
}

TEST(ResampleKernels, WeightsSumToTheUnit) {
  const int32_t sizes[][2] = {{3, 5}, {100, 7}, {7, 100}, {6000, 1500}, {100000, 3}, {1, 9}, {9, 1}, {2, 2}};
  for (TResampleFilter f : kKernels)
    for (auto [n, m] : sizes) {
      TResampleContribs c;
      ASSERT_TRUE(BuildResampleContribs(c, n, m, f, false));
      ASSERT_EQ(c.OutputLength, m);
      for (int32_t i = 0; i < m; ++i) {
        const TResampleContribList& l = c.Lists[static_cast<size_t>(i)];
        // The window must hold at least one pixel and lie wholly inside the source, or applying
        // its weights would read outside the row.
        ASSERT_GE(l.First, 0);
        ASSERT_LE(l.First + l.Count, n);
        ASSERT_GE(l.Count, 1);
        int64_t sum = 0;
        for (int32_t k = 0; k < l.Count; ++k) sum += c.Weight(i, k);
        // Exact equality in integers is what keeps a flat image flat: a sum short of the unit
        // could pull levels down.
        ASSERT_EQ(sum, int64_t{1} << c.UnitBits) << f << " " << n << "->" << m << " list " << i;
      }
      if (n >= 100000) {
        EXPECT_TRUE(c.Wide);
      }
    }
}

TEST(ResampleKernels, OneByOneFillsTheTarget) {
  TIEBitmap src(1, 1, ie24RGB);
  src.SetPixelRGB(0, 0, TRGB{1, 2, 3});
  // A single source pixel leaves the filters no neighbours to mix in, so colour and alpha must
  // both repeat unchanged over the 7 x 5 target.
  src.GetAlphaChannel()->SetPixelByte(0, 0, 77);
  src.GetAlphaChannel()->Full = false;
  for (TResampleFilter f : {rfLanczos3, rfTriangle, rfBilinear, rfFastLinear}) {
    TIEBitmap dst(7, 5, ie24RGB);
    ASSERT_TRUE(ResampleBitmap(&src, &dst, f, nullptr, nullptr)) << f;
    for (int32_t y = 0; y < 5; ++y)
      for (int32_t x = 0; x < 7; ++x) {
        ASSERT_EQ(dst.GetPixelRGB(x, y), (TRGB{1, 2, 3})) << f;
        ASSERT_EQ(dst.GetAlphaChannel()->GetPixelByte(x, y), 77) << f;
      }
  }
}

// ---- Formats and alpha ----

TEST(ResampleFormats, SixteenBitKeptPaletteToRGBAlphaFollows) {
  // A 16-bit ramp whose low bytes carry detail.
  for (TIEPixelFormat f : {ie16g, ieRGB48}) {
    TIEBitmap src(64, 8, f);
    const int ch = f == ie16g ? 1 : 3;
    for (int32_t y = 0; y < 8; ++y) {
      auto* row = reinterpret_cast<uint16_t*>(src.GetScanline(y));
      // Column 63 gives 63037, still below 65535. The channels of a pixel get equal values, as i /
      // ch is the pixel number.
      for (int32_t i = 0; i < 64 * ch; ++i) row[i] = static_cast<uint16_t>(1000 * (i / ch) + 37);
    }
    auto proc = TVizidAdProc::CreateFromIEBitmap(&src);
    proc->Resample(32, 8, rfLanczos3);
    ASSERT_EQ(src.PixelFormat(), f);
    ASSERT_EQ(src.Width(), 32);
    bool lowBytes = false;
    for (int32_t i = 0; i < 32 * ch; ++i) {
      const uint16_t v = reinterpret_cast<uint16_t*>(src.GetScanline(3))[i];
      lowBytes |= (v & 0xFF) != 0;
      // Away from the mirrored edges the ramp stays a ramp: pixel p lies at 1000 * 63 / 31 * p.
      const int32_t p = i / ch;
      // Four pixels at each end are left out. Pixel 10, for example, should be near 37 + 20322.6 =
      // 20359.6.
      if (p >= 4 && p < 28) {
        EXPECT_NEAR(v, 37 + 1000.0 * 63 / 31 * p, 40) << i;
      }
    }
    EXPECT_TRUE(lowBytes);
  }
  TIEBitmap pal(20, 10, ie8p);
  for (int i = 0; i < 256; ++i) pal.SetPaletteColor(i, static_cast<uint32_t>(i * 0x010101));
  auto proc = TVizidAdProc::CreateFromIEBitmap(&pal);
  proc->Resample(10, 5, rfLanczos3);
  // Even a gray palette leads to 24-bit RGB, because mixing neighbouring pixels makes colours that
  // a palette need not contain.
  EXPECT_EQ(pal.PixelFormat(), ie24RGB);

  auto rgb = Pattern(40, 30, ie24RGB);
  rgb->GetAlphaChannel()->Fill(200);
  rgb->GetAlphaChannel()->SetPixelByte(0, 0, 0);
  rgb->GetAlphaChannel()->Full = false;
  TIEBitmap out(13, 9, ie24RGB);
  ASSERT_TRUE(ResampleBitmap(rgb.get(), &out, rfMitchell, nullptr, nullptr));
  ASSERT_TRUE(out.HasAlphaChannel());
  EXPECT_EQ(out.GetAlphaChannel()->Width(), 13);
  EXPECT_FALSE(out.GetAlphaChannel()->Full);
  EXPECT_EQ(out.GetAlphaChannel()->GetPixelByte(12, 8), 200);
  // The zero at pixel (0, 0) falls into the window of the near corner but lies far from the
  // opposite one, so only the near value has to drop below 200.
  EXPECT_LT(out.GetAlphaChannel()->GetPixelByte(0, 0), 200);
  auto full = Pattern(40, 30, ie24RGB);
  full->GetAlphaChannel();  // created Full
  // out still has the plane of the run before, with Full false, so the flag has to be set again
  // and not just left.
  ASSERT_TRUE(ResampleBitmap(full.get(), &out, rfMitchell, nullptr, nullptr));
  EXPECT_TRUE(out.GetAlphaChannel()->Full);
}

// ---- Workers and progress ----

TEST(ResampleThreads, SplitRows) {
  // Cuts at 5 * i / 2 rounded down are 0, 2 and 5, so the parts join without gap or overlap and
  // the last gets the odd row.
  const auto two = ResampleSplitRows(5, 2);
  ASSERT_EQ(two.size(), 2u);
  EXPECT_EQ(two[0].First, 0);
  EXPECT_EQ(two[0].Count, 2);
  EXPECT_EQ(two[1].First, 2);
  EXPECT_EQ(two[1].Count, 3);
  const auto more = ResampleSplitRows(3, 8);  // never more workers than rows
  EXPECT_EQ(more.size(), 3u);
}

TEST(ResampleThreads, EveryCountGivesTheSameBytes) {
  struct Case {
    TIEPixelFormat format;
    int32_t sw, sh, dw, dh;
    TResampleFilter filter;
  };
  const Case cases[] = {
      {ie24RGB, 301, 203, 97, 61, rfLanczos3}, {ie24RGB, 50, 41, 123, 77, rfMitchell},
      {ie8g, 301, 203, 97, 61, rfBSpline},     {ieRGB48, 120, 90, 47, 33, rfLanczos3},
      {ie24RGB, 3000, 40, 7, 5, rfTriangle},   {ie24RGB, 300, 200, 75, 50, rfBicubic},
  };
  const int32_t cores = static_cast<int32_t>(std::max(1u, std::thread::hardware_concurrency()));
  for (const Case& c : cases) {
    auto src = Pattern(c.sw, c.sh, c.format, c.sw);
    if (c.format == ie24RGB) {
      src->GetAlphaChannel()->Fill(90);
      src->GetAlphaChannel()->Full = false;
    }
    std::string first;
    // The run with one thread is the reference. With 7 threads the 7 x 5 target has fewer rows
    // than the workers asked for, the situation that SplitRows checks with 3 rows and 8 workers.
    for (int32_t threads : {1, 2, 7, cores}) {
      ThreadCount tc(threads);
      TIEBitmap dst(c.dw, c.dh, c.format);
      ASSERT_TRUE(ResampleBitmap(src.get(), &dst, c.filter, nullptr, nullptr));
      std::string bytes = Pixels(&dst);
      if (dst.HasAlphaChannel()) bytes += Pixels(dst.GetAlphaChannel());
      if (first.empty()) {
        first = bytes;
      } else {
        EXPECT_EQ(bytes, first) << "threads " << threads << " filter " << c.filter;
      }
    }
  }
}

TEST(ResampleThreads, VectorFormsGiveTheSameBytes) {
  struct Case {
    TIEPixelFormat format;
    int32_t sw, sh, dw, dh;
    TResampleFilter filter;
  };
  // Odd target widths such as 97, 123 and 31 leave a remainder at the end of a row for any even
  // block width, where vector and scalar code could part ways.
  const Case cases[] = {
      {ie24RGB, 301, 203, 97, 61, rfLanczos3}, {ie24RGB, 50, 41, 123, 77, rfMitchell},
      {ie8g, 301, 203, 97, 61, rfBSpline},     {ie24RGB, 33, 200, 31, 35, rfBell},
      {ie8g, 17, 9, 120, 70, rfLanczos3},     {ie24RGB, 3001, 40, 80, 13, rfFastLinear},
  };
  for (const Case& c : cases) {
    auto src = Pattern(c.sw, c.sh, c.format, c.dw);
    std::string first;
    for (int32_t level : {0, 1, 2}) {
      IEResampleVectorLevel = level;
      TIEBitmap dst(c.dw, c.dh, c.format);
      const bool ok = ResampleBitmap(src.get(), &dst, c.filter, nullptr, nullptr);
      // Put back before the ASSERT, which would leave the function at once and keep the changed
      // level for later tests. That is why the result goes into ok first.
      IEResampleVectorLevel = 2;
      ASSERT_TRUE(ok);
      if (first.empty()) {
        first = Pixels(&dst);
      } else {
        EXPECT_EQ(Pixels(&dst), first) << "level " << level << " filter " << c.filter;
      }
    }
  }
}

TEST(ResampleThreads, FileBackedSourceGivesTheSameBytes) {
  auto mem = Pattern(211, 97, ie24RGB, 5);
  TIEBitmap memOut(60, 40, ie24RGB);
  ASSERT_TRUE(ResampleBitmap(mem.get(), &memOut, rfLanczos3, nullptr, nullptr));
  // The threshold takes effect when a bitmap is created, so it is 0 only around the two
  // constructors and back at -1 before anything else is made.
  IEFileThresholdOverride = 0;
  TIEBitmap file(211, 97, ie24RGB);
  TIEBitmap fileOut(60, 40, ie24RGB);
  IEFileThresholdOverride = -1;
  ASSERT_EQ(file.Location(), ieFile);
  ASSERT_EQ(fileOut.Location(), ieFile);
  for (int32_t y = 0; y < 97; ++y) std::memcpy(file.GetScanline(y), mem->GetScanline(y), 211 * 3);
  ThreadCount tc(4);
  ASSERT_TRUE(ResampleBitmap(&file, &fileOut, rfLanczos3, nullptr, nullptr));
  EXPECT_EQ(Pixels(&fileOut), Pixels(&memOut));
}

TEST(ResampleThreads, ProgressOnTheCallingThread) {
  auto image = Pattern(400, 300, ie24RGB);
  for (int32_t threads : {1, 4}) {
    ThreadCount tc(threads);
    auto proc = TVizidAdProc::CreateFromIEBitmap(image.get());
    std::vector<int> seen;
    bool offThread = false;
    const auto caller = std::this_thread::get_id();
    proc->OnProgress = [&](TObject* sender, int per) {
      // The callback only records: |= keeps an early violation, and the plain vector needs no lock
      // as long as the calls come on the calling thread, which is checked afterwards.
      offThread |= std::this_thread::get_id() != caller || sender != proc.get();
      seen.push_back(per);
    };
    TIEBitmap target;
    proc->ResampleTo(&target, 150, 100, rfLanczos3);
    EXPECT_FALSE(offThread);
    ASSERT_GE(seen.size(), 2u);  // values the caller had no time to report are skipped
    for (size_t i = 1; i < seen.size(); ++i) EXPECT_LE(seen[i - 1], seen[i]);
    EXPECT_GE(seen.front(), 0);
    EXPECT_EQ(seen.back(), 100);  // the finish notification
    // 100 may appear only once, at the very end, so the work itself must not report it.
    EXPECT_LT(seen[seen.size() - 2], 100);
  }
}

// ---- Oracles ----

TEST(ResampleOracle, LanczosAgainstImageMagickAndPillow) {
  if (access("/usr/bin/convert", X_OK) != 0 || access("/usr/bin/python3", X_OK) != 0)
    LUMARIS_MISSING() << "ImageMagick or python3 missing";
  TempDir dir;
  ASSERT_TRUE(dir.ok());
  auto photo = SyntheticPhoto(1200, 800);
  const std::string in = dir.File("in.ppm"), im = dir.File("im.ppm"), pil = dir.File("pil.ppm");
  ASSERT_TRUE(WritePPM(*photo, in));
  struct Size {
    int32_t w, h;
  };
  // One size shrinks to a quarter and the other enlarges by 1.25, so both directions are compared.
  for (Size s : {Size{300, 200}, Size{1500, 1000}}) {
    const std::string geom = std::to_string(s.w) + "x" + std::to_string(s.h);
    RunTool("/usr/bin/convert " + ShellQuote(in) + " -filter Lanczos -resize " + geom + "! " + ShellQuote(im));
    RunTool("/usr/bin/python3 -c \"import sys; from PIL import Image; Image.open(sys.argv[1]).resize((" +
            std::to_string(s.w) + "," + std::to_string(s.h) + "), Image.LANCZOS).save(sys.argv[2])\" " +
            ShellQuote(in) + " " + ShellQuote(pil));
    auto theirs = ReadPPM(im);
    auto pillow = ReadPPM(pil);
    if (!theirs || !pillow) LUMARIS_MISSING() << "an oracle did not run (Pillow missing?)";
    TIEBitmap ours(s.w, s.h, ie24RGB);
    ASSERT_TRUE(ResampleBitmap(photo.get(), &ours, rfLanczos3, nullptr, nullptr));
    // 30 dB corresponds to a root mean square error of about 8 levels, which leaves room for
    // differences in kernel details and rounding.
    EXPECT_GT(Psnr(ours, *theirs), 30.0) << geom;
    EXPECT_GT(Psnr(ours, *pillow), 30.0) << geom;
  }
}

// Averages over three bytes per pixel, so only 24-bit bitmaps fit. The 3.0 makes the divisor a
// double and avoids integer overflow in the product.
double MeanLevel(TIEBitmap& b) {
  double sum = 0;
  for (int32_t y = 0; y < b.Height(); ++y) {
    const uint8_t* p = b.GetScanline(y);
    for (int64_t i = 0; i < int64_t{b.Width()} * 3; ++i) sum += p[i];
  }
  return sum / (3.0 * b.Width() * b.Height());
}

// Each pass rounds its fixed-point sums: a truncating pass leaves the whole
// picture about half a level darker per pass than Pillow's float-accurate
// LANCZOS, which the PSNR above does not see.
TEST(ResampleOracle, LanczosMeanLevelEqualsPillow) {
  if (access("/usr/bin/python3", X_OK) != 0) LUMARIS_MISSING() << "python3 missing";
  TempDir dir;
  ASSERT_TRUE(dir.ok());
  const std::string synthetic = dir.File("synthetic.ppm"), flower = dir.File("flower.ppm");
  ASSERT_TRUE(WritePPM(*SyntheticPhoto(1200, 800), synthetic));
  std::vector<std::string> sources{synthetic};
  const std::string images = TestImagesDir();
  if (!images.empty()) {
    // A real photo, decoded by Pillow so that only the resampling differs.
    RunTool("/usr/bin/python3 -c \"import sys; from PIL import Image; Image.open(sys.argv[1]).convert('RGB')"
            ".save(sys.argv[2])\" " +
            ShellQuote(images + "/pillow/flower.jpg") + " " + ShellQuote(flower));
    sources.push_back(flower);
  }
  for (const std::string& in : sources) {
    auto photo = ReadPPM(in);
    if (!photo) LUMARIS_MISSING() << "Pillow did not decode " << in;
    const int32_t w = photo->Width(), h = photo->Height();
    struct Size {
      int32_t w, h;
    };
    // Multiplying before dividing keeps the truncation small: 1200 x 800 gives 300 x 200, 800 x
    // 533 and 1500 x 1000.
    for (Size s : {Size{w / 4, h / 4}, Size{w * 2 / 3, h * 2 / 3}, Size{w * 5 / 4, h * 5 / 4}}) {
      const std::string geom = in + " " + std::to_string(s.w) + "x" + std::to_string(s.h);
      const std::string pil = dir.File("pil.ppm");
      RunTool("/usr/bin/python3 -c \"import sys; from PIL import Image; Image.open(sys.argv[1]).resize((" +
              std::to_string(s.w) + "," + std::to_string(s.h) + "), Image.LANCZOS).save(sys.argv[2])\" " +
              ShellQuote(in) + " " + ShellQuote(pil));
      auto pillow = ReadPPM(pil);
      if (!pillow) LUMARIS_MISSING() << "Pillow missing";
      TIEBitmap ours(s.w, s.h, ie24RGB);
      ASSERT_TRUE(ResampleBitmap(photo.get(), &ours, rfLanczos3, nullptr, nullptr));
      // 0.2 lies well under the half level that one truncating pass would cost, so even a single
      // such pass fails.
      EXPECT_NEAR(MeanLevel(ours), MeanLevel(*pillow), 0.2) << geom;
    }
  }
}

}  // namespace

namespace {

TEST(ResampleWorkBitmap, RowsAndReuse) {
  TIEWorkBitmap w;
  ASSERT_TRUE(w.Allocate(3, 2, 24));
  // Three pixels of 24 bits take 9 bytes and rows are padded to a multiple of 4, so 12; five
  // pixels of 8 bits take 5 and give 8 below.
  EXPECT_EQ(w.RowLen, 12);
  EXPECT_EQ(w.GetScanline(0), w.Bits + 12);  // bottom-up
  EXPECT_EQ(w.GetScanline(1), w.Bits);
  EXPECT_EQ(w.GetScanline(2), nullptr);
  uint8_t* block = w.Bits;
  ASSERT_TRUE(w.Allocate(3, 2, 24));
  EXPECT_EQ(w.Bits, block);  // unchanged arguments keep the block
  ASSERT_TRUE(w.Allocate(5, 2, 8));
  EXPECT_EQ(w.RowLen, 8);
  // A zero width fails and also gives up the earlier block: Bits and Width are cleared, so
  // pointers taken before must not be used.
  EXPECT_FALSE(w.Allocate(0, 2, 8));
  EXPECT_EQ(w.Bits, nullptr);
  EXPECT_EQ(w.Width, 0);
}

}  // namespace
