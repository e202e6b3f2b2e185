// The thumbnail view's items and image storage: the item table, thumbnails,
// caption gaps, check-out and release, and stores by key from a worker.
#include <gtest/gtest.h>

#include <QThread>
#include <atomic>
#include <functional>
#include <cstring>
#include <memory>
#include <vector>
#include <set>
#include <cmath>
#include <thread>

#include "core/iebitmap.h"
#include "platform/base/threads.h"
#include "tests/common/heldwrites.h"
#include "tests/common/headless_view.h"
#include "tests/common/ppm.h"
#include "tests/common/require.h"
#include "tests/common/testutil.h"
#include "views/iemview.h"

namespace {

// Gives the tests the selection step's adding flag (set by Ctrl/Shift clicks).
class TTestMView : public TVizidAdMView {
public:
  void SetAdding(bool v) { fSelectionAdding = v; }
  void SetUserAction(bool v) { fUserAction = v; }
};

std::unique_ptr<TIEBitmap> Solid(int32_t w, int32_t h, TIEPixelFormat f, uint8_t r, uint8_t g, uint8_t b) {
  auto bm = std::make_unique<TIEBitmap>(w, h, f);
  if (f == ie24RGB) {
    for (int32_t y = 0; y < h; ++y)
      for (int32_t x = 0; x < w; ++x) bm->SetPixelRGB(x, y, TRGB{b, g, r});
  } else {
    bm->Fill(r);
  }
  return bm;
}

TRGB PixelOf(TVizidAdMView& v, int32_t index, int32_t x, int32_t y) {
  TIEBitmap b;
  v.CopyToIEBitmap(index, &b);
  return b.GetPixelRGB(x, y);
}

}  // namespace

TEST(MViewItems, NewViewAndAppendInsert) {
  TVizidAdMView v;
  EXPECT_EQ(v.ImageCount(), 0);
  EXPECT_EQ(v.SelectedImage(), -1);
  EXPECT_EQ(v.ThumbWidth(), 100);
  EXPECT_EQ(v.ThumbHeight(), 100);
  EXPECT_EQ(v.HorizBorder(), 4);
  EXPECT_EQ(v.VertBorder(), 4);
  EXPECT_EQ(v.GridWidth(), 0);
  EXPECT_STREQ(v.VizidAdVersion(), "3.1.2");

  EXPECT_EQ(v.AppendImage(), 0);
  EXPECT_EQ(v.SelectedImage(), 0);
  auto red = Solid(8, 8, ie24RGB, 255, 0, 0);
  v.SetIEBitmap(0, red.get());
  // Inserting before the current item keeps the same item current.
  v.InsertImage(0);
  EXPECT_EQ(v.ImageCount(), 2);
  EXPECT_EQ(v.SelectedImage(), 1);
  EXPECT_EQ(PixelOf(v, 1, 0, 0), (TRGB{0, 0, 255}));
  // Inserting after it changes nothing; an index past the end appends.
  v.InsertImage(99);
  EXPECT_EQ(v.ImageCount(), 3);
  EXPECT_EQ(v.SelectedImage(), 1);
  EXPECT_FALSE(v.HasStoredImage(2));
  // Every item has its own key, never reused.
  std::set<uint64_t> keys{v.GetImageKey(0), v.GetImageKey(1), v.GetImageKey(2)};
  EXPECT_EQ(keys.size(), 3u);
  const uint64_t k2 = v.GetImageKey(2);
  v.DeleteImage(2);
  v.InsertImage(2);
  EXPECT_NE(v.GetImageKey(2), k2);
  EXPECT_EQ(v.IndexOfKey(k2), -1);
}

