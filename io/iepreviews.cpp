/*
 * Holds one dialog factory for the whole process behind a mutex, and widens a requested page set
 * with the page matching the record's file type.
 */
#include "io/iepreviews.h"

#include <mutex>

#include "core/ieparams.h"
#include "io/iefileformats.h"

namespace {
std::mutex g_lock;
TIEPreviewsFactory g_factory;

uint16_t PageOfFileType(TIEFileFormatId type) {
  switch (type) {
    case ioTIFF: return iedpTIFF;
    case ioGIF: return iedpGIF;
    case ioJPEG: return iedpJPEG;
    case ioPCX: return iedpPCX;
    case ioBMP: return iedpBMP;
    case ioPNG: return iedpPNG;
    case ioTGA: return iedpTGA;
    case ioJP2:
    case ioJ2K: return iedpJ2000;
    default: return iedpNone;
  }
}
}  // namespace

bool TfIOPreviews::SelectPages(uint16_t pages) {
  fPages = pages;
  // With Params null, or a type that has no page, iedpFileType alone stays unchanged and the
  // answer is false.
  if ((pages & iedpFileType) != 0 && Params) fPages |= PageOfFileType(Params->FileType);
  return fPages != iedpFileType;
}

TIEPreviewsFactory IESetPreviewsFactory(TIEPreviewsFactory factory) {
  std::lock_guard<std::mutex> g(g_lock);
  TIEPreviewsFactory old = std::move(g_factory);
  g_factory = std::move(factory);
  return old;
}

std::unique_ptr<TfIOPreviews> IECreatePreviews(TComponent* owner) {
  TIEPreviewsFactory factory;
  {
    std::lock_guard<std::mutex> g(g_lock);
    factory = g_factory;
  }
  // The copy is called after the lock is released, so a factory may itself call
  // IESetPreviewsFactory without deadlock.
  return factory ? factory(owner) : nullptr;
}
