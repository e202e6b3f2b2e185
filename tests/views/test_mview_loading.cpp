// The thumbnail view's immediate loading: frames of multi-image files, names
// that are never split, explicit loads and saves, and the wrong image of a
// file that cannot be read (also when a worker makes it).
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "core/iebitmap.h"
#include "formats/bmpfilt.h"
#include "platform/base/stream.h"
#include "platform/base/threads.h"
#include "tests/common/headless_view.h"
#include "tests/common/ppm.h"
#include "tests/common/require.h"
#include "tests/common/testutil.h"
#include "views/iemview.h"

namespace {

// Both programs are asked for: an ImageMagick install that has one without the other counts as
// absent.
bool HaveMagick() { return HaveTool("convert") && HaveTool("compare"); }
// Tries the import itself, since python3 can be there without Pillow; the import error goes to
// /dev/null and the exit status alone decides.
bool HavePillow() { return RunTool("/usr/bin/python3 -c 'import PIL' 2>/dev/null") == 0; }
// Runs a Python program (with sys imported) under the system's python3, argv[1] = arg.
int Pillow(const std::string& program, const std::string& arg) {
  // ShellQuote keeps the many-line program one shell word, so its newlines and quotes reach Python
  // unchanged. Python puts "-c" in argv[0], which is why arg arrives as argv[1].
  return RunTool("/usr/bin/python3 -c " + ShellQuote("import sys\n" + program) + " " + ShellQuote(arg));
}

// True when the two images have the same size and pixels.
bool SamePixels(TIEBitmap& a, TIEBitmap& b) {
  // The sizes are compared first because the loop takes its bounds from a alone and reads b at the
  // same places.
  if (a.Width() != b.Width() || a.Height() != b.Height()) return false;
  for (int32_t y = 0; y < a.Height(); ++y)
    for (int32_t x = 0; x < a.Width(); ++x)
      if (!(a.GetPixelAsRGB(x, y) == b.GetPixelAsRGB(x, y))) return false;
  return true;
}

// Pure blue and (128, 128, 128) pixels of the "?" placeholder, and whether
// every blue pixel has its gray shadow 3 pixels lower right (where that is not
// blue itself).
struct QuestionMark {
  // A blue pixel in the last 3 columns or rows has no place for a shadow and is not counted in
  // shadowed. So shadowed == blue also says that no blue pixel lies that close to the right or
  // lower edge.
  int blue = 0, gray = 0, shadowed = 0, white = 0;
};
// Pixels of any other colour enter no count, so blue + gray + white falls short of the area when
// there are some. shadowed counts blue pixels a second time and must stay out of that sum.
QuestionMark Inspect(TIEBitmap& b) {
  QuestionMark q;
  for (int32_t y = 0; y < b.Height(); ++y)
    for (int32_t x = 0; x < b.Width(); ++x) {
      const TRGB c = b.GetPixelRGB(x, y);
      // TRGB lists blue first, so {255, 0, 0} is pure blue, not red.
      if (c == TRGB{255, 0, 0}) {
        ++q.blue;
        if (x + 3 < b.Width() && y + 3 < b.Height()) {
          const TRGB s = b.GetPixelRGB(x + 3, y + 3);
          // Blue at the shadow's place is accepted too: where a stroke is wider than 3 pixels, the
          // glyph covers its own shadow.
          if (s == TRGB{128, 128, 128} || s == TRGB{255, 0, 0}) ++q.shadowed;
        }
      } else if (c == TRGB{128, 128, 128}) {
        ++q.gray;
      } else if (c == TRGB{255, 255, 255}) {
        ++q.white;
      }
    }
  return q;
}

}  // namespace