TEST(MViewItems, DeleteMovesTheCurrentItem) {
  struct Case {
    int32_t count, current, deleted, wantCurrent;
  };
  const Case cases[] = {
      {5, 2, 4, 2},    // after the current one: same index
      {5, 2, 0, 1},    // before it: the same item, one lower
      {5, 2, 2, 2},    // the current one, not last: the item that moves into its place
      {5, 4, 4, 3},    // the current and last one: the new last item
      {1, 0, 0, -1},   // the only one: none
      {3, -1, 1, -1},  // none current: none
  };
  for (const Case& c : cases) {
    TVizidAdMView v;
    for (int32_t i = 0; i < c.count; ++i) {
      v.AppendImage();
      auto b = Solid(4, 4, ie24RGB, uint8_t(i * 10), 0, 0);
      v.SetIEBitmap(i, b.get());
    }
    if (c.current >= 0)
      v.SetSelectedImage(c.current);
    else
      v.DeselectAll();
    v.DeleteImage(c.deleted);
    EXPECT_EQ(v.ImageCount(), c.count - 1);
    EXPECT_EQ(v.SelectedImage(), c.wantCurrent) << c.count << " " << c.current << " " << c.deleted;
    // The survivors keep their images in order.
    for (int32_t i = 0, src = 0; i < v.ImageCount(); ++i, ++src) {
      if (src == c.deleted) ++src;
      EXPECT_EQ(PixelOf(v, i, 0, 0).r, src * 10);
    }
  }
}

TEST(MViewItems, DeleteSelectedImagesAndCallbacks) {
  TTestMView v;
  v.SetEnableMultiSelect(true);
  for (int i = 0; i < 6; ++i) v.AppendImage();
  // Select 1, 3 and 4 (in that order) as Ctrl-clicks would.
  v.SetSelectedImage(1);
  v.SetAdding(true);
  v.SetSelectedImage(4);
  v.SetSelectedImage(3);
  v.SetAdding(false);
  ASSERT_EQ(v.SelectedCount(), 3);
  EXPECT_EQ(v.GetMultiSelectedImage(0), 1);
  EXPECT_EQ(v.GetMultiSelectedImage(3), -1);

  std::vector<std::pair<int, int>> seen;
  v.RegisterBitmapChangeEvent([&](TObject*, bool destroying) {
    if (!destroying && v.GetChangeKind() != iecNone) seen.emplace_back(v.GetChangeKind(), v.GetChangeIndex());
  });
  const uint64_t k0 = v.GetImageKey(0), k2 = v.GetImageKey(2), k5 = v.GetImageKey(5);
  v.DeleteSelectedImages();
  EXPECT_EQ(v.ImageCount(), 3);
  EXPECT_EQ(v.IndexOfKey(k0), 0);
  EXPECT_EQ(v.IndexOfKey(k2), 1);
  EXPECT_EQ(v.IndexOfKey(k5), 2);
  // Highest index first, each a deletion; the kind is back to none afterwards.
  EXPECT_EQ(seen, (std::vector<std::pair<int, int>>{{2, 4}, {2, 3}, {2, 1}}));
  EXPECT_EQ(v.GetChangeKind(), iecNone);

  seen.clear();
  v.InsertImage(1);
  v.AppendImage();
  EXPECT_EQ(seen, (std::vector<std::pair<int, int>>{{1, 1}, {1, 4}}));
  EXPECT_EQ(v.GetChangeKind(), iecNone);

  // Clear tells each deletion, last to first, and leaves nothing selected.
  seen.clear();
  v.Clear();
  EXPECT_EQ(v.ImageCount(), 0);
  EXPECT_EQ(v.SelectedImage(), -1);
  EXPECT_EQ(v.SelectedCount(), 0);
  EXPECT_EQ(seen, (std::vector<std::pair<int, int>>{{2, 4}, {2, 3}, {2, 2}, {2, 1}, {2, 0}}));
}

TEST(MViewItems, IndexesOutOfRangeChangeNothing) {
  TVizidAdMView v;
  v.AppendImage();
  auto b = Solid(5, 5, ie24RGB, 1, 2, 3);
  v.SetIEBitmap(0, b.get());
  for (int32_t bad : {-1, 1, -100, 1 << 30}) {
    v.SetIEBitmap(bad, b.get());
    v.SetImageFileName(bad, "x.png");
    v.SetImageBackground(bad, clRed);
    v.SetImageDelayTime(bad, 5);
    v.SetImageOriginalWidth(bad, 9);
    v.ReleaseCachedThumbnail(bad);
    v.ReleaseBitmap(bad);
    v.DeleteImage(bad);
    v.SetSelectedImage(bad);
    TIEBitmap out;
    v.CopyToIEBitmap(bad, &out);
    EXPECT_TRUE(out.IsEmpty() || out.Width() <= 1);
    EXPECT_EQ(v.GetIEBitmap(bad), nullptr);
    EXPECT_EQ(v.GetBitmap(bad), nullptr);
    EXPECT_EQ(v.GetImageWidth(bad), 0);
    EXPECT_EQ(v.GetImageHeight(bad), 0);
    EXPECT_EQ(v.GetImageRow(bad), 0);
    EXPECT_EQ(v.GetImageFileName(bad), "");
    EXPECT_EQ(v.GetImageTopText(bad), nullptr);
    EXPECT_EQ(v.GetImageInfoText(bad), nullptr);
    EXPECT_EQ(v.GetImageKey(bad), 0u);
  }
  v.SetIEBitmap(0, nullptr);
  v.SetBitmapNoUpdate(0, nullptr);
  EXPECT_EQ(v.ImageCount(), 1);
  EXPECT_EQ(v.SelectedImage(), 0);
  EXPECT_EQ(v.GetImageWidth(0), 5);
  EXPECT_EQ(PixelOf(v, 0, 4, 4), (TRGB{3, 2, 1}));
}

