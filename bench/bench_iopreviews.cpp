// The save-parameters dialog's preview on its JPEG page: a 4000 x 3000 photo
// encoded at quality 80 into memory and decoded into the result view
// (UpdatePreview of a shown form), against Pillow's save(quality=80) into a
// BytesIO and open().load() of it (the best of three, in a python3 child).
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdio>
#include <memory>
#include <string>

#include "bench/bench_app.h"
#include "bench/bench_peer.h"
#include "bench/bench_photo.h"
#include "core/iebitmap.h"
#include "core/ieparams.h"
#include "dialogs/iopreviews.h"
#include "io/iefileformats.h"
#include "views/vizidadview.h"
#include "tests/common/ppm.h"

namespace {

TIEBitmap& Photo() {
  static std::unique_ptr<TIEBitmap> photo = MemoryPhoto(4000, 3000);
  return *photo;
}

void BM_PreviewsJpeg(benchmark::State& state) {
  if (!BenchStartedWidgetApp()) {
    state.SkipWithError("no widget application");
    return;
  }
  TIOParamsVals params;
  params.FileType = ioJPEG;
  params.JPEG_Quality = 80;
  TIOPreviewsForm form;
  form.Params = &params;
  form.Simplified = false;
  form.SetPreviewImage(&Photo());
  form.SelectPages(iedpFileType);
  form.show();  // the set-up and the first preview
  if (!form.Activated()) state.SkipWithError("the form was not set up");
  for (auto _ : state) form.UpdatePreview();
  // The result must be the decoded photo, not a failed preview's blank.
  auto* result = form.findChild<TVizidAdView*>("VizidAd2");
  if (!result || result->IEBitmap()->Width() != 4000 || result->IEBitmap()->Height() != 3000)
    state.SkipWithError("the preview failed");
  form.hide();
}
BENCHMARK(BM_PreviewsJpeg)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

void BM_PreviewsJpeg_Pillow(benchmark::State& state) {
  const std::string ppm = "/tmp/lumaris_bench_previews_" + std::to_string(getpid()) + ".ppm";
  if (!BenchStartedWidgetApp() || !WritePPM(Photo(), ppm)) {
    state.SkipWithError("cannot write the photo");
    return;
  }
  const std::string cmd =
      "/usr/bin/python3 -c \"import sys,time,io\n"
      "try:\n from PIL import Image\nexcept Exception:\n print(-1); sys.exit(0)\n"
      "im=Image.open(sys.argv[1]); im.load(); best=1e9\n"
      "for _ in range(3):\n t=time.perf_counter(); b=io.BytesIO(); im.save(b,'JPEG',quality=80); b.seek(0); "
      "r=Image.open(b); r.load(); best=min(best,time.perf_counter()-t)\n"
      "print(best)\" " +
      ppm;
  TimePeerCommand(state, cmd);
  std::remove(ppm.c_str());
}
BENCHMARK(BM_PreviewsJpeg_Pillow)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(2);

}  // namespace