TEST(MViewLoading, FramesOnDemandReadInDecoders) {
  if (!HavePillow()) LUMARIS_MISSING() << "Pillow missing";
  TempDir dir;
  const std::string multi = dir.File("multi.gif");
  // Three full frames of different patterns; Pillow decodes each as the oracle.
  ASSERT_EQ(Pillow("from PIL import Image\n"
                   "fr=[Image.new('P',(24,16)) for i in range(3)]\n"
                   "pal=[]\n"
                   "for i in range(256): pal+=[i,(i*7)%256,(i*13)%256]\n"
                   "for k,f in enumerate(fr):\n"
                   " f.putpalette(pal)\n"
                   " f.putdata([(x*5+y*11+k*37)%256 for y in range(16) for x in range(24)])\n"
                   "fr[0].save(sys.argv[1]+'/multi.gif',save_all=True,append_images=fr[1:],duration=[100,100,250],optimize=False,disposal=1)\n"
                   "im=Image.open(sys.argv[1]+'/multi.gif')\n"
                   "for k in range(3):\n"
                   " im.seek(k); im.convert('RGB').save(sys.argv[1]+'/f%d.ppm'%k)\n",
                   dir.Path()),
            0);
  TVizidAdMView v;
  // This makes the items with their names only; no frame is stored until CopyToIEBitmap asks for
  // it below.
  v.LoadFramesOnDemand(multi);
  ASSERT_EQ(v.ImageCount(), 3);
  for (int32_t i = 0; i < 3; ++i) {
    EXPECT_EQ(v.GetImageFileName(i), multi + "::" + std::to_string(i));
    EXPECT_FALSE(v.HasStoredImage(i));
  }
  // Pixel (x, y) of frame k has palette index (5x + 11y + 37k) mod 256, so at (0, 0) the frames
  // have 0, 37 and 74. Red equals the index, so each pixel differs between frames and a frame read
  // in place of another cannot pass.
  for (int32_t i = 0; i < 3; ++i) {
    TIEBitmap got;
    v.CopyToIEBitmap(i, &got);
    auto want = ReadPPM(dir.File("f" + std::to_string(i) + ".ppm"));
    ASSERT_TRUE(want);
    EXPECT_TRUE(SamePixels(got, *want)) << "frame " << i;
    EXPECT_FALSE(v.IsImageCorrupted(i));
  }
  // GIF delays are hundredths of a second; items keep milliseconds.
  EXPECT_EQ(v.GetImageDelayTime(0), 100);
  // The last frame was saved with 250 ms, which the file holds as 25; times 10 that is 250 again.
  EXPECT_EQ(v.GetImageDelayTime(2), 250);
}