TEST(MViewItems, ThumbnailSizesAndFormats) {
  struct Case {
    int32_t w, h;
    TIEPixelFormat f;
    bool enlarge;
    int32_t wantW, wantH;
    TIEPixelFormat wantF;
  };
  const Case cases[] = {
      {50, 25, ie24RGB, true, 100, 50, ie24RGB},   {50, 25, ie24RGB, false, 50, 25, ie24RGB},
      {400, 100, ie24RGB, true, 100, 25, ie24RGB}, {400, 100, ie24RGB, false, 100, 25, ie24RGB},
      {100, 100, ie24RGB, true, 100, 100, ie24RGB}, {300, 200, ie1g, true, 100, 66, ie24RGB},
      {300, 200, ie8p, true, 100, 66, ie24RGB},    {300, 200, ie16g, true, 100, 66, ie24RGB},
      {30, 20, ie1g, true, 100, 66, ie24RGB},      {1, 1000, ie8g, true, 1, 100, ie24RGB},
  };
  for (const Case& c : cases) {
    TVizidAdMView v;
    v.SetStoreType(ietThumb);
    v.SetEnlargeSmallImages(c.enlarge);
    TIEBitmap src(c.w, c.h, c.f);
    src.Fill(c.f == ie16g ? 40000 : 1);
    v.AppendIEBitmap(&src);
    EXPECT_EQ(v.GetImageWidth(0), c.wantW) << c.w << "x" << c.h << " " << int(c.f);
    EXPECT_EQ(v.GetImageHeight(0), c.wantH) << c.w << "x" << c.h << " " << int(c.f);
    TIEBitmap out;
    v.CopyToIEBitmap(0, &out);
    EXPECT_EQ(out.PixelFormat(), c.wantF) << c.w << "x" << c.h << " " << int(c.f);
    // The source's own size is kept beside the thumbnail.
    EXPECT_EQ(v.GetImageOriginalWidth(0), c.w);
    EXPECT_EQ(v.GetImageOriginalHeight(0), c.h);
  }
  // A source with an empty side gives a cell-sized 24-bit image.
  auto t = IEMakeThumbnail(std::make_unique<TIEBitmap>().get(), 100, 100, rfFastLinear, true);
  ASSERT_TRUE(t);
  EXPECT_EQ(t->Width(), 100);
  EXPECT_EQ(t->Height(), 100);
  EXPECT_EQ(t->PixelFormat(), ie24RGB);
  // ietNormal keeps images whole.
  TVizidAdMView n;
  TIEBitmap big(400, 100, ie8g);
  n.AppendIEBitmap(&big);
  EXPECT_EQ(n.GetImageWidth(0), 400);
  TIEBitmap out;
  n.CopyToIEBitmap(0, &out);
  EXPECT_EQ(out.PixelFormat(), ie8g);
}

