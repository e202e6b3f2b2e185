/*
 * Sets up and tears down the process-wide state of the I/O code, and counts the images held in a
 * file. The setup and teardown work on shared hooks, registries and settings, so they affect every
 * user of them in the process. The TIFF, DCX and ICO counters share one helper that opens the file
 * and passes on exceptions, whereas the GIF counter turns a failure into 0.
 */
#include "io/ieiounit.h"

#include "core/iecmyk.h"
#include "core/iefilebuffer.h"
#include "core/ieparams.h"
#include "core/ieprogress.h"
#include "core/iequantizer.h"
#include "core/iestreams.h"
#include "platform/base/exceptions.h"
#include "formats/bmpfilt.h"
#include "formats/giffilter.h"
#include "formats/giflzw.h"
#include "formats/pcxfilter.h"
#include "formats/tiffilt.h"
#include "formats/tiflzw.h"
#include "io/iefileformats.h"
#include "platform/devices/internet.h"
#include "io/ietwain.h"
#include "platform/devices/mediagraph.h"

std::atomic<int32_t> IEMetafileMaxSize{8000};

// Calling this again puts the settings back to their defaults: a changed IEMetafileMaxSize, for
// example, returns to 8000.
void VizidAdIOInit() {
  IEGIFLZWDecompressProc.store(&GIFLZWDecompress);
  IEGIFLZWCompressProc.store(&GIFLZWCompress);
  IETIFFLZWDecompressProc.store(&TIFFLZWDecompress);
  IETIFFLZWCompressProc.store(&TIFFLZWCompress);
  IESetTempFolder(std::string());
  IEBuildFormatRegistry();
  IEAVIFileExit();  // the AVI library starts on first use
  IEConvertColorFunction.store(&IEDefaultConvertColor);
  UseICCInColorConversion.store(false);
  IECreateFormatPluginList();
  IEParamsICCProfiles.store(&IEParamsICCProfileSet);
  IEQuantizerMethod = -1;
  IEQuantizerQuality = -1;
  UseCMYKProfile.store(true);
  IEMetafileMaxSize.store(8000);
  IEInternetStartup();
}

// The LZW and colour conversion hooks stay set; of the stored pointers only IEParamsICCProfiles is
// cleared here.
void VizidAdIOFree() {
  IEFreeDefaultCMYKProfile();
  IEParamsICCProfiles.store(nullptr);
  IEFreeFormatPluginList();
  IEFreeFormatRegistry();
  if (IEAVIFileStarted()) IEAVIFileExit();
  IEInternetShutdown();
  IESetTempFolder(std::string());
  SetIEDebugLogFileName(std::string());
  IETWainLogClose();
}

// The count is what GIFDeleteFrame returns for index -1. A result of 0 does not tell a missing
// file from one that raised an exception.
int GIFFileImageCount(const std::string& FileName) {
  if (!IEIsRegularFileW(FileName)) return 0;
  try {
    return GIFDeleteFrame(FileName, -1, false);
  } catch (...) {
    return 0;
  }
}

namespace {
// Both streams end with this call, so count must return a plain result and keep no reference to
// its stream.
template <typename Count>
int CountInFile(const std::string& FileName, Count count) {
  // A named pipe would block the open until someone writes to it; a device
  // has no structure to count.
  if (!IEIsRegularFileW(FileName))
    throw EFOpenError("Cannot open file \"" + FileName + "\". Not a regular file");
  TIEWideFileStream file(FileName, fmOpenRead | fmShareDenyWrite);
  TIEBufferedReadStream buffered(file, true, 8192);
  return count(buffered);
}
}  // namespace

int TIFFFileImageCount(const std::string& FileName) {
  return CountInFile(FileName, [](TStream& s) {
    // The reader's own walk of the page chain, counting only.
    std::atomic<bool> aborting{false};
    // The record points at the local flag, which must therefore be declared before it and outlive
    // the load.
    TIOProgressRecord progress(nullptr, nullptr, &aborting);
    int pages = 0;
    LoadTiffStream(nullptr, s, pages, nullptr, progress, true, nullptr, true, false, false);
    return pages;
  });
}
int DCXFileImageCount(const std::string& FileName) {
  return CountInFile(FileName, [](TStream& s) { return GetDcxPageCount(s); });
}
int ICOFileImageCount(const std::string& FileName) {
  return CountInFile(FileName, [](TStream& s) { return ICOImageCount(s); });
}
