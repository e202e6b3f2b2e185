// The thumbnail view:
//   - storing a 6000 x 4000 ie24RGB photo into a 151 x 151 ietThumb view
//     (thumbnail made with rfFastLinear and written into the image list),
//     against Pillow's resize(..., Image.BOX) of the same photo to the same
//     151 x 100 (processor time of the resize only, in a python3 child);
//   - reading the photo as a JPEG file into such a view (ObtainImage: the
//     reader scales while decoding, then the thumbnail is stored), against
//     Pillow's open + draft() + thumbnail() of the same file.
#include <benchmark/benchmark.h>

#include <QApplication>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "bench/bench_peer.h"
#include "core/iebitmap.h"
#include "io/vizidadio.h"
#include "startup/iestartup.h"
#include "tests/common/ppm.h"
#include "views/iemview.h"

namespace {

bool WidgetApp() {
  static std::unique_ptr<QApplication> app;
  if (QCoreApplication::instance()) return qobject_cast<QApplication*>(QCoreApplication::instance()) != nullptr;
  if (!std::getenv("DISPLAY") && !std::getenv("QT_QPA_PLATFORM")) setenv("QT_QPA_PLATFORM", "offscreen", 1);
  static int argc = 1;
  static char name[] = "lumaris_bench";
  static char* argv[] = {name, nullptr};
  app = std::make_unique<QApplication>(argc, argv);
  IEInitialize();  // the format registry and the views' defaults (left up for the program's life)
  return true;
}

TIEBitmap& BigPhoto() {
  static std::unique_ptr<TIEBitmap> photo = [] {
    IEFileThresholdOverride = int64_t{1} << 50;
    auto p = SyntheticPhoto(6000, 4000);
    IEFileThresholdOverride = -1;
    return p;
  }();
  return *photo;
}

void BM_MViewStoreThumb(benchmark::State& state) {
  if (!WidgetApp()) {
    state.SkipWithError("no widget application");
    return;
  }
  TVizidAdMView view;
  view.SetStoreType(ietThumb);
  view.SetThumbWidth(151);
  view.SetThumbHeight(151);
  view.AppendImage();
  TIEBitmap& photo = BigPhoto();
  for (auto _ : state) {
    view.SetIEBitmap(0, &photo);
    benchmark::ClobberMemory();
  }
  if (view.GetImageWidth(0) != 151) state.SkipWithError("no thumbnail stored");
}
BENCHMARK(BM_MViewStoreThumb)->Unit(benchmark::kMillisecond)->UseRealTime()->MeasureProcessCPUTime()->MinTime(1.0);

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
  if (!WidgetApp() || JpegPath().empty()) {  // the registry first, then the file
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
  if (!WidgetApp() || JpegPath().empty()) {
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

}  // namespace
