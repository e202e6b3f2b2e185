// The view services that processing and I/O code use, on the headless view:
// change callbacks (order, destroying, removal), the paint lock, resolution,
// posted worker messages on the GUI thread, and posted calls that outlive
// their view.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/ieview.h"
#include "tests/common/headless_view.h"

TEST(ViewCallbacks, FireInOrderWithDestroyingOnlyAtTheEnd) {
  std::vector<std::string> calls;
  auto view = std::make_unique<THeadlessView>();
  TObject* sender = view.get();
  auto log = [&](const char* name) {
    return [&calls, name, sender](TObject* s, bool destroying) {
      EXPECT_EQ(s, sender);
      calls.push_back(std::string(name) + (destroying ? "+" : "-"));
    };
  };
  view->RegisterBitmapChangeEvent(log("a"));
  TIEBitmapChangeRecord* b = view->RegisterBitmapChangeEvent(log("b"));
  view->RegisterBitmapChangeEvent(log("c"));
  view->CallBitmapChangeEvents();
  EXPECT_EQ(calls, (std::vector<std::string>{"a-", "b-", "c-"}));

  // Removed once, removed again, nil, and a record of another view: no effect beyond the first.
  THeadlessView other;
  TIEBitmapChangeRecord* foreign = other.RegisterBitmapChangeEvent(log("x"));
  view->RemoveBitmapChangeEvent(b);
  view->RemoveBitmapChangeEvent(b);
  view->RemoveBitmapChangeEvent(nullptr);
  view->RemoveBitmapChangeEvent(foreign);
  EXPECT_EQ(view->BitmapChangeEventCount(), 2);
  EXPECT_EQ(other.BitmapChangeEventCount(), 1);
  other.RemoveBitmapChangeEvent(foreign);

  calls.clear();
  view->ReplaceImage(std::make_unique<TIEBitmap>());
  view.reset();
  EXPECT_EQ(calls, (std::vector<std::string>{"a-", "c-", "a+", "c+"}));
}

TEST(ViewCallbacks, ARecordRemovedDuringARoundIsNotCalled) {
  std::vector<std::string> calls;  // outlives the view, whose destruction calls back
  THeadlessView view;
  TIEBitmapChangeRecord* second = nullptr;
  TIEBitmapChangeRecord* first = nullptr;
  first = view.RegisterBitmapChangeEvent([&](TObject*, bool destroying) {
    calls.push_back(destroying ? "first+" : "first-");
    if (!destroying) {
      view.RemoveBitmapChangeEvent(second);  // a later record
      view.RemoveBitmapChangeEvent(first);   // and itself, while running
      view.RegisterBitmapChangeEvent([&](TObject*, bool d) { calls.push_back(d ? "new+" : "new-"); });
    }
  });
  second = view.RegisterBitmapChangeEvent([&](TObject*, bool d) { calls.push_back(d ? "second+" : "second-"); });
  view.CallBitmapChangeEvents();
  EXPECT_EQ(calls, (std::vector<std::string>{"first-"}));
  calls.clear();
  view.CallBitmapChangeEvents();
  EXPECT_EQ(calls, (std::vector<std::string>{"new-"}));
}

TEST(ViewCallbacks, ACallbackThatUnregistersWhileDestroyingDoesNoHarm) {
  std::vector<std::string> calls;
  auto view = std::make_unique<THeadlessView>();
  TIEBitmapChangeRecord* self = nullptr;
  self = view->RegisterBitmapChangeEvent([&](TObject* s, bool destroying) {
    calls.push_back(destroying ? "a+" : "a-");
    if (destroying) dynamic_cast<TIEAbstractView*>(s)->RemoveBitmapChangeEvent(self);
  });
  view->RegisterBitmapChangeEvent([&](TObject*, bool d) { calls.push_back(d ? "b+" : "b-"); });
  view.reset();
  EXPECT_EQ(calls, (std::vector<std::string>{"a+", "b+"}));
}