TEST(MViewLoading, FramesOfVideosReadThroughTheMediaCalls) {
  if (!HaveTool("ffmpeg")) LUMARIS_MISSING() << "ffmpeg missing";
  TempDir dir;
  const std::string avi = dir.File("t.avi");
  const std::string mp4 = dir.File("c.mp4");
  // Raw BGR video loses nothing, so the frames can be compared byte for byte below.
  ASSERT_EQ(RunTool("ffmpeg -v error -y -f lavfi -i testsrc=size=32x24:rate=25 -frames:v 6 -c:v rawvideo -pix_fmt "
                    "bgr24 " + ShellQuote(avi)),
            0);
  // Six flat gray frames, level 16 + 32n, H.264 with B-frames.
  ASSERT_EQ(RunTool("ffmpeg -v error -y -f lavfi -i \"color=c=black:s=32x24:r=25:d=0.24,format=gray,"
                    "geq=lum='16+32*N'\" -c:v libx264 -bf 2 -pix_fmt yuv420p " + ShellQuote(mp4)),
            0);
  // ffmpeg's own frames of the AVI, top row first, B, G, R.
  const std::string all = CaptureOutput("ffmpeg -v error -i " + ShellQuote(avi) + " -pix_fmt bgr24 -f rawvideo -");
  // 6 frames of 32 x 24 x 3 = 2304 bytes, 13824 in all. The test stops here on a short output,
  // since the substr calls below need every frame.
  ASSERT_EQ(all.size(), 6u * 32 * 24 * 3);
  TVizidAdMView v;
  v.UseShellIcons = false;
  v.LoadFramesOnDemand(avi);
  ASSERT_EQ(v.ImageCount(), 6);
  // The order goes back from 4 to 1 and then forward again, so reading only onwards through the
  // file is not enough.
  for (int32_t i : {4, 1, 5}) {
    TIEBitmap got;
    v.CopyToIEBitmap(i, &got);
    ASSERT_EQ(got.Width(), 32);
    std::string pixels;
    for (int32_t y = 0; y < got.Height(); ++y)
      pixels.append(reinterpret_cast<const char*>(got.GetScanline(y)), 32 * 3);
    // Frame i starts at byte i * 2304, frame 4 at 9216. EXPECT_TRUE keeps a failure from printing
    // the raw pixel bytes.
    EXPECT_TRUE(pixels == all.substr(size_t(i) * 32 * 24 * 3, 32 * 24 * 3)) << "frame " << i;
    // 25 frames a second is 1000 / 25 = 40 ms each.
    EXPECT_EQ(v.GetImageDelayTime(i), 40);
  }

  v.LoadFramesOnDemand(mp4);
  // Still 6 and not 12: the second load replaces the AVI's items.
  ASSERT_EQ(v.ImageCount(), 6);
  for (int32_t i : {5, 0, 3}) {
    TIEBitmap got;
    v.CopyToIEBitmap(i, &got);
    ASSERT_EQ(got.Width(), 32);
    // Frame 3 should be 16 + 96 = 112 and frame 5 should be 176. H.264 is lossy, hence the
    // tolerance of 2, far below the 32 between neighbouring frames.
    EXPECT_NEAR(got.GetPixelRGB(16, 12).g, 16 + 32 * i, 2) << "frame " << i;
  }
  // One past the file's frames is the wrong image.
  v.InsertImage(6);
  v.SetImageFileName(6, mp4);
  EXPECT_FALSE(v.ObtainImage(6));
  EXPECT_TRUE(v.IsImageCorrupted(6));
}

TEST(MViewLoading, NamesAreNeverSplit) {
  if (!HaveMagick()) LUMARIS_MISSING() << "ImageMagick missing";
  TempDir dir;
  // A real file whose own name has "::1" in it; it can be opened only if the name is used whole.
  const std::string pic = dir.File("pic::1.png");
  ASSERT_EQ(RunTool("convert -size 12x9 xc:'rgb(10,200,30)' " + ShellQuote(pic)), 0);
  ASSERT_EQ(RunTool("convert -size 8x8 xc:red " + dir.File("multi.tif")), 0);
  TVizidAdMView v;
  v.UseShellIcons = false;
  v.InsertImage(0);
  v.InsertImage(1);
  v.SetImageFileName(0, pic);
  v.SetImageFileName(1, dir.File("multi.tif") + "::1");
  EXPECT_EQ(v.GetImageFileName(0), pic);
  EXPECT_TRUE(v.ObtainImage(0));
  EXPECT_EQ(v.GetImageWidth(0), 12);
  EXPECT_EQ(v.GetImageHeight(0), 9);
  TIEBitmap b;
  v.CopyToIEBitmap(0, &b);
  // TRGB is written blue, green, red, so rgb(10,200,30) becomes {30, 200, 10}.
  EXPECT_EQ(b.GetPixelRGB(5, 5), (TRGB{30, 200, 10}));
  // A "::" given through SetImageFileName is part of the name: a missing file.
  EXPECT_FALSE(v.ObtainImage(1));
  EXPECT_TRUE(v.IsImageCorrupted(1));
  EXPECT_EQ(v.GetImageFileName(1), dir.File("multi.tif") + "::1");
}

