// The multi-image component's video loaders over outside bytes: the first
// byte chooses the AVI loader or the media-file loader and whether an item is
// selected; the rest becomes the file, loaded into a headless view holding
// two items. Whatever the file claims (frame counts, durations, rates), every
// new item is a real frame: the view gains no more items than the file has
// bytes, ends unlocked with one record per item and no empty item, and keeps
// the two old ones.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "core/iebitmap.h"
#include "core/iefilebuffer.h"
#include "core/iestreams.h"
#include "core/zodizevi.h"
#include "fuzz/mio_view.h"
#include "io/iemio.h"
#include "startup/iestartup.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  IEInitialize();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const bool avi = (data[0] & 1) == 0;
  const std::string path = IEGetTempFileName(avi ? ".avi" : ".mkv");
  if (path.empty()) return 0;
  {
    TIEWideFileStream file(path, fmCreate);
    if (size > 1) file.Write(data + 1, static_cast<int64_t>(size - 1));
  }
  THeadlessMView view;
  TVizidAdMIO mio;
  mio.SetAttachedMView(&view);
  PutTwoOldItems(view, (data[0] & 2) != 0);
  {
    // The load's budget (the component joins it when it opens its own).
    TIELoadScope load(static_cast<int64_t>(size), IELoadExpansionOf(ioAVI));
    try {
      if (avi)
        mio.LoadFromFileAVI(path);
      else
        mio.LoadFromMediaFile(path);
    } catch (...) {
      std::abort();
    }
  }
  std::remove(path.c_str());
  CheckViewAfterLoad(view, mio);
  if (static_cast<size_t>(view.ImageCount() - 2) > size) std::abort();
  return 0;
}