TEST(ViewPaintLock, NeverBelowZeroAndRefreshesOnlyAtZero) {
  THeadlessView view;
  view.LockPaint();
  view.LockPaint();
  EXPECT_EQ(view.UnlockPaint(), 1);
  EXPECT_EQ(view.UpdateCount, 0);
  EXPECT_EQ(view.UnlockPaint(), 0);
  EXPECT_EQ(view.UpdateCount, 1);
  // Below zero it stays at zero (and, at zero, refreshes).
  EXPECT_EQ(view.UnlockPaint(), 0);
  EXPECT_EQ(view.PaintLockCount(), 0);
  EXPECT_EQ(view.UpdateCount, 2);
  view.LockPaint();
  EXPECT_EQ(view.UnlockPaintNoRefresh(), 0);
  EXPECT_EQ(view.UnlockPaintNoRefresh(), 0);
  EXPECT_EQ(view.UpdateCount, 2);
  // The update lock of the editing view: counted, never below 0, no repaint.
  view.LockUpdate();
  view.Update();
  EXPECT_EQ(view.UpdateCount, 2);
  EXPECT_EQ(view.UnlockUpdateNoRefresh(), 0);
  EXPECT_EQ(view.UnlockUpdateNoRefresh(), 0);
  EXPECT_EQ(view.UpdateCount, 2);
}

TEST(ViewResolution, ZeroIsIgnored) {
  THeadlessView view;
  EXPECT_EQ(view.DpiX(), DefaultDPIX);
  EXPECT_EQ(DefaultDPIX, 300);
  EXPECT_EQ(DefaultDPIY, 300);
  view.SetDpi(0, 72);
  EXPECT_EQ(view.DpiX(), 300);
  EXPECT_EQ(view.DpiY(), 72);
  view.SetDpiX(150);
  view.SetDpiY(0);
  EXPECT_EQ(view.DpiX(), 150);
  EXPECT_EQ(view.DpiY(), 72);
}

// A worker posts update, progress and finish as a background load does; they
// run on the GUI thread, in the order posted, with the view as sender.
TEST(ViewMessages, WorkerMessagesRunOnTheGuiThreadInOrder) {
  ASSERT_TRUE(IsGuiThread());
  THeadlessView view;
  const std::thread::id gui = std::this_thread::get_id();
  std::vector<std::string> calls;
  view.SetOnProgress([&](TObject* s, int per) {
    EXPECT_EQ(std::this_thread::get_id(), gui);
    EXPECT_EQ(s, static_cast<TObject*>(&view));
    calls.push_back("progress " + std::to_string(per));
  });
  view.SetOnFinishWork([&](TObject* s) {
    EXPECT_EQ(std::this_thread::get_id(), gui);
    EXPECT_EQ(s, static_cast<TObject*>(&view));
    calls.push_back("finish");
  });
  const TIEViewHandle handle = view.ViewHandle();
  std::thread worker([handle] {
    for (int per : {0, 40, 100}) IEPostViewMessage(handle, IEM_PROGRESS, per);
    IEPostViewMessage(handle, IEM_UPDATE);
    IEPostViewMessage(handle, IEM_NEWFRAME);  // no graph object: ignored
    IEPostViewMessage(handle, IEM_FINISHWORK);
  });
  worker.join();
  EXPECT_TRUE(calls.empty());  // nothing runs inside the worker
  RunPostedCalls();
  EXPECT_EQ(calls, (std::vector<std::string>{"progress 0", "progress 40", "progress 100", "finish"}));
  EXPECT_EQ(view.UpdateCount, 1);

  // Without handlers the messages do nothing.
  view.SetOnProgress(nullptr);
  view.SetOnFinishWork(nullptr);
  IEPostViewMessage(handle, IEM_PROGRESS, 5);
  IEPostViewMessage(handle, IEM_FINISHWORK);
  RunPostedCalls();
  EXPECT_EQ(calls.size(), 4u);
}