TEST(MViewItems, ThumbnailOfTransparentImageLeavesTheCallersBitmap) {
  TIEBitmap src(200, 100, ie24RGB);
  for (int32_t y = 0; y < 100; ++y)
    for (int32_t x = 0; x < 200; ++x) src.SetPixelRGB(x, y, TRGB{0, 0, 255});
  TIEBitmap* a = src.GetAlphaChannel();
  a->Full = false;
  for (int32_t y = 0; y < 100; ++y)
    for (int32_t x = 0; x < 200; ++x) a->SetPixelByte(x, y, x < 100 ? 0 : 255);
  TIEBitmap before;
  before.Assign(&src);

  TVizidAdMView v;
  v.SetStoreType(ietThumb);
  v.AppendIEBitmap(&src);
  TIEBitmap out;
  v.CopyToIEBitmap(0, &out);
  ASSERT_EQ(out.Width(), 100);
  ASSERT_EQ(out.Height(), 50);
  // The transparent half is gray, the opaque half red; alpha follows.
  EXPECT_EQ(out.GetPixelRGB(10, 25), (TRGB{128, 128, 128}));
  EXPECT_EQ(out.GetPixelRGB(90, 25), (TRGB{0, 0, 255}));
  ASSERT_TRUE(out.HasAlphaChannel());
  EXPECT_EQ(out.GetAlpha(10, 25), 0);
  EXPECT_EQ(out.GetAlpha(90, 25), 255);
  // The caller's pixels and alpha are byte-identical.
  for (int32_t y = 0; y < 100; ++y) {
    ASSERT_EQ(std::memcmp(src.GetScanline(y), before.GetScanline(y), 600), 0);
    ASSERT_EQ(std::memcmp(src.GetAlphaChannel()->GetScanline(y), before.GetAlphaChannel()->GetScanline(y), 200), 0);
  }
}

TEST(MViewItems, FastLinearThumbnailMatchesPillowBox) {
  if (RunTool("/usr/bin/python3 -c 'import PIL' 2>/dev/null") != 0) LUMARIS_MISSING() << "no Pillow";
  TempDir dir;
  auto photo = SyntheticPhoto(1200, 800);
  ASSERT_TRUE(WritePPM(*photo, dir.File("in.ppm")));
  ASSERT_EQ(RunTool("/usr/bin/python3 -c \"from PIL import Image; Image.open('" + dir.File("in.ppm") +
                    "').resize((151, 100), Image.BOX).save('" + dir.File("out.ppm") + "')\""),
            0);
  auto want = ReadPPM(dir.File("out.ppm"));
  ASSERT_TRUE(want);
  TVizidAdMView v;
  v.SetStoreType(ietThumb);
  v.SetThumbWidth(151);
  v.SetThumbHeight(151);
  v.AppendIEBitmap(photo.get());
  TIEBitmap got;
  v.CopyToIEBitmap(0, &got);
  ASSERT_EQ(got.Width(), 151);
  ASSERT_EQ(got.Height(), 100);
  double se = 0;
  for (int32_t y = 0; y < 100; ++y)
    for (int32_t x = 0; x < 151; ++x) {
      const TRGB a = got.GetPixelRGB(x, y), b = want->GetPixelRGB(x, y);
      se += (a.r - b.r) * (a.r - b.r) + (a.g - b.g) * (a.g - b.g) + (a.b - b.b) * (a.b - b.b);
    }
  const double mse = se / (151.0 * 100 * 3);
  const double psnr = mse == 0 ? 99 : 10 * std::log10(255.0 * 255.0 / mse);
  EXPECT_GT(psnr, 30.0);
}

TEST(MViewItems, CaptionGaps) {
  TVizidAdMView v;
  // A font whose text height is 14 pixels.
  TFont f;
  int32_t h = 0;
  for (int px = 8; px <= 20 && h != 14; ++px) {
    f.Height = -px;
    v.MeasureCanvas().Font = f;
    h = v.MeasureCanvas().TextHeight("Ag");
  }
  if (h != 14) {
    f.Height = -11;
    v.MeasureCanvas().Font = f;
    h = v.MeasureCanvas().TextHeight("Ag");
  }
  v.TopTextFont = v.InfoTextFont = f;
  v.AppendImage();
  v.GetImageTopText(0)->SetCaption("Top caption");
  EXPECT_EQ(v.UpperGap(), h + 2);
  // A smaller text never lowers the gap.
  v.GetImageTopText(0)->Font.Height = -6;
  v.GetImageTopText(0)->SetCaption("x");
  EXPECT_EQ(v.UpperGap(), h + 2);
  EXPECT_EQ(v.GetImageTopText(0)->Caption(), "x");

  v.GetImageInfoText(0)->SetCaption("640x480");
  EXPECT_EQ(v.BottomGap(), h + 4);
  TVizidAdMView flat;
  flat.InfoTextFont = f;
  flat.SetStyle(iemsFlat);
  flat.AppendImage();
  flat.GetImageInfoText(0)->SetCaption("640x480");
  EXPECT_EQ(flat.BottomGap(), h + 2);
  EXPECT_EQ(flat.UpperGap(), 0);

  // Bottom captions change no gap; ShowText off uses the gaps last set.
  v.SetUpperGap(3);
  v.SetBottomGap(5);
  v.GetImageTopText(0)->Font = f;
  v.GetImageTopText(0)->SetCaption("again");
  v.GetImageBottomText(0)->SetCaption("bottom");
  EXPECT_EQ(v.UpperGap(), h + 2);
  v.SetShowText(false);
  EXPECT_EQ(v.UpperGap(), 3);
  EXPECT_EQ(v.BottomGap(), 5);
}

