// The thumbnail view's GUI thread while a palette of 100,000 file-only items
// (one 3000 x 2000 JPEG under every name, the first item current) reads its
// first thumbnails in the background: the longest slice the GUI thread spends
// without coming back to its event loop, from the first thumbnail read until
// every visible cell shows its thumbnail (the event loop runs throughout; the
// longest slice of showing the view and its first paint is a counter). The
// figure each iteration reports is that longest slice (manual time); the wall
// time to the last visible thumbnail is a counter. The peer: a QListView in
// icon mode over 100,000 items whose visible icons are read by five threads
// with QImageReader (scaled decoding) and set on the GUI thread, measured the
// same way.
#include <benchmark/benchmark.h>

#include <QAbstractEventDispatcher>
#include <QApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QImageReader>
#include <QListView>
#include <QPixmap>
#include <QStandardItemModel>
#include <QTimer>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_app.h"
#include "bench/bench_listpeer.h"
#include "bench/bench_photo.h"
#include "core/iebitmap.h"
#include "io/vizidadio.h"
#include "views/iemview.h"

namespace {

constexpr int kItems = 100000;

struct GuiJpeg {
  std::string path;
  GuiJpeg() {
    path = "/tmp/lumaris_bench_mview_gui_" + std::to_string(getpid()) + ".jpg";
    auto photo = MemoryPhoto(3000, 2000);
    auto io = TVizidAdIO::CreateFromIEBitmap(photo.get());
    io->SaveToFile(path);
    if (io->Aborting()) path.clear();
  }
  ~GuiJpeg() {
    if (!path.empty()) std::remove(path.c_str());
  }
};
const std::string& Jpeg() {
  static GuiJpeg file;
  return file.path;
}

// The GUI thread's slices: the time from the start of one event's delivery
// (or from waking up) to the start of the next (or to going to sleep). The
// longest is what a user feels as a frozen window.
class SliceMonitor : public QObject {
public:
  SliceMonitor() {
    clock_.start();
    QAbstractEventDispatcher* d = QAbstractEventDispatcher::instance();
    connect(d, &QAbstractEventDispatcher::awake, this, [this] { mark_ = clock_.nsecsElapsed(); });
    connect(d, &QAbstractEventDispatcher::aboutToBlock, this, [this] {
      Cut();
      mark_ = -1;
    });
    qApp->installEventFilter(this);
    mark_ = clock_.nsecsElapsed();
  }
  ~SliceMonitor() override { qApp->removeEventFilter(this); }
  double LongestSeconds() {
    Cut();
    return longest_ * 1e-9;
  }

protected:
  bool eventFilter(QObject*, QEvent*) override {
    Cut();
    return false;
  }

private:
  void Cut() {
    const qint64 now = clock_.nsecsElapsed();
    if (mark_ >= 0) longest_ = std::max(longest_, now - mark_);
    mark_ = now;
  }
  QElapsedTimer clock_;
  qint64 mark_ = -1;
  qint64 longest_ = 0;
};

// Runs the event loop until done() holds (looked at after every event batch
// through a zero timer's successors) or a minute passed; false on the bound.
template <class F>
bool RunLoopUntil(F done) {
  QEventLoop loop;
  QTimer poll;
  poll.setInterval(1);
  QObject::connect(&poll, &QTimer::timeout, &loop, [&] {
    if (done()) loop.quit();
  });
  bool late = false;
  QTimer::singleShot(60000, &loop, [&] {
    late = true;
    loop.quit();
  });
  poll.start();
  loop.exec();
  return !late;
}

void BM_MViewFirstThumbnails100k(benchmark::State& state) {
  if (!BenchStartedWidgetApp() || Jpeg().empty()) {
    state.SkipWithError("no widget application or no JPEG file");
    return;
  }
  double wall = 0, shown = 0;
  for (auto _ : state) {
    TVizidAdMView view;
    view.SetBorderStyle(bsNone);
    view.SetStoreType(ietThumb);
    view.SetThumbWidth(151);
    view.SetThumbHeight(151);
    view.SetGridWidth(-1);
    view.ThreadPoolSize = 5;
    view.resize(1024, 768);
    view.LockPaint();
    for (int i = 0; i < kItems; ++i) {
      view.InsertImage(i);
      view.SetImageFileName(i, Jpeg());
    }
    view.UnlockPaint();
    view.SetSelectedImage(0);
    bool all = false;
    view.OnAllDisplayed = [&](TObject*) { all = true; };
    QElapsedTimer total;
    total.start();
    double longest;
    {
      // Showing the view and its first paint (the layout of every item), up
      // to the first thumbnail read: reported beside, not timed.
      SliceMonitor first;
      view.show();
      view.viewport()->update();
      if (!RunLoopUntil([&] { return view.HasStoredImage(0) || all; })) state.SkipWithError("no thumbnail came");
      shown += first.LongestSeconds();
    }
    {
      SliceMonitor monitor;
      if (!RunLoopUntil([&] { return all; })) state.SkipWithError("the visible thumbnails did not come");
      longest = monitor.LongestSeconds();
    }
    wall += total.nsecsElapsed() * 1e-9;
    state.SetIterationTime(longest);
    view.hide();
  }
  state.counters["wall_ms"] = benchmark::Counter(wall * 1e3 / double(state.iterations()));
  state.counters["show_longest_ms"] = benchmark::Counter(shown * 1e3 / double(state.iterations()));
}
BENCHMARK(BM_MViewFirstThumbnails100k)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3);

void BM_MViewFirstThumbnails100k_QListView(benchmark::State& state) {
  if (!BenchStartedWidgetApp() || Jpeg().empty()) {
    state.SkipWithError("no widget application or no JPEG file");
    return;
  }
  double wall = 0;
  for (auto _ : state) {
    QStandardItemModel model;
    for (int i = 0; i < kItems; ++i) model.appendRow(new QStandardItem(QString()));
    QListView list;
    ShowPalettePeerList(list, model);
    // The visible items, as many as the view's cells that show.
    std::vector<int> visible;
    for (int i = 0; i < kItems; ++i) {
      const QRect r = list.visualRect(model.index(i, 0));
      if (!r.intersects(list.viewport()->rect())) break;
      visible.push_back(i);
    }
    std::atomic<int> next{0};
    int shown = 0;
    QElapsedTimer total;
    total.start();
    double longest;
    {
      SliceMonitor monitor;
      std::vector<std::thread> readers;
      for (int t = 0; t < 5; ++t)
        readers.emplace_back([&] {
          for (int k = next++; k < int(visible.size()); k = next++) {
            QImageReader reader(QString::fromStdString(Jpeg()));
            reader.setScaledSize(QSize(151, 101));
            QImage image = reader.read();
            const int item = visible[size_t(k)];
            QMetaObject::invokeMethod(
                qApp,
                [&model, &shown, item, image] {
                  model.item(item)->setIcon(QIcon(QPixmap::fromImage(image)));
                  ++shown;
                },
                Qt::QueuedConnection);
          }
        });
      if (!RunLoopUntil([&] { return shown == int(visible.size()); }))
        state.SkipWithError("the visible icons did not come");
      for (std::thread& r : readers) r.join();
      QApplication::processEvents();
      longest = monitor.LongestSeconds();
    }
    wall += total.nsecsElapsed() * 1e-9;
    state.SetIterationTime(longest);
    list.hide();
  }
  state.counters["wall_ms"] = benchmark::Counter(wall * 1e3 / double(state.iterations()));
}
BENCHMARK(BM_MViewFirstThumbnails100k_QListView)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3);

}  // namespace