TEST(ViewMessages, ACallPostedJustBeforeDestructionDoesNothing) {
  auto view = std::make_unique<THeadlessView>();
  int progress = 0, generic = 0;
  view->SetOnProgress([&](TObject*, int) { ++progress; });
  const TIEViewHandle handle = view->ViewHandle();
  EXPECT_TRUE(handle.Alive());
  std::thread worker([handle, &generic] {
    IEPostViewMessage(handle, IEM_PROGRESS, 50);
    IEPostToView(handle, [&generic](TIEAbstractView&) { ++generic; });
  });
  worker.join();
  view.reset();
  EXPECT_FALSE(handle.Alive());
  EXPECT_EQ(handle.Get(), nullptr);
  RunPostedCalls();
  EXPECT_EQ(progress, 0);
  EXPECT_EQ(generic, 0);
  // An empty handle is never alive either.
  IEPostToView(TIEViewHandle(), [&generic](TIEAbstractView&) { ++generic; });
  RunPostedCalls();
  EXPECT_EQ(generic, 0);
}

TEST(ThumbnailViewServices, ListenersLearnInsertAndDelete) {
  std::vector<std::string> seen;
  THeadlessMView view;
  view.RegisterBitmapChangeEvent([&](TObject*, bool destroying) {
    if (!destroying)
      seen.push_back(std::to_string(view.GetChangeKind()) + "@" + std::to_string(view.GetChangeIndex()));
  });
  view.InsertImage(0);
  view.InsertImage(7);  // past the end: appended
  view.InsertImage(0);
  view.DeleteImage(1);
  view.DeleteImage(5);  // out of range: nothing
  EXPECT_EQ(seen, (std::vector<std::string>{"1@0", "1@1", "1@0", "2@1"}));
  EXPECT_EQ(view.GetChangeKind(), iecNone);  // reset after the call round
  EXPECT_EQ(view.ImageCount(), 2);
  EXPECT_EQ(view.SelectedImage(), -1);
  EXPECT_EQ(view.GetViewIEBitmap(), nullptr);
  view.SetSelectedImage(1);
  EXPECT_EQ(view.GetViewIEBitmap(), view.GetIEBitmap(1));
  EXPECT_EQ(view.GetMultiSelectedImage(0), 1);
  EXPECT_EQ(view.GetMultiSelectedImage(1), -1);
}

// Workers that finish thumbnails store them under the view's lock and post the
// repaint; the view repaints on the GUI thread only.
TEST(ThumbnailViewServices, WorkersStoreUnderTheLockAndPostTheRepaint) {
  THeadlessMView view;
  for (int i = 0; i < 8; ++i) view.InsertImage(i);
  const TIEViewHandle handle = view.ViewHandle();
  std::vector<std::thread> workers;
  for (int i = 0; i < 8; ++i)
    workers.emplace_back([&view, handle, i] {
      TIEBitmap thumb;
      thumb.Allocate(4 + i, 3, ie24RGB);
      {
        std::lock_guard<TCriticalSection> g(view.ImageListLock());
        view.GetIEBitmap(i)->Assign(&thumb);
      }
      IEPostToView(handle, [](TIEAbstractView& v) { v.Update(); });
      IEPostViewMessage(handle, IEM_PROGRESS, 50);  // not a thumbnail view's message: ignored
    });
  for (auto& w : workers) w.join();
  EXPECT_EQ(view.UpdateCount, 0);
  RunPostedCalls();
  EXPECT_EQ(view.UpdateCount, 8);
  for (int i = 0; i < 8; ++i) EXPECT_EQ(view.GetIEBitmap(i)->Width(), 4 + i);
}

TEST(ViewFactory, WindowlessViewsComeFromTheRegisteredFactory) {
  bool askedForObjects = false;
  TIEWindowlessViewFactory previous = IESetWindowlessViewFactory([&](bool withObjects) -> std::unique_ptr<TIEAbstractEditView> {
    askedForObjects = withObjects;
    return std::make_unique<THeadlessView>();
  });
  auto v = IECreateWindowlessView(true);
  ASSERT_NE(v, nullptr);
  EXPECT_TRUE(askedForObjects);
  EXPECT_EQ(dynamic_cast<TIEAbstractVectView*>(v.get()), nullptr);  // no vector objects in the headless view
  EXPECT_NE(v->GetViewIEBitmap(), nullptr);
  IESetWindowlessViewFactory(nullptr);
  EXPECT_EQ(IECreateWindowlessView(), nullptr);
  IESetWindowlessViewFactory(std::move(previous));
}