// Each item's captions are its own, made with the view's caption fonts and
// background as they were when the item was made: a caption or font set on
// one item, or fonts the view takes later, change no other item.
TEST(MViewItems, CaptionsBelongToTheirItem) {
  TVizidAdMView v;
  TFont first;
  first.Name = "Serif";
  first.Height = -11;
  v.TopTextFont = first;
  v.LockPaint();
  for (int i = 0; i < 3; ++i) v.InsertImage(i);
  v.GetImageTopText(1)->SetCaption("one");
  v.GetImageTopText(1)->Font.Height = -20;
  TFont later = first;
  later.Name = "Monospace";
  v.TopTextFont = later;
  v.SetBackground(clRed);
  v.InsertImage(3);
  v.LoadFramesOnDemand("/nowhere/frames.gif", 2);
  v.InsertImage(2);
  v.UnlockPaint();
  ASSERT_EQ(v.ImageCount(), 3);
  EXPECT_EQ(v.GetImageTopText(0)->Font.Name, "Monospace");
  EXPECT_EQ(v.GetImageTopText(2)->Font.Name, "Monospace");
  EXPECT_EQ(v.GetImageTopText(2)->Background, clRed);
  v.GetImageTopText(0)->SetCaption("frame");
  EXPECT_EQ(v.GetImageTopText(1)->Caption(), "");
  EXPECT_EQ(v.GetImageTopText(2)->Caption(), "");

  TVizidAdMView w;
  w.TopTextFont = first;
  for (int i = 0; i < 3; ++i) w.InsertImage(i);
  w.GetImageTopText(1)->SetCaption("one");
  w.GetImageTopText(1)->Font.Height = -20;
  w.TopTextFont = later;
  w.InsertImage(3);
  EXPECT_EQ(w.GetImageTopText(0)->Caption(), "");
  EXPECT_EQ(w.GetImageTopText(0)->Font.Name, "Serif");
  EXPECT_EQ(w.GetImageTopText(0)->Font.Height, -11);
  EXPECT_EQ(w.GetImageTopText(1)->Caption(), "one");
  EXPECT_EQ(w.GetImageTopText(1)->Font.Height, -20);
  EXPECT_EQ(w.GetImageTopText(2)->Font.Name, "Serif");
  EXPECT_EQ(w.GetImageTopText(3)->Font.Name, "Monospace");
  EXPECT_EQ(w.GetImageInfoText(3)->Caption(), "");
}