TEST(MViewLoading, WrongImageOfATruncatedFile) {
  if (!HaveMagick()) LUMARIS_MISSING() << "ImageMagick missing";
  TempDir dir;
  // The first 300 bytes keep the PNG signature and header but not all of the pixel data, so the
  // file is still recognisable as a PNG and cannot be read to its end.
  ASSERT_EQ(RunTool("convert -size 200x150 plasma:fractal -seed 5 " + dir.File("full.png") + " && head -c 300 " +
                    dir.File("full.png") + " > " + dir.File("cut.png")),
            0);
  TVizidAdMView v;
  // With shell icons on, the file's icon would be stored in place of the "?".
  v.UseShellIcons = false;
  v.InsertImage(0);
  v.SetImageFileName(0, dir.File("cut.png"));
  EXPECT_FALSE(v.ObtainImage(0));
  TIEBitmap b;
  v.CopyToIEBitmap(0, &b);
  // 100 x 100 is the view's default thumbnail size; the 200 x 150 of the picture plays no part.
  ASSERT_EQ(b.Width(), 100);
  ASSERT_EQ(b.Height(), 100);
  EXPECT_EQ(b.PixelFormat(), ie24RGB);
  const QuestionMark q = Inspect(b);
  EXPECT_GT(q.blue, 100);
  EXPECT_GT(q.gray, 20);
  EXPECT_EQ(q.shadowed, q.blue);
  EXPECT_EQ(q.blue + q.gray + q.white, 100 * 100);  // nothing but the three colours
  EXPECT_TRUE(v.IsImageCorrupted(0));

  // A handler that sets Handled: its bitmap is stored, no "?".
  int calls = 0;
  // The bitmap arrives as a 24-bit one of the thumbnail size. The handler may give it another
  // size, and the item must then take that size.
  v.OnWrongImage = [&](TObject*, TIEBitmap* out, int32_t idx, bool& handled) {
    ++calls;
    EXPECT_EQ(idx, 0);
    EXPECT_EQ(out->Width(), 100);
    EXPECT_EQ(out->PixelFormat(), ie24RGB);
    out->Allocate(10, 10, ie24RGB);
    out->Fill(0x00FF00);  // green
    handled = true;
  };
  v.SetImageFileName(0, dir.File("cut.png"));
  v.ReleaseCachedThumbnail(0);
  // A good load comes first, so the failing one after it has to replace a sound image. That one
  // returns false even though the handler sets handled: the result tells whether the file was
  // read.
  EXPECT_TRUE(v.LoadImageFromFile(0, dir.File("full.png"), 0));
  EXPECT_FALSE(v.LoadImageFromFile(0, dir.File("cut.png"), 0));
  // One call, from the cut file: neither the new name, the released thumbnail nor the good load
  // asks the handler.
  EXPECT_EQ(calls, 1);
  TIEBitmap h;
  v.CopyToIEBitmap(0, &h);
  EXPECT_EQ(h.Width(), 10);
  EXPECT_EQ(h.GetPixelRGB(4, 4), (TRGB{0, 255, 0}));
}

TEST(MViewLoading, WrongImageIsTheFileIconWithShellIcons) {
  if (!HaveMagick()) LUMARIS_MISSING() << "ImageMagick missing";
  TempDir dir;
  ASSERT_EQ(RunTool("convert -size 200x150 plasma:fractal -seed 5 " + dir.File("full.png") + " && head -c 300 " +
                    dir.File("full.png") + " > " + dir.File("cut.png")),
            0);
  TIEBitmap icon;
  FileIconToBitmap(dir.File("cut.png"), &icon);
  // Without this, two empty bitmaps would compare equal at the end and prove nothing.
  ASSERT_FALSE(icon.IsEmpty());
  TVizidAdMView v;
  ASSERT_TRUE(v.UseShellIcons);  // the default
  v.InsertImage(0);
  v.SetImageFileName(0, dir.File("cut.png"));
  EXPECT_FALSE(v.ObtainImage(0));
  EXPECT_TRUE(v.IsImageCorrupted(0));
  TIEBitmap b;
  v.CopyToIEBitmap(0, &b);
  // The icon's own pixels: no "?" and nothing left of another image.
  ASSERT_EQ(b.Width(), icon.Width());
  ASSERT_EQ(b.Height(), icon.Height());
  EXPECT_TRUE(SamePixels(b, icon));
}

