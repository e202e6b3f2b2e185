// The thumbnail view:
//   - storing a 6000 x 4000 ie24RGB photo into a 151 x 151 ietThumb view
//     (thumbnail made with rfFastLinear and written into the image list),
//     against Pillow's resize(..., Image.BOX) of the same photo to the same
//     151 x 100 (processor time of the resize only, in a python3 child): ours
//     gives the process's processor time as its time too (it resamples on
//     several threads, Pillow on one), its real time as the counter wall_ms;
//   - reading the photo as a JPEG file into such a view (ObtainImage: the
//     reader scales while decoding, then the thumbnail is stored), against
//     Pillow's open + draft() + thumbnail() of the same file;
//   - painting the last screen of a 100,000-item view (1024 x 768, as many
//     columns as fit, 151 x 151 cells whose thumbnails are cached) into a
//     bitmap, against a QListView in icon mode with uniform 151 x 151 items
//     over the same viewport, rendered into an image;
//   - a Shift-click from item 0 to item 99,999 of a multi-selection view
//     (SelectAtPos: the run of items selected one by one, in order), against
//     filling a std::vector and a std::unordered_set with the same indexes.
#include <benchmark/benchmark.h>

#include <QApplication>
#include <QListView>
#include <QPainter>
#include <QScrollBar>
#include <QStandardItemModel>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <unordered_set>
#include <vector>

#include "bench/bench_app.h"
#include "bench/bench_listpeer.h"
#include "bench/bench_peer.h"
#include "bench/bench_photo.h"
#include "core/iebitmap.h"
#include "io/vizidadio.h"
#include "tests/common/ppm.h"
#include "views/iemview.h"