TEST(MViewItems, CheckOutEditRelease) {
  TVizidAdMView v;
  auto b = Solid(20, 10, ie24RGB, 10, 20, 30);
  v.AppendIEBitmap(b.get());
  v.InsertImage(1);
  EXPECT_FALSE(v.IsImageModified(1));
  const uint64_t key = v.GetImageKey(0);

  TIEBitmap* out = v.GetIEBitmap(0);
  ASSERT_NE(out, nullptr);
  out->SetPixelRGB(3, 3, TRGB{9, 9, 9});
  // A load finishing while the image is out stores nothing over it.
  auto other = Solid(7, 7, ie24RGB, 200, 200, 200);
  EXPECT_FALSE(v.StoreImageByKey(key, other.get()));
  EXPECT_EQ(out->Width(), 20);
  EXPECT_EQ(out->GetPixelRGB(3, 3), (TRGB{9, 9, 9}));
  EXPECT_EQ(out->GetPixelRGB(4, 3), (TRGB{30, 20, 10}));
  v.ReleaseBitmap(0);
  EXPECT_TRUE(v.IsImageModified(0));
  EXPECT_FALSE(v.HasCachedThumbnail(0));
  EXPECT_EQ(PixelOf(v, 0, 3, 3), (TRGB{9, 9, 9}));
  EXPECT_EQ(v.GetImageWidth(0), 20);

  // Once given back, a store by key lands, as a load (not a change by the caller).
  EXPECT_TRUE(v.StoreImageByKey(v.GetImageKey(1), other.get()));
  EXPECT_EQ(v.GetImageWidth(1), 7);
  EXPECT_FALSE(v.IsImageModified(1));

  // The current image: the view's own check-out, given back with its changes
  // when the selection moves.
  v.SetSelectedImage(0);
  TIEBitmap* cur = v.GetViewIEBitmap();
  ASSERT_NE(cur, nullptr);
  EXPECT_EQ(cur, v.GetViewIEBitmap());
  cur->SetPixelRGB(0, 0, TRGB{1, 2, 3});
  v.SetSelectedImage(1);
  EXPECT_EQ(PixelOf(v, 0, 0, 0), (TRGB{1, 2, 3}));
  // An unchanged current image given back does not mark its item.
  v.GetViewIEBitmap();
  v.SetSelectedImage(0);
  EXPECT_FALSE(v.IsImageModified(1));
  // Deleting a checked-out item gives it back first.
  ASSERT_NE(v.GetIEBitmap(1), nullptr);
  v.DeleteImage(1);
  EXPECT_EQ(v.ImageCount(), 1);
}

// The palette's items go to its store file when more are held than its cache
// keeps: with the store's writes held, adding large items (also as a worker
// prepares them), moving the current item, storing an edit and deleting an
// item all end on the GUI thread without writing there, and every item shows
// its own pixels, while the writes wait and after.
TEST(MViewItems, SpillingItemsNeverWritesOnTheGuiThread) {
  THeldWrites writes;
  TVizidAdMView v;
  TLetWritesGo letGo(writes);
  v.SetImageCacheSize(1);
  writes.Hold();
  auto colourOf = [](int i) { return TRGB{uint8_t(20 * i), uint8_t(255 - 20 * i), uint8_t(7 * i)}; };
  for (int i = 0; i < 5; ++i) {
    const TRGB c = colourOf(i);
    auto b = Solid(1500, 1000, ie24RGB, c.r, c.g, c.b);
    if (i % 2 == 0) {
      ASSERT_EQ(v.AppendIEBitmap(b.get()), i);
    } else {
      // As Open Image stores what its worker read.
      v.InsertImage(i);
      TIEVirtualArea area = TIEVirtualImageList::PrepareArea(*b);
      ASSERT_TRUE(v.StorePreparedImage(v.GetImageKey(i), area, 1500, 1000, nullptr, false));
    }
  }
  std::vector<TRGB> expect;
  for (int i = 0; i < 5; ++i) expect.push_back(colourOf(i));
  auto all = [&](const char* when) {
    for (int i = 0; i < v.ImageCount(); ++i) EXPECT_EQ(PixelOf(v, i, 1499, 999), expect[size_t(i)]) << when << ", item " << i;
  };
  all("queued");
  for (int i = 0; i < 5; ++i) v.SetSelectedImage(i);
  v.SetSelectedImage(2);
  TIEBitmap* cur = v.GetViewIEBitmap();
  ASSERT_NE(cur, nullptr);
  cur->Fill(0);
  expect[2] = TRGB{0, 0, 0};
  v.SetSelectedImage(3);
  v.DeleteImage(1);
  expect.erase(expect.begin() + 1);
  all("queued after edits");
  EXPECT_EQ(writes.OnCallerWhileHeld(), 0) << "an item was written on the GUI thread";

  writes.Release();
  v.ImageList()->Buffer()->Flush();
  all("written");
  EXPECT_FALSE(writes.TimedOut());
}