TEST(MViewLoading, ExplicitLoadsAndSave) {
  if (!HaveMagick()) LUMARIS_MISSING() << "ImageMagick missing";
  TempDir dir;
  ASSERT_EQ(RunTool("convert -size 64x48 plasma:fractal -seed 9 " + dir.File("p.png") + " && convert " +
                    dir.File("p.png") + " " + dir.File("p.bmp")),
            0);
  TVizidAdMView v;
  v.UseShellIcons = false;
  v.SetStoreType(ietThumb);
  v.SetThumbWidth(32);
  v.SetThumbHeight(32);
  v.InsertImage(0);
  // The view has one item, so 1 and -1 are both out of range and the load must refuse them
  // although the file is good.
  EXPECT_FALSE(v.LoadImageFromFile(1, dir.File("p.png"), 0));
  EXPECT_FALSE(v.LoadImageFromFile(-1, dir.File("p.png"), 0));
  for (const char* name : {"p.png", "p.bmp"}) {
    EXPECT_TRUE(v.LoadImageFromFile(0, dir.File(name), 0)) << name;
    EXPECT_EQ(v.GetImageOriginalWidth(0), 64) << name;
    EXPECT_EQ(v.GetImageOriginalHeight(0), 48) << name;
    // 64 x 48 fitted into a 32 x 32 cell is halved to 32 x 24, while the original size stays 64 x
    // 48.
    EXPECT_EQ(v.GetImageWidth(0), 32) << name;
    EXPECT_FALSE(v.HasCachedThumbnail(0));
    EXPECT_FALSE(v.IsImageModified(0));
  }
  TMemoryStream ms;
  ms.LoadFromFile(dir.File("p.png"));
  ms.SetPosition(0);
  EXPECT_TRUE(v.LoadImageFromStream(0, ms, 0));
  EXPECT_EQ(v.GetImageOriginalWidth(0), 64);

  // Every prefix of a small PNG ends in the wrong image, never a crash.
  const int64_t size = ms.Size();
  // Takes about 97 lengths rather than each one: 9700 bytes give steps of 100. Below 97 bytes the
  // division gives 0, and max raises it to 1 so that the loop ends. It starts with an empty stream
  // and stops short of the full size, which would load.
  for (int64_t n = 0; n < size; n += std::max<int64_t>(1, size / 97)) {
    TMemoryStream part;
    part.Write(ms.Memory(), n);
    // Writing leaves the position at the end, so it goes back to the start before the load.
    part.SetPosition(0);
    EXPECT_FALSE(v.LoadImageFromStream(0, part, 0)) << n;
    EXPECT_TRUE(v.IsImageCorrupted(0));
  }

  // A whole image saved as PNG reads back equal in Pillow.
  TVizidAdMView n;
  // A second view is used because the first one stores thumbnails; this one keeps the default
  // store type and so the whole 64 x 48 image.
  n.InsertImage(0);
  ASSERT_TRUE(n.LoadImageFromFile(0, dir.File("p.png"), 0));
  ASSERT_TRUE(n.SaveImageToFile(0, dir.File("out.png")));
  EXPECT_FALSE(n.IsImageModified(0));
  if (lumaris_test::NeedPython({"PIL"})) {
    ASSERT_EQ(RunTool("/usr/bin/python3 -c \"from PIL import Image; Image.open('" + dir.File("out.png") +
                      "').convert('RGB').save('" + dir.File("back.ppm") + "')\""),
              0);
    auto back = ReadPPM(dir.File("back.ppm"));
    ASSERT_TRUE(back);
    TIEBitmap mine;
    n.CopyToIEBitmap(0, &mine);
    EXPECT_TRUE(SamePixels(mine, *back));
  }
  EXPECT_FALSE(n.SaveImageToFile(3, dir.File("none.png")));
}

TEST(MViewLoading, FrameDelays) {
  struct Case {
    bool media;
    int32_t type, gif, mediaDelay, want;
  };
  const Case cases[] = {{false, 2, 10, 0, 100}, {true, 0, 0, 40, 40}, {false, 1, 10, 40, 0}, {false, 3, 7, 0, 0}};
  // The media delay passes through unchanged, and a gif delay of 10 with type 2 becomes 100 ms.
  // Types 1 and 3 give 0 whatever delays come with them.
  for (const Case& c : cases) EXPECT_EQ(IEFrameDelay(c.media, c.type, c.gif, c.mediaDelay), c.want);
}

