// Rotation and flip: exact turns of every pixel format against a reference
// mapping and ImageMagick, the EXIF orientation fix-up against
// "convert -auto-orient", mirrors against -flop/-flip and pnmflip, and the
// shear, bilinear and bicubic engines (sizes, corners, Pillow).
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <string>

#include "core/iebitmap.h"
#include "core/ieplatformutils.h"
#include "core/ieturn.h"
#include "platform/graphics/bitmap.h"
#include "processing/ierotate.h"
#include "processing/vizidadproc.h"
#include "tests/common/ppm.h"
#include "tests/common/require.h"
#include "tests/common/testimages.h"
#include "tests/common/testutil.h"
#include "tests/processing/geom_fixtures.h"

using namespace geomtest;

namespace test_rotate {

namespace {

void RotateThroughProc(TIEBitmap* b, double angle, bool antialias = false, uint8_t mode = 0, TColor bg = 0) {
  auto p = TVizidAdProc::CreateFromIEBitmap(b);
  p->Rotate(angle, antialias, mode, bg);
}

// The quarter turn counter-clockwise of b as the expected text.
std::string CCW(TIEBitmap* b) {
  const int32_t w = b->Width(), h = b->Height();
  return Expected(b, h, w, [w](int32_t x, int32_t y, int32_t& sx, int32_t& sy) {
    sx = w - 1 - y;
    sy = x;
  });
}
std::string CW(TIEBitmap* b) {
  const int32_t w = b->Width(), h = b->Height();
  return Expected(b, h, w, [h](int32_t x, int32_t y, int32_t& sx, int32_t& sy) {
    sx = y;
    sy = h - 1 - x;
  });
}
std::string Half(TIEBitmap* b) {
  const int32_t w = b->Width(), h = b->Height();
  return Expected(b, w, h, [w, h](int32_t x, int32_t y, int32_t& sx, int32_t& sy) {
    sx = w - 1 - x;
    sy = h - 1 - y;
  });
}

std::unique_ptr<TIEBitmap> Copy(TIEBitmap* b) {
  auto c = std::make_unique<TIEBitmap>();
  c->Assign(b);
  return c;
}

}  // namespace

// Quarter and half turns, for every pixel format and for memory and file storage.
TEST(Rotate, ExactTurnsOfEveryFormat) {
  for (int64_t threshold : {int64_t{-1}, int64_t{0}}) {
    for (TIEPixelFormat f : kAllFormats) {
      SCOPED_TRACE("format " + std::to_string(f) + " threshold " + std::to_string(threshold));
      auto src = RandomImage(13, 7, f, 100 + f, threshold);
      const std::string orig = Snapshot(src.get());
      const std::string ccw = CCW(src.get()), cw = CW(src.get()), half = Half(src.get());

      struct Case {
        double angle;
        const std::string* want;
      } cases[] = {{90, &ccw}, {450, &ccw}, {-270, &ccw}, {-90, &cw}, {270, &cw}, {180, &half}, {-180, &half}};
      for (const Case& c : cases) {
        SCOPED_TRACE(c.angle);
        auto b = Copy(src.get());
        RotateThroughProc(b.get(), c.angle);
        EXPECT_EQ(b->PixelFormat(), f);
        EXPECT_EQ(Snapshot(b.get()), *c.want);
        // The engines that take antialiasing take the same exact turn.
        if (f == ie24RGB || f == ie1g || f == ie8g) {
          auto a = Copy(src.get());
          RotateThroughProc(a.get(), c.angle, true, 0);
          EXPECT_EQ(Snapshot(a.get()), *c.want);
          if (f == ie24RGB) {
            auto m = Copy(src.get());
            RotateThroughProc(m.get(), c.angle, true, 2);
            EXPECT_EQ(Snapshot(m.get()), *c.want);
          }
        }
      }
      auto b = Copy(src.get());
      for (int i = 0; i < 4; ++i) RotateThroughProc(b.get(), 90);
      EXPECT_EQ(Snapshot(b.get()), orig);
      // 1-bit with antialias through its own engine, angle reduced first.
      if (f == ie1g) {
        auto a = Copy(src.get());
        RotateBitmap1Bit(a.get(), false, 450);
        EXPECT_EQ(Snapshot(a.get()), ccw);
      }
    }
  }
}

TEST(Rotate, CornersOf300x200) {
  auto b = std::make_unique<TIEBitmap>(300, 200, ie24RGB);
  b->Fill(0);
  b->SetPixelRGB(299, 0, TRGB{1, 2, 3});
  b->SetPixelRGB(0, 0, TRGB{4, 5, 6});
  auto c = Copy(b.get());
  RotateThroughProc(b.get(), 90);
  ASSERT_EQ(b->Width(), 200);
  ASSERT_EQ(b->Height(), 300);
  EXPECT_EQ(b->GetPixelRGB(0, 0), (TRGB{1, 2, 3}));
  RotateThroughProc(c.get(), -90);
  EXPECT_EQ(c->GetPixelRGB(199, 0), (TRGB{4, 5, 6}));
}

// Rotate(90), (-90) and (180) equal convert -rotate -90, 90 and 180.
TEST(Rotate, MatchesImageMagick) {
  if (!HaveTool("convert")) LUMARIS_MISSING() << "ImageMagick missing";
  TempDir dir;
  for (TIEPixelFormat f : {ie1g, ie8g, ie16g, ie24RGB}) {
    auto src = RandomImage(23, 11, f, 7 + f);
    const std::string in = dir.File("in.raw"), out = dir.File("out.raw");
    ASSERT_TRUE(WriteFile(in, ToRaw(src.get())));
    for (double angle : {90.0, -90.0, 180.0}) {
      SCOPED_TRACE("format " + std::to_string(f) + " angle " + std::to_string(angle));
      const int im = static_cast<int>(-angle);
      ASSERT_EQ(RunTool("convert " + MagickSpec(f, 23, 11, in) + " -rotate " + std::to_string(im) + " " +
                        MagickOut(f, out)),
                0);
      const bool quarter = angle != 180;
      auto want = FromRaw(ReadFile(out), quarter ? 11 : 23, quarter ? 23 : 11, f);
      ASSERT_TRUE(want);
      auto b = Copy(src.get());
      RotateThroughProc(b.get(), angle);
      EXPECT_EQ(Snapshot(b.get()), Snapshot(want.get()));
    }
  }
}

// RotateBitmap called the way the orientation fix-up calls it: the format and
// palette stay, the pixels are the exact turn, the alpha plane turns too.
TEST(Rotate, RotateBitmapKeepsFormatAndTurnsAlpha) {
  for (TIEPixelFormat f : {ie8g, ie16g, ieCMYK, ieRGB48, ie8p, ie24RGB, ie1g}) {
    SCOPED_TRACE(f);
    auto b = RandomImage(9, 5, f, 40 + f);
    auto plane = RandomImage(9, 5, ie8g, 80 + f);
    b->GetAlphaChannel()->Assign(plane.get());
    for (double angle : {90.0, -90.0, 180.0}) {
      auto c = Copy(b.get());
      c->GetAlphaChannel()->Assign(plane.get());
      const std::string want = angle == 90 ? CCW(b.get()) : angle == -90 ? CW(b.get()) : Half(b.get());
      const std::string wantAlpha =
          angle == 90 ? CCW(plane.get()) : angle == -90 ? CW(plane.get()) : Half(plane.get());
      RotateBitmap(c.get(), false, nullptr, {}, TRGB{}, angle);
      EXPECT_EQ(c->PixelFormat(), f);
      EXPECT_EQ(Snapshot(c.get()), want);
      ASSERT_TRUE(c->HasAlphaChannel());
      EXPECT_EQ(Snapshot(c->GetAlphaChannel()), wantAlpha);
    }
  }
}

// IEAdjustOrientation(N) of the decoded file equals convert -auto-orient.
TEST(Rotate, AdjustOrientationMatchesAutoOrient) {
  if (!HaveTool("convert")) LUMARIS_MISSING() << "ImageMagick missing";
  LUMARIS_TESTIMAGE(base, "pillow/hopper_orientation_2.jpg");
  const std::string dirName = base.substr(0, base.rfind('/'));
  TempDir dir;
  for (int n = 2; n <= 8; ++n) {
    SCOPED_TRACE(n);
    const std::string file = dirName + "/hopper_orientation_" + std::to_string(n) + ".jpg";
    // The same decoder gives both sides, so they must agree exactly.
    ASSERT_EQ(RunTool("convert " + ShellQuote(file) + " " + dir.File("raw.ppm")), 0);
    ASSERT_EQ(RunTool("convert " + ShellQuote(file) + " -auto-orient " + dir.File("auto.ppm")), 0);
    auto b = ReadPPM(dir.File("raw.ppm"));
    auto want = ReadPPM(dir.File("auto.ppm"));
    ASSERT_TRUE(b && want);
    IEAdjustOrientation(b.get(), n);
    EXPECT_EQ(Snapshot(b.get()), Snapshot(want.get()));
  }
  // 1 and values outside 2..8 change nothing.
  auto b = RandomImage(5, 3, ie24RGB, 1);
  const std::string before = Snapshot(b.get());
  for (int n : {0, 1, 9, -3}) IEAdjustOrientation(b.get(), n);
  EXPECT_EQ(Snapshot(b.get()), before);
}

// Mirrors of every format against the reference mapping; a second mirror restores.
TEST(Flip, EveryFormatBothDirections) {
  for (TIEPixelFormat f : kAllFormats) {
    for (int64_t threshold : {int64_t{-1}, int64_t{0}}) {
      SCOPED_TRACE(std::to_string(f) + " " + std::to_string(threshold));
      auto src = RandomImage(11, 6, f, 300 + f, threshold);
      src->GetAlphaChannel()->Assign(RandomImage(11, 6, ie8g, 7).get());
      const std::string orig = Snapshot(src.get());
      const std::string origAlpha = Snapshot(src->GetAlphaChannel());
      for (int dir : {0, 1}) {
        auto b = Copy(src.get());
        b->GetAlphaChannel()->Assign(src->GetAlphaChannel());
        auto mirror = [dir](int32_t w, int32_t h) {
          return [dir, w, h](int32_t x, int32_t y, int32_t& sx, int32_t& sy) {
            sx = dir == 0 ? w - 1 - x : x;
            sy = dir == 1 ? h - 1 - y : y;
          };
        };
        FlipBitmap(b.get(), dir);
        EXPECT_EQ(Snapshot(b.get()), Expected(src.get(), 11, 6, mirror(11, 6)));
        EXPECT_EQ(Snapshot(b->GetAlphaChannel()), Expected(src->GetAlphaChannel(), 11, 6, mirror(11, 6)));
        FlipBitmap(b.get(), dir);
        EXPECT_EQ(Snapshot(b.get()), orig);
        EXPECT_EQ(Snapshot(b->GetAlphaChannel()), origAlpha);
      }
      // Any other direction leaves the image as it was.
      auto b = Copy(src.get());
      FlipBitmap(b.get(), 2);
      FlipBitmap(b.get(), -1);
      EXPECT_EQ(Snapshot(b.get()), orig);
    }
  }
}

TEST(Flip, MatchesImageMagickAndNetpbm) {
  if (!HaveTool("convert") || !HaveTool("pnmflip")) LUMARIS_MISSING() << "ImageMagick or netpbm missing";
  TempDir dir;
  const std::string in = dir.File("in.raw"), out = dir.File("out.raw");
  // A 10-pixel-wide PBM mirrored left-right: exactly those 10 pixels.
  auto pbm = RandomImage(10, 4, ie1g, 5);
  ASSERT_TRUE(WriteFile(in, ToRaw(pbm.get())));
  ASSERT_EQ(RunTool("pnmflip -lr " + in + " > " + out), 0);
  auto want = FromRaw(ReadFile(out), 10, 4, ie1g);
  ASSERT_TRUE(want);
  FlipBitmap(pbm.get(), 0);
  EXPECT_EQ(Snapshot(pbm.get()), Snapshot(want.get()));
  for (TIEPixelFormat f : {ie8g, ie16g, ie24RGB, ie1g}) {
    auto src = RandomImage(17, 9, f, 60 + f);
    ASSERT_TRUE(WriteFile(in, ToRaw(src.get())));
    for (int d : {0, 1}) {
      SCOPED_TRACE(std::to_string(f) + " " + std::to_string(d));
      ASSERT_EQ(RunTool("convert " + MagickSpec(f, 17, 9, in) + (d == 0 ? " -flop " : " -flip ") + MagickOut(f, out)),
                0);
      auto w = FromRaw(ReadFile(out), 17, 9, f);
      ASSERT_TRUE(w);
      auto b = Copy(src.get());
      FlipBitmap(b.get(), d);
      EXPECT_EQ(Snapshot(b.get()), Snapshot(w.get()));
    }
  }
}

namespace {

// The shear engine's result size for a W x H image and an angle in -45..45.
void ShearSize(int64_t W, int64_t H, double d, int64_t& w3, int64_t& h2) {
  const double th = d * 3.14159265358979323846 / 180, T = std::fabs(std::tan(th / 2)), S = std::fabs(std::sin(th));
  auto R = [](double v) { return static_cast<int64_t>(std::nearbyint(v)); };
  const int64_t W1 = R(H * T + W + 1), H2a = R(S * W1 + H + 1), dy = R((W1 - W) * S), dx = R(T * (H2a - H - dy));
  h2 = H2a - 2 * dy;
  w3 = R(T * h2 + W1 + 1 - 2 * dx);
}

// PSNR of the central w x h crops of two ie24RGB images of about the same size.
double CentralPSNR(TIEBitmap* a, TIEBitmap* b, int32_t w, int32_t h) {
  const int32_t ax = (a->Width() - w) / 2, ay = (a->Height() - h) / 2;
  const int32_t bx = (b->Width() - w) / 2, by = (b->Height() - h) / 2;
  double se = 0;
  for (int32_t y = 0; y < h; ++y)
    for (int32_t x = 0; x < w; ++x) {
      const TRGB p = a->GetPixelRGB(ax + x, ay + y), q = b->GetPixelRGB(bx + x, by + y);
      se += (p.r - q.r) * (p.r - q.r) + (p.g - q.g) * (p.g - q.g) + (p.b - q.b) * (p.b - q.b);
    }
  const double mse = se / (3.0 * w * h);
  return mse == 0 ? 99 : 10 * std::log10(255.0 * 255.0 / mse);
}

// A smooth photo-like image of w x h.
std::unique_ptr<TIEBitmap> Smooth(int32_t w, int32_t h) { return SyntheticPhoto(w, h); }

}  // namespace

TEST(Rotate, ShearSizeCornersAndAlpha) {
  const TColor bg = RGB(10, 200, 30);
  for (bool aa : {false, true}) {
    for (double angle : {30.0, -30.0, 120.0}) {
      SCOPED_TRACE(std::to_string(aa) + " " + std::to_string(angle));
      auto b = Smooth(80, 50);
      b->GetAlphaChannel()->Fill(255);
      RotateThroughProc(b.get(), angle, aa, 0, bg);
      int64_t w3, h2;
      const bool turned = std::fabs(angle) > 45;
      if (aa) {
        ShearSize(turned ? 50 : 80, turned ? 80 : 50, turned ? angle - 90 : angle, w3, h2);
      } else {
        // The nearest engine: the rounded bounding box.
        const double t = angle * 3.14159265358979323846 / 180;
        w3 = std::llround(std::fabs(std::cos(t)) * 80 + std::fabs(std::sin(t)) * 50);
        h2 = std::llround(std::fabs(std::sin(t)) * 80 + std::fabs(std::cos(t)) * 50);
      }
      ASSERT_EQ(b->Width(), w3);
      ASSERT_EQ(b->Height(), h2);
      ASSERT_TRUE(b->HasAlphaChannel());
      TIEBitmap* a = b->GetAlphaChannel();
      ASSERT_EQ(a->Width(), w3);
      ASSERT_EQ(a->Height(), h2);
      for (auto [x, y] : {std::pair<int, int>{0, 0}, {int(w3) - 1, 0}, {0, int(h2) - 1}, {int(w3) - 1, int(h2) - 1}}) {
        EXPECT_EQ(b->GetPixelRGB(x, y), (TRGB{30, 200, 10}));
        EXPECT_EQ(a->GetPixelByte(x, y), 0);
      }
      // The middle stays opaque.
      EXPECT_EQ(a->GetPixelByte(int(w3) / 2, int(h2) / 2), 255);
    }
  }
  // 0.001-degree resolution: 45.0004 is 45.
  auto p = Smooth(40, 30), q = Smooth(40, 30);
  RotateThroughProc(p.get(), 45.0004, true, 0);
  RotateThroughProc(q.get(), 45, true, 0);
  EXPECT_EQ(Snapshot(p.get()), Snapshot(q.get()));
}

// The engines agree with Pillow's rotation (expand=True) on the central part.
TEST(Rotate, AgreesWithPillow) {
  TempDir dir;
  auto src = Smooth(120, 90);
  ASSERT_TRUE(WritePPM(*src, dir.File("in.ppm")));
  const std::string script =
      "import sys\nfrom PIL import Image\nim=Image.open(sys.argv[1])\n"
      "im.rotate(30, Image.BILINEAR, expand=True, fillcolor=(0,0,0)).save(sys.argv[2])\n";
  ASSERT_TRUE(WriteFile(dir.File("r.py"), std::vector<uint8_t>(script.begin(), script.end())));
  if (RunTool("/usr/bin/python3 " + dir.File("r.py") + " " + dir.File("in.ppm") + " " + dir.File("out.ppm")) != 0)
    LUMARIS_MISSING() << "python3 with Pillow missing";
  auto want = ReadPPM(dir.File("out.ppm"));
  ASSERT_TRUE(want);
  for (int mode : {1, 2, 0}) {
    SCOPED_TRACE(mode);
    auto b = Copy(src.get());
    RotateThroughProc(b.get(), 30, true, static_cast<uint8_t>(mode), 0);
    EXPECT_LE(std::abs(b->Width() - want->Width()), mode == 0 ? 3 : 1);
    EXPECT_LE(std::abs(b->Height() - want->Height()), mode == 0 ? 3 : 1);
    EXPECT_GT(CentralPSNR(b.get(), want.get(), 60, 40), mode == 0 ? 25.0 : 30.0);
  }
  // The nearest engine turns the same way.
  auto n = Copy(src.get());
  RotateThroughProc(n.get(), 30, false);
  EXPECT_GT(CentralPSNR(n.get(), want.get(), 60, 40), 22.0);
}

// Bicubic undershoot beside a black/white edge clamps to 0.
TEST(Rotate, BicubicClampsUndershoot) {
  auto b = std::make_unique<TIEBitmap>(40, 40, ie24RGB);
  b->Fill(0);
  b->FillRect(20, 0, 39, 39, static_cast<double>(RGB(255, 255, 255)));
  RotateBitmapInterp24(b.get(), TRGB{}, 2, nullptr, {}, 10);
  // Black stays black on the dark side of the edge: no bright specks.
  int bright = 0;
  for (int32_t y = 10; y < b->Height() - 10; ++y)
    for (int32_t x = 5; x < b->Width() / 2 - 6; ++x)
      if (b->GetPixelRGB(x, y).r > 0) ++bright;
  EXPECT_EQ(bright, 0);
}

TEST(Rotate, BadAnglesAndUndo) {
  auto b = RandomImage(7, 5, ie24RGB, 3);
  const std::string before = Snapshot(b.get());
  for (double a : {std::nan(""), std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity(),
                   0.0}) {
    RotateThroughProc(b.get(), a, true, 1);
    RotateBitmap(b.get(), true, nullptr, {}, TRGB{}, a);
    RotateBitmapNoAntialias(b.get(), 0, nullptr, {}, a);
  }
  EXPECT_EQ(Snapshot(b.get()), before);
  // A huge angle is reduced without overflow: 360 * 10^12 + 90 is a quarter turn.
  auto c = Copy(b.get());
  RotateThroughProc(c.get(), 360e12 + 90);
  EXPECT_EQ(Snapshot(c.get()), CCW(b.get()));

  TVizidAdProc p(nullptr);
  p.AutoUndo = true;
  p.SetAttachedTIEBitmap(b.get());
  int progress = -1;
  p.OnProgress = [&](TObject*, int per) { progress = per; };
  p.Rotate(90);
  ASSERT_EQ(p.UndoCount(), 1);
  EXPECT_EQ(p.UndoCaption(0), "Rotate 90.00");
  EXPECT_EQ(progress, 100);
  p.Undo();
  EXPECT_EQ(Snapshot(b.get()), before);
}

// File-backed images rotate to the same pixels as memory ones.
// Exact turns of an image held in a platform bitmap: one of its own takes
// the turned pixels (in a platform bitmap still, its alpha plane turned
// with it); a caller's bitmap that it wraps is turned where it is.
TEST(Rotate, ExactTurnsOfAPlatformBitmap) {
  auto src = RandomImage(13, 7, ie24RGB, 41);
  const std::string ccw = CCW(src.get()), cw = CW(src.get()), half = Half(src.get());
  for (auto [angle, want] : {std::pair{90.0, &ccw}, {-90.0, &cw}, {180.0, &half}}) {
    SCOPED_TRACE(angle);
    for (bool alpha : {false, true}) {
      TIEBitmap own;
      own.SetLocation(ieTBitmap);
      own.Assign(src.get());
      if (alpha) own.GetAlphaChannel()->Fill(50.0);
      if (alpha) own.GetAlphaChannel()->SetPixelByte(12, 0, 200);  // the top right corner
      RotateThroughProc(&own, angle);
      EXPECT_EQ(own.Location(), ieTBitmap);
      EXPECT_EQ(Snapshot(&own), *want);
      ASSERT_EQ(own.HasAlphaChannel(), alpha);
      if (alpha) {
        TIEBitmap* plane = own.GetAlphaChannel();
        ASSERT_EQ(plane->Width(), own.Width());
        const int32_t x = angle == 90 ? 0 : angle == -90 ? 6 : 0, y = angle == 90 ? 0 : angle == -90 ? 12 : 6;
        EXPECT_EQ(plane->GetPixelByte(x, y), 200);
      }
      // The same through the core's turn.
      TIEBitmap core;
      core.SetLocation(ieTBitmap);
      core.Assign(src.get());
      ASSERT_TRUE(IETurnBitmap(&core, angle == 90 ? 1 : angle == -90 ? 3 : 2));
      EXPECT_EQ(core.Location(), ieTBitmap);
      EXPECT_EQ(Snapshot(&core), *want);
    }
    // A caller's platform bitmap stays the one that holds the image.
    TBitmap theirs(13, 7, pf24bit);
    TIEBitmap wrap;
    wrap.EncapsulateTBitmap(&theirs, true);
    wrap.Assign(src.get());
    ASSERT_EQ(wrap.VclBitmap(), &theirs);
    RotateThroughProc(&wrap, angle);
    EXPECT_EQ(wrap.VclBitmap(), &theirs);
    EXPECT_EQ(theirs.Width(), angle == 180 ? 13 : 7);
    EXPECT_EQ(Snapshot(&wrap), *want);
  }
}

TEST(Rotate, FileStorageGivesTheSamePixels) {
  for (auto [angle, aa, mode] : {std::tuple{30.0, true, 0}, {30.0, true, 1}, {-20.0, false, 0}, {17.0, true, 2}}) {
    SCOPED_TRACE(angle);
    auto m = RandomImage(31, 19, ie24RGB, 9);
    auto f = RandomImage(31, 19, ie24RGB, 9, 0);
    ASSERT_EQ(f->Location(), ieFile);
    RotateThroughProc(m.get(), angle, aa, static_cast<uint8_t>(mode));
    RotateThroughProc(f.get(), angle, aa, static_cast<uint8_t>(mode));
    EXPECT_EQ(Snapshot(m.get()), Snapshot(f.get()));
  }
}

}  // namespace test_rotate
