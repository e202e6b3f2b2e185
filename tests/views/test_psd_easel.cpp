// Photoshop files through the editing view: a saved Easel reads back layer by
// layer (masked, hidden, moved and faded, resized) with ImageMagick's view of
// the merged image equal to the view's composite, the Easel's own bitmaps
// untouched; a load replaces the layers only after a good read.
#include <gtest/gtest.h>

#include <QApplication>
#include <algorithm>
#include <atomic>
#include <cstdint>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "core/iebitmap.h"
#include "core/ielayer.h"
#include "core/ieparams.h"
#include "core/iestreams.h"
#include "formats/iepsd.h"
#include "io/vizidadio.h"
#include "tests/common/require.h"
#include "tests/common/testutil.h"
#include "views/vizidadview.h"

namespace test_psd_easel {

namespace {

std::unique_ptr<TVizidAdView> ShownView() {
  auto v = std::make_unique<TVizidAdView>();
  v->resize(200, 150);
  v->show();
  QApplication::processEvents();
  return v;
}

// A 24-bit bitmap with a pattern that tells the layers apart.
void Pattern(TIEBitmap* b, int32_t w, int32_t h, int seed) {
  ASSERT_TRUE(b->Allocate(w, h, ie24RGB));
  for (int32_t y = 0; y < h; ++y) {
    uint8_t* row = b->GetScanline(y);
    for (int32_t x = 0; x < w * 3; ++x) row[x] = uint8_t(seed * 50 + x * 7 + y * 13);
  }
}

uint64_t Checksum(TIEBitmap* b) {
  uint64_t sum = 1469598103934665603ull;
  for (int32_t y = 0; y < b->Height(); ++y) {
    const uint8_t* row = b->GetScanline(y);
    for (int64_t i = 0; i < b->RowLen(); ++i) sum = (sum ^ row[i]) * 1099511628211ull;
  }
  return sum;
}

// An Easel of the base image, a layer with a user mask, a hidden layer and a
// faded layer at (-10, 20) shown at twice its bitmap's size.
std::unique_ptr<TVizidAdView> Easel() {
  auto v = ShownView();
  Pattern(v->IEBitmap(), 64, 48, 0);
  v->GetLayer(0)->Name = "base";
  v->LayersAdd();
  Pattern(v->IEBitmap(), 20, 10, 1);
  v->GetLayer(1)->PosX = 5, v->GetLayer(1)->PosY = 6, v->GetLayer(1)->Name = "masked";
  v->LayersAdd();
  TIEBitmap* m = v->IEBitmap();
  m->Allocate(20, 10, ie8g);
  for (int32_t y = 0; y < 10; ++y)
    for (int32_t x = 0; x < 20; ++x) m->GetScanline(y)[x] = x < 10 ? 255 : 0;
  v->GetLayer(2)->IsMask = true, v->GetLayer(2)->Visible = false;
  v->GetLayer(2)->PosX = 5, v->GetLayer(2)->PosY = 6;
  v->LayersAdd();
  Pattern(v->IEBitmap(), 10, 10, 2);
  v->GetLayer(3)->Visible = false, v->GetLayer(3)->Name = "hidden";
  v->LayersAdd();
  Pattern(v->IEBitmap(), 15, 8, 3);
  TIELayer* moved = v->GetLayer(4);
  moved->PosX = -10, moved->PosY = 20, moved->Opacity = 128, moved->Name = "moved";
  moved->Width = 30, moved->Height = 16;
  v->Update();
  return v;
}

TEST(PsdEasel, SavedLayersReadBack) {
  auto v = Easel();
  std::vector<uint64_t> sums;
  for (int32_t i = 0; i < v->LayersCount(); ++i) sums.push_back(Checksum(v->GetLayer(i)->Bitmap));
  TempDir tmp;
  const std::string path = tmp.File("easel.psd");
  TVizidAdIO io;
  io.SetAttachedVizidAd(v.get());
  io.SaveToFilePSD(path);
  ASSERT_FALSE(io.Aborting());
  io.SetAttachedVizidAd(nullptr);

  // The Easel's bitmaps and sizes are as they were.
  ASSERT_EQ(v->LayersCount(), 5);
  for (int32_t i = 0; i < v->LayersCount(); ++i) EXPECT_EQ(Checksum(v->GetLayer(i)->Bitmap), sums[size_t(i)]) << i;
  EXPECT_EQ(v->GetLayer(4)->Bitmap->Width(), 15);

  // Our reader: every layer with its mask, names, offsets, opacity, visibility.
  const std::string bytes = ReadFileBytes(path);
  TIEMemStream s(bytes.data(), int64_t(bytes.size()));
  TIOParamsVals p;
  p.IsNativePixelFormat = true;
  TIEBitmap merged;
  std::vector<std::unique_ptr<TIELayer>> layers;
  std::atomic<bool> aborting{false};
  TIOProgressRecord progress(nullptr, nullptr, &aborting);
  ReadPSDStream(s, &merged, p, progress, true, &layers);
  ASSERT_FALSE(aborting.load());
  ASSERT_EQ(layers.size(), 5u);
  const char* names[] = {"base", "masked", "", "hidden", "moved"};
  for (size_t i = 0; i < layers.size(); ++i) {
    SCOPED_TRACE(i);
    TIELayer* ours = v->GetLayer(int32_t(i));
    EXPECT_EQ(layers[i]->IsMask, ours->IsMask);
    if (!ours->IsMask) {
      EXPECT_EQ(layers[i]->Name, names[i]);
      EXPECT_EQ(layers[i]->Visible, ours->Visible);
      EXPECT_EQ(layers[i]->Opacity, ours->Opacity);
    }
    EXPECT_EQ(layers[i]->PosX, ours->PosX);
    EXPECT_EQ(layers[i]->PosY, ours->PosY);
    if (i != 4) { EXPECT_EQ(Checksum(layers[i]->Bitmap), sums[i]); }
  }
  // The moved layer went out at its shown size.
  EXPECT_EQ(layers[4]->Bitmap->Width(), 30);
  EXPECT_EQ(layers[4]->Bitmap->Height(), 16);

  if (!lumaris_test::NeedTools({"identify", "convert"})) return;
  // ImageMagick lists the merged image and the four layers, and its merged
  // image is the Easel's composite.
  std::string list;
  ASSERT_EQ(RunTool("identify " + ShellQuote(path), &list), 0);
  EXPECT_EQ(std::count(list.begin(), list.end(), '\n'), 5) << list;
  TIEBitmap composite;
  v->LayersDrawTo(&composite);
  std::string rgb;
  ASSERT_EQ(RunTool("convert " + ShellQuote(path + "[0]") + " -depth 8 rgb:-", &rgb), 0);
  ASSERT_EQ(rgb.size(), size_t(composite.Width()) * composite.Height() * 3);
  int worst = 0;
  for (int32_t y = 0; y < composite.Height(); ++y)
    for (int32_t x = 0; x < composite.Width(); ++x) {
      const TRGB c = composite.GetPixelAsRGB(x, y);
      const auto* q = reinterpret_cast<const uint8_t*>(rgb.data()) + (size_t(y) * composite.Width() + x) * 3;
      worst = std::max({worst, std::abs(c.r - q[0]), std::abs(c.g - q[1]), std::abs(c.b - q[2])});
    }
  EXPECT_LE(worst, 1);
}

TEST(PsdEasel, LayersAreReplacedOnlyAfterAGoodRead) {
  auto source = Easel();
  TempDir tmp;
  const std::string good = tmp.File("good.psd"), cut = tmp.File("cut.psd");
  {
    TVizidAdIO io;
    io.SetAttachedVizidAd(source.get());
    io.SaveToFilePSD(good);
    ASSERT_FALSE(io.Aborting());
  }
  // Cut in the middle of the layer section.
  const std::string bytes = ReadFileBytes(good);
  auto be32 = [&](size_t i) {
    const auto* q = reinterpret_cast<const uint8_t*>(bytes.data()) + i;
    return size_t(q[0]) << 24 | size_t(q[1]) << 16 | size_t(q[2]) << 8 | q[3];
  };
  size_t at = 26;
  at += 4 + be32(at);  // colour mode data
  at += 4 + be32(at);  // resources
  ASSERT_LT(at + 4 + be32(at), bytes.size());
  std::ofstream(cut, std::ios::binary) << bytes.substr(0, at + 4 + be32(at) / 2);

  auto v = ShownView();
  Pattern(v->IEBitmap(), 8, 8, 4);
  v->LayersAdd();
  Pattern(v->IEBitmap(), 4, 4, 5);
  const uint64_t a = Checksum(v->GetLayer(0)->Bitmap), b = Checksum(v->GetLayer(1)->Bitmap);
  TVizidAdIO io;
  io.SetAttachedVizidAd(v.get());
  io.Params().PSD_LoadLayers = true;
  io.LoadFromFilePSD(cut);
  EXPECT_TRUE(io.Aborting());
  ASSERT_EQ(v->LayersCount(), 2);
  EXPECT_EQ(Checksum(v->GetLayer(0)->Bitmap), a);
  EXPECT_EQ(Checksum(v->GetLayer(1)->Bitmap), b);

  io.Params().PSD_LoadLayers = true;
  io.LoadFromFilePSD(good);
  EXPECT_FALSE(io.Aborting());
  ASSERT_EQ(v->LayersCount(), 5);
  EXPECT_EQ(v->GetLayer(4)->Name, "moved");
  EXPECT_EQ(v->GetLayer(4)->PosX, -10);
  EXPECT_TRUE(v->GetLayer(2)->IsMask);
}

}  // namespace

}  // namespace test_psd_easel
