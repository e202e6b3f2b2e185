// The format registry: every image file format the family knows, by file type
// number, with its name, extensions, options page and routines; the LZW codec
// procedure variables; and the list of format plug-ins.
#pragma once
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/iefiletypes.h"
#include "core/ieprogress.h"
#include "platform/base/stream.h"
#include "platform/base/threads.h"

class TIEBitmap;
class TIOParamsVals;

// Pages of the format-parameters dialog (a 16-bit set). iedpAll and
// iedpFileType are requests of the dialog's callers, never an entry's page.
enum TIEDialogPage : uint16_t {
  iedpNone = 0,
  iedpAll = 1,
  iedpFileType = 2,
  iedpJPEG = 4,
  iedpTIFF = 8,
  iedpGIF = 16,
  iedpBMP = 32,
  iedpPCX = 64,
  iedpPNG = 128,
  iedpTGA = 256,
  iedpJ2000 = 512,
};

// The contract of every format routine (formats/*.h): a stream is read or
// written from its current position; a reader or writer that meets bad,
// truncated or unwritable data sets the caller's abort flag through the
// progress record and returns without raising; a reader given the
// parameters-only flag fills the parameter record only and accepts a null
// bitmap; a failed read leaves the caller's bitmap as it was; a recogniser
// answers a boolean and leaves the stream position where it found it.
//
// Routines of an entry. Preview asks the reader for the parameters only (the
// bitmap may then be null).
using TIEReadRoutine = void (*)(TStream& Stream, TIEBitmap* Bitmap, TIOParamsVals& Params,
                                TIOProgressRecord& Progress, bool Preview);
using TIEWriteRoutine = void (*)(TStream& Stream, TIEBitmap& Bitmap, TIOParamsVals& Params,
                                 TIOProgressRecord& Progress);
// Must leave the stream position where it found it.
using TIETryRoutine = bool (*)(TStream& Stream, TIEFileFormatId FileType);

// One registry entry. A null read or write routine means the format cannot be
// read or written. The two are atomic because UpdateGIFFormatSupport may
// switch GIF's while other threads look formats up.
class TIEFileFormatInfo {
public:
  TIEFileFormatId FileType = ioUnknown;
  std::string FullName;
  std::string Extension;  // upper case, no dots, separated by ';' ("TIF;TIFF"); may be empty
  bool InternalFormat = false;  // built-in entries; run-time entries are false
  uint16_t DialogPage = iedpNone;
  std::atomic<TIEReadRoutine> ReadFunction{nullptr};
  std::atomic<TIEWriteRoutine> WriteFunction{nullptr};
  TIETryRoutine TryFunction = nullptr;

  TIEFileFormatInfo() = default;
  TIEFileFormatInfo(TIEFileFormatId fileType, std::string fullName, std::string extension, bool internalFormat,
                    uint16_t dialogPage, TIEReadRoutine read, TIEWriteRoutine write, TIETryRoutine tryFn)
      : FileType(fileType), FullName(std::move(fullName)), Extension(std::move(extension)),
        InternalFormat(internalFormat), DialogPage(dialogPage), ReadFunction(read), WriteFunction(write),
        TryFunction(tryFn) {}
  TIEFileFormatInfo(const TIEFileFormatInfo&) = delete;
  TIEFileFormatInfo& operator=(const TIEFileFormatInfo&) = delete;
};

// The placeholders that built-in entries carry: the built-in formats are read
// and written by the I/O component's per-format methods, so these only mark an
// entry as readable or writable. Read and write do nothing; try answers false.
void IEPlaceholderRead(TStream& Stream, TIEBitmap* Bitmap, TIOParamsVals& Params, TIOProgressRecord& Progress,
                       bool Preview);
void IEPlaceholderWrite(TStream& Stream, TIEBitmap& Bitmap, TIOParamsVals& Params, TIOProgressRecord& Progress);
bool IEPlaceholderTry(TStream& Stream, TIEFileFormatId FileType);

// Registry life: built at the I/O unit's start-up (after the LZW variables are
// set), freed at its shut-down after the plug-ins are unloaded. Building an
// already built registry does nothing. Adding or removing entries while other
// threads load images is not supported; look-ups and UpdateGIFFormatSupport are
// safe from any thread once it is built.
void IEBuildFormatRegistry();
void IEFreeFormatRegistry();

// Entries in registration order (0 and null without a registry).
int IEFileFormatCount();
TIEFileFormatInfo* IEFileFormatGet(int Index);

// The first entry of the type, or null.
TIEFileFormatInfo* FindFileFormatInfo(TIEFileFormatId FileType);
// The first entry whose extension list holds Ext, ignoring case and one
// leading '.'; null when none (an empty Ext never matches).
TIEFileFormatInfo* FindFileFormatInfoByExtension(const std::string& Ext);
// The Index-th (from 0) extension of the type's entry as stored; empty when
// there is no entry or the list is shorter.
std::string FileFormatExtension(TIEFileFormatId FileType, int Index);
int FileFormatExtensionCount(TIEFileFormatId FileType);

// Appends an entry; the registry takes it. Without a built registry the entry
// is dropped.
void IEFileFormatAdd(std::unique_ptr<TIEFileFormatInfo> Info);
// Removes and frees the first entry of the type; nothing when there is none.
void IEFileFormatRemove(TIEFileFormatId FileType);

// Gives the GIF entry its read (write) placeholder exactly while the GIF LZW
// decoder (encoder) variable is set, and none otherwise.
void UpdateGIFFormatSupport();

// ---- Format plug-ins ----
// A loaded format library whose entry was registered under FileType.
struct TIEFormatPlugin {
  void* ModuleHandle = nullptr;               // opaque library handle
  void (*ReleaseModule)(void*) = nullptr;     // releases the handle (set by whoever loaded it)
  TIEFileFormatId FileType = ioUnknown;
  std::unique_ptr<TCriticalSection> Lock;     // the plug-in's lock
  uint8_t Flags = 0;                          // bit 0: the lock was never initialised
};

// The plug-in list: created at the I/O unit's start-up, freed at shut-down.
// Nothing in the family adds records; null before creation.
void IECreateFormatPluginList();
void IEFreeFormatPluginList();
std::vector<std::unique_ptr<TIEFormatPlugin>>* IEFormatPlugins();
// For each record in order: remove its registry entry, delete its lock (unless
// flag bit 0), release the library, free the record; then clear the list.
void IEUnloadFormatPlugins();

// The text that describes the file last read: the format's name and first
// extension ("TIFF Bitmap (TIF)") with a suffix for the format's options
// (" LZW"); empty for an unknown type.
std::string FileFormatDescription(const TIOParamsVals& Params);
