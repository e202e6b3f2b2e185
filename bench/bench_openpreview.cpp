// The open dialog's preview of a 24-megapixel JPEG (6000 x 4000, 4:2:0,
// quality 90, no EXIF thumbnail, made once per run by ImageMagick's convert
// from a real photo of the test-image folder): the panel's whole selection
// change (detection, the decode at the smallest scale that still covers the
// 233 x 217 view, the frame count and the labels), against Pillow's
// draft('RGB', (233, 217)) and load() of the same file in the same run (a
// python3 child that times its open, draft and load; manual time). Skipped
// when convert, the photo or Pillow is missing.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "bench/bench_app.h"
#include "bench/bench_peer.h"
#include "core/iebitmap.h"
#include "dialogs/ieopensavedlg.h"
#include "startup/iestartup.h"
#include "tests/common/testimages.h"
#include "views/ievect.h"

namespace {

// The photo on disk; empty when it could not be made.
const std::string& PreviewPhoto() {
  static const std::string file = [] {
    const std::string dir = TestImagesDir();
    if (dir.empty()) return std::string();
    const std::string path = BenchInputPath("openpreview", ".jpg");
    const std::string cmd = "/usr/bin/convert '" + dir +
                            "/pillow/flower.jpg' -resize '6000x4000!' -attenuate 0.4 +noise Gaussian "
                            "-strip -quality 90 -sampling-factor 2x2 '" + path + "' 2>/dev/null";
    if (std::system(cmd.c_str()) != 0) return std::string();
    // Removed when the program ends.
    std::atexit([] { std::remove(BenchInputPath("openpreview", ".jpg").c_str()); });
    return path;
  }();
  return file;
}

// The dialog with its selection-change step reachable outside a run (the
// name then comes from FileName).
class TBenchOpenDialog : public TOpenVizidAdDialog {
public:
  using TOpenVizidAdDialog::DoSelectionChange;
};

void BM_OpenPreviewJpeg24Mpx(benchmark::State& state) {
  const std::string& photo = PreviewPhoto();
  if (photo.empty() || !BenchWidgetApp()) {
    state.SkipWithError("could not make the photo (convert or the test images missing)");
    return;
  }
  IEInitialize();  // the format registry and the messages (left up for the program's life)
  TBenchOpenDialog dialog;
  dialog.MsgLanguage = msEnglish;
  dialog.SetFileName(photo);
  // A selection starts the preview's read on a worker; the panel shows it
  // when it arrives.
  auto change = [&dialog] {
    dialog.DoSelectionChange();
    while (dialog.PreviewLoading()) QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 5);
    QCoreApplication::processEvents();
  };
  change();  // the first preview allocates; the peer's interpreter is warm too
  // Decoded at the smallest scale that covers the view (1/8: 750 wide) and
  // fitted to it.
  const int32_t shown = dialog.VizidAdView->IEBitmap()->Width();
  if (shown < 200 || shown > 750) {
    state.SkipWithError(("the preview did not arrive at the view's size: " + std::to_string(shown)).c_str());
    return;
  }
  for (auto _ : state) {
    change();
    benchmark::DoNotOptimize(dialog.VizidAdView->IEBitmap()->GetScanline(0));
  }
}
BENCHMARK(BM_OpenPreviewJpeg24Mpx)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10);

void BM_OpenPreviewJpeg24Mpx_Pillow(benchmark::State& state) {
  const std::string& photo = PreviewPhoto();
  if (photo.empty()) {
    state.SkipWithError("could not make the photo (convert or the test images missing)");
    return;
  }
  TimePillowScript(state, "openpreview",
                   "im=Image.open(sys.argv[1]); im.draft('RGB',(233,217)); im.load()\n"
                   "t=time.perf_counter()\n"
                   "im=Image.open(sys.argv[1]); im.draft('RGB',(233,217)); im.load()\n"
                   "print(time.perf_counter()-t)\n",
                   photo);
}
BENCHMARK(BM_OpenPreviewJpeg24Mpx_Pillow)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(10);

}  // namespace
