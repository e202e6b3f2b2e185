// The thumbnail view between threads: a worker stores images by key while
// clicks and keys move the current item (whose image is checked out) on the
// GUI thread, and the view repaints what the worker's stores post.
#include <gtest/gtest.h>

#include <QApplication>
#include <QTest>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "core/iebitmap.h"
#include "tests/common/headless_view.h"
#include "views/iemview.h"

namespace {

TRGB ItemColour(int i) { return TRGB{uint8_t(7), uint8_t(255 - 20 * i), uint8_t(20 * i)}; }

std::unique_ptr<TIEBitmap> Filled(int i) {
  auto b = std::make_unique<TIEBitmap>(8, 8, ie24RGB);
  for (int32_t y = 0; y < 8; ++y)
    for (int32_t x = 0; x < 8; ++x) b->SetPixelRGB(x, y, ItemColour(i));
  return b;
}

}  // namespace

TEST(MViewThreads, WorkerStoresWhileClicksAndKeysMoveTheCurrentItem) {
  constexpr int kItems = 12;
  TVizidAdMView v;
  v.SetBorderStyle(bsNone);
  v.SetScrollBars(ssNone);
  v.SetGridWidth(3);
  v.resize(330, 430);
  v.SetEnableMultiSelect(true);
  std::vector<std::unique_ptr<TIEBitmap>> images;
  std::vector<uint64_t> keys;
  for (int i = 0; i < kItems; ++i) {
    v.InsertImage(i);
    images.push_back(Filled(i));
    v.SetIEBitmap(i, images.back().get());
    keys.push_back(v.GetImageKey(i));
  }
  v.show();
  QApplication::processEvents();

  std::atomic<bool> stop{false};
  std::atomic<bool> workerDone{false};
  std::atomic<int> stored{0};
  // Each store posts a call to the GUI thread: the worker paces itself and
  // stops after a bounded number of passes, so that the GUI thread, which
  // drains those calls between rounds, is never outrun on a fast machine.
  std::thread worker([&] {
    for (int pass = 0; pass < 3000 && !stop.load(); ++pass) {
      for (int i = 0; i < kItems; ++i)
        if (v.StoreImageByKey(keys[static_cast<size_t>(i)], images[static_cast<size_t>(i)].get())) ++stored;
      std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
    workerDone = true;
  });

  const Qt::Key keysToPress[] = {Qt::Key_Right, Qt::Key_Down, Qt::Key_End, Qt::Key_Left, Qt::Key_Up, Qt::Key_Home};
  for (int round = 0; round < 30; ++round) {
    const int k = (round * 5) % kItems;
    const QPoint at(4 + 104 * (k % 3) + 50 - v.ViewX(), 4 + 104 * (k / 3) + 50 - v.ViewY());
    QTest::mouseClick(v.viewport(), Qt::LeftButton, round % 3 == 0 ? Qt::ControlModifier : Qt::KeyboardModifiers(),
                      at);
    QTest::keyClick(&v, keysToPress[round % 6], round % 4 == 0 ? Qt::ShiftModifier : Qt::KeyboardModifiers());
    // What an attached component would do: check out the current image.
    const int32_t cur = v.SelectedImage();
    if (cur >= 0) {
      TIEBitmap* b = v.GetViewIEBitmap();
      ASSERT_NE(b, nullptr);
      EXPECT_EQ(b->GetPixelRGB(3, 3), ItemColour(cur)) << "current item " << cur;
    }
    RunPostedCalls();
  }
  // The worker's passes are bounded: a worker whose stores keep failing ends
  // without reaching the count, and a generous deadline ends a stuck wait.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (stored.load() < 10 * kItems && !workerDone.load() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::yield();
  stop = true;
  worker.join();
  RunPostedCalls();
  ASSERT_GE(stored.load(), 10 * kItems) << "the worker's stores did not go through";

  for (int i = 0; i < kItems; ++i) {
    TIEBitmap b;
    v.CopyToIEBitmap(i, &b);
    ASSERT_EQ(b.Width(), 8) << i;
    EXPECT_EQ(b.GetPixelRGB(0, 0), ItemColour(i)) << i;
    EXPECT_EQ(b.GetPixelRGB(7, 7), ItemColour(i)) << i;
  }
  v.DeselectAll();
}