namespace {

TIEBitmap& BigPhoto() {
  static std::unique_ptr<TIEBitmap> photo = MemoryPhoto(6000, 4000);
  return *photo;
}

void BM_MViewStoreThumb(benchmark::State& state) {
  if (!BenchStartedWidgetApp()) {
    state.SkipWithError("no widget application");
    return;
  }
  TVizidAdMView view;
  view.SetStoreType(ietThumb);
  view.SetThumbWidth(151);
  view.SetThumbHeight(151);
  view.AppendImage();
  TIEBitmap& photo = BigPhoto();
  auto cpuNow = [] {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
  };
  double wall = 0;
  for (auto _ : state) {
    const double cpu0 = cpuNow();
    const auto wall0 = std::chrono::steady_clock::now();
    view.SetIEBitmap(0, &photo);
    benchmark::ClobberMemory();
    wall += std::chrono::duration<double>(std::chrono::steady_clock::now() - wall0).count();
    state.SetIterationTime(cpuNow() - cpu0);
  }
  state.counters["wall_ms"] = benchmark::Counter(wall * 1000 / static_cast<double>(state.iterations()));
  if (view.GetImageWidth(0) != 151) state.SkipWithError("no thumbnail stored");
}
BENCHMARK(BM_MViewStoreThumb)->Unit(benchmark::kMillisecond)->UseManualTime()->MinTime(1.0);

void BM_MViewStoreThumb_PillowBox(benchmark::State& state) {
  const std::string ppm = "/tmp/lumaris_bench_mview_" + std::to_string(getpid()) + ".ppm";
  if (!WritePPM(BigPhoto(), ppm)) {
    state.SkipWithError("cannot write the photo");
    return;
  }
  const std::string cmd =
      "/usr/bin/python3 -c \"import sys,time\n"
      "try:\n from PIL import Image\nexcept Exception:\n print(-1); sys.exit(0)\n"
      "im=Image.open(sys.argv[1]); im.load(); best=1e9\n"
      "for _ in range(3):\n t=time.process_time(); r=im.resize((151,100), Image.BOX); "
      "best=min(best,time.process_time()-t)\n"
      "print(best)\" " +
      ppm;
  TimePeerCommand(state, cmd);
  std::remove(ppm.c_str());
}
BENCHMARK(BM_MViewStoreThumb_PillowBox)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(2);

// The photo as a JPEG file, removed at exit.
struct PhotoJpeg {
  std::string path;
  PhotoJpeg() {
    path = "/tmp/lumaris_bench_mview_" + std::to_string(getpid()) + ".jpg";
    auto io = TVizidAdIO::CreateFromIEBitmap(&BigPhoto());
    io->SaveToFile(path);
    if (io->Aborting()) path.clear();
  }
  ~PhotoJpeg() {
    if (!path.empty()) std::remove(path.c_str());
  }
};
const std::string& JpegPath() {
  static PhotoJpeg file;
  return file.path;
}

void BM_MViewObtainJpeg(benchmark::State& state) {
  if (!BenchStartedWidgetApp() || JpegPath().empty()) {  // the registry first, then the file
    state.SkipWithError("no widget application or no JPEG file");
    return;
  }
  TVizidAdMView view;
  view.SetStoreType(ietThumb);
  view.SetThumbWidth(151);
  view.SetThumbHeight(151);
  view.InsertImage(0);
  view.SetImageFileName(0, JpegPath());
  for (auto _ : state) {
    if (!view.ObtainImage(0)) {
      state.SkipWithError("the JPEG was not read");
      break;
    }
  }
}
BENCHMARK(BM_MViewObtainJpeg)->Unit(benchmark::kMillisecond)->UseRealTime()->MeasureProcessCPUTime()->MinTime(1.0);

void BM_MViewObtainJpeg_PillowDraft(benchmark::State& state) {
  if (!BenchStartedWidgetApp() || JpegPath().empty()) {
    state.SkipWithError("no JPEG file");
    return;
  }
  const std::string cmd =
      "/usr/bin/python3 -c \"import sys,time\n"
      "try:\n from PIL import Image\nexcept Exception:\n print(-1); sys.exit(0)\n"
      "best=1e9\n"
      "for _ in range(3):\n t=time.process_time(); im=Image.open(sys.argv[1]); im.draft('RGB',(151,151)); "
      "im.thumbnail((151,151)); best=min(best,time.process_time()-t)\n"
      "print(best)\" " +
      JpegPath();
  TimePeerCommand(state, cmd);
}
BENCHMARK(BM_MViewObtainJpeg_PillowDraft)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(2);

constexpr int kPaintItems = 100000;

void BM_MViewPaintLastScreen(benchmark::State& state) {
  if (!BenchStartedWidgetApp()) {
    state.SkipWithError("no widget application");
    return;
  }
  TVizidAdMView view;
  view.SetBorderStyle(bsNone);
  view.resize(1024, 768);
  view.SetThumbWidth(151);
  view.SetThumbHeight(151);
  view.SetGridWidth(-1);
  view.LockPaint();
  for (int i = 0; i < kPaintItems; ++i) view.InsertImage(i);
  view.UnlockPaint();
  view.SetViewY(view.GetMaxViewXY().y());
  TIEBitmap thumb(151, 100, ie24RGB);
  thumb.Fill(0x3080C0);
  for (int32_t i = 0; i < kPaintItems; ++i)
    if (view.IsImageVisible(i)) view.SetIEBitmap(i, &thumb);
  TBitmap dest;
  dest.SetPixelFormat(pf32bit);
  dest.SetSize(view.viewport()->width(), view.viewport()->height());
  view.PaintThumbnails(dest);  // resizes once and fills the cache
  for (auto _ : state) {
    view.PaintThumbnails(dest);
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_MViewPaintLastScreen)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(1.0);

void BM_MViewPaintLastScreen_QListView(benchmark::State& state) {
  if (!BenchStartedWidgetApp()) {
    state.SkipWithError("no widget application");
    return;
  }
  QStandardItemModel model;
  QPixmap pm(151, 100);
  pm.fill(QColor(0xC0, 0x80, 0x30));
  const QIcon icon(pm);
  for (int i = 0; i < kPaintItems; ++i) model.appendRow(new QStandardItem(icon, QString()));
  QListView list;
  ShowPalettePeerList(list, model);
  list.scrollToBottom();
  QApplication::processEvents();
  QImage target(list.viewport()->size(), QImage::Format_RGB32);
  for (auto _ : state) {
    QPainter p(&target);
    list.viewport()->render(&p);
    p.end();
    benchmark::ClobberMemory();
  }
  list.hide();
}
BENCHMARK(BM_MViewPaintLastScreen_QListView)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(1.0);

constexpr int kShiftItems = 100000;

void BM_MViewShiftClick(benchmark::State& state) {
  if (!BenchStartedWidgetApp()) {
    state.SkipWithError("no widget application");
    return;
  }
  TVizidAdMView view;
  view.SetBorderStyle(bsNone);
  view.resize(1024, 768);
  view.SetGridWidth(-1);
  view.SetEnableMultiSelect(true);
  view.LockPaint();
  for (int i = 0; i < kShiftItems; ++i) view.InsertImage(i);
  view.UnlockPaint();
  // The last item into view, and a client point on it.
  view.MoveSelection(5);
  QPoint at(-1, -1);
  for (int y = 0; y < 768 && at.x() < 0; y += 8)
    for (int x = 0; x < 1024; x += 8)
      if (view.ImageAtPos(x, y) == kShiftItems - 1) {
        at = QPoint(x, y);
        break;
      }
  if (at.x() < 0) {
    state.SkipWithError("the last item is not shown");
    return;
  }
  for (auto _ : state) {
    state.PauseTiming();
    view.DeselectAll();
    view.SelectItem(0);
    state.ResumeTiming();
    view.SelectAtPos(at.x(), at.y(), Qt::ShiftModifier);
    benchmark::DoNotOptimize(view.SelectedCount());
  }
  if (view.SelectedCount() != kShiftItems) state.SkipWithError("the run was not selected whole");
}
BENCHMARK(BM_MViewShiftClick)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_MViewShiftClick_VectorAndSet(benchmark::State& state) {
  std::vector<int32_t> list;
  std::unordered_set<int32_t> set;
  for (auto _ : state) {
    state.PauseTiming();
    list = {};
    set = {};
    state.ResumeTiming();
    for (int32_t i = 0; i < kShiftItems; ++i) {
      list.push_back(i);
      set.insert(i);
    }
    benchmark::DoNotOptimize(list.data());
    benchmark::DoNotOptimize(set.size());
  }
}
BENCHMARK(BM_MViewShiftClick_VectorAndSet)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
