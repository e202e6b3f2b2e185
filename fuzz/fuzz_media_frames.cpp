// AVI and media-file frames from outside bytes: the bytes become a file that
// is opened as an AVI file and as a media file, and a few frames (the first,
// the last, one backwards) are read. Nothing may raise or crash; a frame read
// either fails with Aborting or gives an image of the stream's size.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "core/iebitmap.h"
#include "core/iefilebuffer.h"
#include "core/iestreams.h"
#include "core/zodizevi.h"
#include "io/vizidadio.h"
#include "startup/iestartup.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  IEInitialize();
  return 0;
}

namespace {
void CheckFrame(TVizidAdIO& io) {
  if (io.Aborting()) return;
  TIEBitmap* b = io.IEBitmap();
  if (b->IsEmpty() || b->Width() != io.Params().Width || b->Height() != io.Params().Height) std::abort();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string path = IEGetTempFileName(".avi");
  if (path.empty()) return 0;
  {
    TIEWideFileStream file(path, fmCreate);
    if (size) file.Write(data, static_cast<int64_t>(size));
  }
  try {
    TVizidAdIO io;
    const int32_t frames = io.OpenAVIFile(path);
    // A file that does not open answers 0 with Aborting; one that opens
    // answers its header's length (which may be 0).
    if (frames < 0 || (io.Aborting() && frames != 0)) std::abort();
    // Each frame read is a load with its own budget (the component joins it
    // when it opens its own); a load it refuses has failed.
    for (int32_t k : {0, frames - 1, frames / 2, 1}) {
      TIELoadScope load(static_cast<int64_t>(size), IELoadExpansionOf(ioAVI));
      io.LoadFromAVI(k);
      if (!load.Refused()) CheckFrame(io);
    }
    io.CloseAVIFile();
    const int32_t media = io.OpenMediaFile(path);
    if (media < 0) std::abort();
    for (int32_t k : {0, media - 1, 0}) {
      TIELoadScope load(static_cast<int64_t>(size), IELoadExpansionOf(ioAVI));
      io.LoadFromMediaFile(k);
      if (!load.Refused() && !io.Aborting() && io.IEBitmap()->IsEmpty()) std::abort();
    }
    io.CloseMediaFile();
  } catch (...) {
    std::abort();
  }
  std::remove(path.c_str());
  return 0;
}