TEST(MViewItems, StoresByKeyFromAWorker) {
  auto view = std::make_unique<TVizidAdMView>();
  TVizidAdMView& v = *view;
  std::atomic<int> offThread{0};
  v.RegisterBitmapChangeEvent([&](TObject*, bool) {
    if (!IsGuiThread()) ++offThread;
  });
  constexpr int kItems = 40;
  for (int i = 0; i < kItems; ++i) v.InsertImage(i);
  std::vector<uint64_t> keys;
  for (int i = 0; i < kItems; ++i) keys.push_back(v.GetImageKey(i));
  v.SetSelectedImage(5);  // the current item gets its change callbacks from stores

  // Each item's colour is its number (red, green).
  auto colourOf = [](int i) { return TRGB{7, uint8_t(i >> 8), uint8_t(i & 255)}; };
  std::atomic<bool> go{false};
  std::thread worker([&] {
    while (!go) std::this_thread::yield();
    for (int round = 0; round < 3; ++round)
      for (int i = 0; i < kItems; ++i) {
        TIEBitmap b(6, 4, ie24RGB);
        for (int32_t y = 0; y < 4; ++y)
          for (int32_t x = 0; x < 6; ++x) b.SetPixelRGB(x, y, colourOf(i));
        v.StoreImageByKey(keys[size_t(i)], &b);
      }
  });
  go = true;
  // Meanwhile the GUI thread deletes every third item and inserts new ones.
  for (int i = kItems - 1; i >= 0; i -= 3) {
    v.DeleteImage(v.IndexOfKey(keys[size_t(i)]));
    v.InsertImage(i / 2);
  }
  worker.join();
  RunPostedCalls();
  EXPECT_EQ(offThread.load(), 0);
  for (int i = 0; i < kItems; ++i) {
    const int32_t idx = v.IndexOfKey(keys[size_t(i)]);
    if ((kItems - 1 - i) % 3 == 0) {
      EXPECT_EQ(idx, -1);
      continue;
    }
    ASSERT_GE(idx, 0);
    ASSERT_TRUE(v.HasStoredImage(idx));
    EXPECT_EQ(PixelOf(v, idx, 5, 3), colourOf(i)) << i;
  }
  // Inserted items got nothing.
  int empty = 0;
  for (int32_t i = 0; i < v.ImageCount(); ++i) empty += !v.HasStoredImage(i);
  EXPECT_EQ(empty, 14);

  // Destroying the view with posted calls pending is clean: they do nothing.
  std::thread late([&] {
    TIEBitmap b(2, 2, ie24RGB);
    v.StoreImageByKey(keys[0], &b);
  });
  late.join();
  view.reset();
  RunPostedCalls();
}

// With a drop set, Clear hands the stores (their temporary files) to it
// whole, with every area the items had still in them (the items gave none
// back one by one, each a shrink of a temporary file on the calling thread),
// and the view goes on with new, empty stores; without one, the stores are
// let go of at once.
TEST(MViewItems, ClearHandsTheStoresToTheDrop) {
  for (const bool withDrop : {true, false}) {
    SCOPED_TRACE(withDrop ? "with a drop" : "without a drop");
    std::vector<std::shared_ptr<void>> dropped;
    TVizidAdMView v;
    if (withDrop) v.SetOnDropBlock([&dropped](std::shared_ptr<void> block) { dropped.push_back(std::move(block)); });
    for (uint8_t i = 0; i < 3; ++i) {
      auto b = Solid(40, 30, ie24RGB, uint8_t(50 * i), 20, 0);
      v.AppendIEBitmap(b.get());
    }
    ASSERT_EQ(v.ImageCount(), 3);
    TIEVirtualImageList* images = v.ImageList();
    ASSERT_EQ(images->ImageCount(), 3);
    dropped.clear();
    v.Clear();
    EXPECT_EQ(v.ImageCount(), 0);
    EXPECT_NE(v.ImageList(), nullptr);
    EXPECT_EQ(v.ImageList()->ImageCount(), 0);
    if (withDrop) {
      ASSERT_EQ(dropped.size(), 1u);
      // Still alive in the drop's hands, every item's area in it.
      EXPECT_EQ(images->ImageCount(), 3);
      dropped.clear();
    }
    // The view works on with its new stores.
    auto b = Solid(40, 30, ie24RGB, 7, 8, 9);
    EXPECT_EQ(v.AppendIEBitmap(b.get()), 0);
    EXPECT_EQ(PixelOf(v, 0, 5, 5).r, 7);
    EXPECT_EQ(v.ImageList()->ImageCount(), 1);
  }
}