TEST(MViewLoading, WrongImagesFromAWorker) {
  TVizidAdMView v;
  v.UseShellIcons = false;
  std::atomic<int> offThread{0};
  int handled = 0;
  v.OnWrongImage = [&](TObject*, TIEBitmap* out, int32_t idx, bool& h) {
    if (!IsGuiThread()) ++offThread;
    ++handled;
    // Each item's replacement carries its key, so it is checked where it lands.
    out->Allocate(3, 3, ie24RGB);
    // The key is looked up when the handler runs, so an index gone stale through a deletion would
    // paint another item's key and show in the check below.
    const uint64_t key = v.GetImageKey(idx);
    out->Fill(static_cast<double>(key & 0xFFFFFF));
    h = true;
  };
  constexpr int kItems = 30;
  for (int i = 0; i < kItems; ++i) v.InsertImage(i);
  // Deletions shift the indexes but not the keys, so both threads name items by these.
  std::vector<uint64_t> keys;
  for (int i = 0; i < kItems; ++i) keys.push_back(v.GetImageKey(i));

  // The worker waits for this flag, so that its work overlaps the deletions instead of finishing
  // before them.
  std::atomic<bool> go{false};
  std::thread worker([&] {
    while (!go) std::this_thread::yield();
    // The lock has to be held from IndexOfKey through DoWrongImage, because a deletion between the
    // two would leave idx pointing at another item. An item already deleted gives -1 and is passed
    // over.
    for (int i = 0; i < kItems; ++i) {
      // As the background finish handler does: under the view lock, by index.
      std::lock_guard<TCriticalSection> g(v.ImageListLock());
      const int32_t idx = v.IndexOfKey(keys[size_t(i)]);
      if (idx < 0) continue;
      TIEBitmap b;
      v.DoWrongImage(&b, idx);
    }
  });
  go = true;
  for (int i = 0; i < kItems; i += 4) {
    // Entering waits until the worker is done with the item it has in hand, which mixes the
    // deletions in among its steps.
    v.ImageListLock().Enter();
    v.ImageListLock().Leave();
    // Once item 0 is gone, the item made as number 4 is at index 3, hence the lookup by key.
    v.DeleteImage(v.IndexOfKey(keys[size_t(i)]));
  }
  worker.join();
  // Runs only after the join, when the worker can post no more; the handler's calls happen here,
  // on this thread.
  RunPostedCalls();
  EXPECT_EQ(offThread.load(), 0);
  for (int i = 0; i < kItems; ++i) {
    const int32_t idx = v.IndexOfKey(keys[size_t(i)]);
    if (i % 4 == 0) {
      EXPECT_EQ(idx, -1);
      continue;
    }
    ASSERT_GE(idx, 0);
    ASSERT_TRUE(v.HasStoredImage(idx)) << i;
    TIEBitmap b;
    v.CopyToIEBitmap(idx, &b);
    // An image supplied by the handler does not clear the mark: the item still counts as
    // corrupted.
    EXPECT_TRUE(v.IsImageCorrupted(idx));
    // The handler's image replaced the "?" on its own item.
    ASSERT_EQ(b.Width(), 3) << i;
    const TRGB c = b.GetPixelRGB(1, 1);
    // Puts the value given to Fill together again, red in the lowest byte: key 258 (0x102) is
    // painted as red 2, green 1, blue 0 and reads back as 258.
    const uint32_t got = c.r | uint32_t(c.g) << 8 | uint32_t(c.b) << 16;
    EXPECT_EQ(got, keys[size_t(i)] & 0xFFFFFF);
  }
  // Items 0, 4, ... 28 are deleted, (30 + 3) / 4 = 8 of them, which leaves 22 calls. The count
  // does not depend on timing: the calls run after all deletions, and one for a deleted item does
  // not reach the handler.
  EXPECT_EQ(handled, kItems - (kItems + 3) / 4);
}