// A large item is copied out a band of rows at a time (the list is free
// between bands for the window's paints): the copy equals the stored image
// byte for byte in every layout (rows, palette, alpha), and an item stored
// into while a worker copies it comes out as one image or the other, never
// a mix of the two.
TEST(MViewItems, ALargeItemCopiedInBandsComesOutWhole) {
  struct Case {
    int32_t w, h;
    TIEPixelFormat f;
    bool alpha;
  };
  const Case cases[] = {{3000, 2300, ie24RGB, false}, {6000, 3000, ie8p, false}, {20000, 8000, ie1g, false},
                        {2700, 2700, ie24RGB, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h) + " format " + std::to_string(int(c.f)));
    TIEBitmap src(c.w, c.h, c.f);
    for (int32_t y = 0; y < c.h; ++y) {
      uint8_t* row = static_cast<uint8_t*>(src.GetScanline(y));
      for (int64_t i = 0; i < src.GetRowLen(); ++i) row[i] = static_cast<uint8_t>(i * 7 + y * 13 + (i >> 9));
    }
    if (c.f == ie8p)
      for (int i = 0; i < 256; ++i) src.GetPalette()[i] = TRGB{uint8_t(i), uint8_t(255 - i), uint8_t(i * 3)};
    if (c.alpha) {
      TIEBitmap* a = src.GetAlphaChannel();
      a->Full = false;
      for (int32_t y = 0; y < c.h; ++y)
        for (int32_t x = 0; x < c.w; ++x) a->SetPixelByte(x, y, static_cast<uint8_t>(x + y));
    }
    TVizidAdMView v;
    v.AppendIEBitmap(&src);
    TIEBitmap out;
    v.CopyToIEBitmap(0, &out);
    ASSERT_EQ(out.Width(), c.w);
    ASSERT_EQ(out.Height(), c.h);
    ASSERT_EQ(out.PixelFormat(), c.f);
    const int64_t n = std::min(src.GetRowLen(), out.GetRowLen());
    int32_t differing = 0;
    for (int32_t y = 0; y < c.h; ++y)
      if (std::memcmp(src.GetScanline(y), out.GetScanline(y), static_cast<size_t>(n)) != 0) ++differing;
    EXPECT_EQ(differing, 0) << "rows differ";
    if (c.f == ie8p) {
      EXPECT_EQ(std::memcmp(src.GetPalette(), out.GetPalette(), 256 * 3), 0);
    }
    ASSERT_EQ(out.HasAlphaChannel(), c.alpha);
    if (c.alpha) {
      EXPECT_EQ(out.GetAlpha(100, 200), 44);
    }
  }

  // Stored into, or given another image, between two bands of a worker's
  // copy (the list is free there, as for the window's paints): the copy is
  // the item as it is after, whole, never a mix of the two.
  class TBandView : public TVizidAdMView {
  public:
    std::function<void()> BetweenBands;
    int32_t Bands = 0;

  protected:
    void DoBandCopied(int32_t) override {
      if (Bands++ == 0 && BetweenBands) BetweenBands();
    }
  };
  TIEBitmap red(4000, 3000, ie24RGB), blue(4000, 3000, ie24RGB), small(4000, 2000, ie24RGB);
  red.Fill(0x0000FF);
  blue.Fill(0xFF0000);
  small.Fill(0x00FF00);
  const std::pair<TIEBitmap*, const char*> changes[] = {{&blue, "stored into"}, {&small, "given another size"}};
  for (const auto& [after, what] : changes) {
    SCOPED_TRACE(what);
    TBandView v;
    v.AppendIEBitmap(&red);
    v.BetweenBands = [&v, after = after] { v.SetIEBitmap(0, after); };
    TIEBitmap out;
    std::thread copier([&] { v.CopyToIEBitmap(0, &out); });
    copier.join();
    EXPECT_GT(v.Bands, 0);
    ASSERT_EQ(out.Width(), after->Width());
    ASSERT_EQ(out.Height(), after->Height());
    EXPECT_EQ(out.GetPixelRGB(0, 0), after->GetPixelRGB(0, 0));
    EXPECT_EQ(out.GetPixelRGB(3999, after->Height() - 1), after->GetPixelRGB(0, 0)) << "a copy mixed two images";
  }
}
