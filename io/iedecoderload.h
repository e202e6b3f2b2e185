// Loads of outside input in a decoder process (platform/base/decoderprocess.h):
// the program's and the test tool's way to read a file, a clipboard item or
// any bytes a user hands it, so that what no in-process charge reaches costs
// the decoder, under hard limits sized from the load's budget, and never the
// process that holds the user's work.
//
// The decoder finds the input's type by its content (the caller reads no
// byte of it), runs the same load the I/O component runs in process and
// hands back through shared memory the image (pixels, palette, alpha) and
// its whole record as the load left it (io/ieparamsfields.h): nothing of it
// is read again here. Without decoder processes (a library caller, a fuzz
// target) the load runs in process, as TVizidAdIO's does.
//
// A blocking call: make it off the GUI thread.
#pragma once
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/iebitmap.h"
#include "core/iefiletypes.h"
#include "core/ieparams.h"
#include "io/iefileimages.h"
#include "platform/devices/clipboard.h"

class TIEBitmap;
class TIOParamsVals;
class TIEDecoderReply;

// Where the input is: a file by name, or bytes held by the caller.
// A file is opened once, here, before anything else is done with it, and
// without ever waiting on what its name stands for: a name that is not a
// regular file (a named pipe, a socket, a device, a folder), one that cannot
// be opened, and an empty file are refused at once, with why in the
// message. The decoder reads the file through that open descriptor, handed
// to it with the request; it opens no path of the user's.
struct TIEDecoderSource {
  std::string FileName;           // used when Bytes is null
  const void* Bytes = nullptr;
  int64_t Size = 0;
  TIEFileFormatId FileType = ioUnknown;  // ioUnknown: by content
};

// Loads the image `imageIndex` of the source into `bitmap` and its record
// into `params`, with the reading options `fields` ("Field=value", see
// io/ieparamsfields.h) set first. True when it loaded; else false with why,
// in the user's words, in `message` (the bitmap and record as they were).
// `cancel`, when given, ends the load (and its decoder) when set.
bool IELoadInDecoder(const TIEDecoderSource& source, const std::vector<std::string>& fields, int32_t imageIndex,
                     TIEBitmap& bitmap, TIOParamsVals& params, std::string& message,
                     const std::atomic<bool>* cancel = nullptr);
// The same, the image made to fit boxWidth x boxHeight (aspect kept) where it
// was decoded when the reader gave it larger: a thumbnail of a huge frame
// costs the caller the box, never the frame. The record's Width and Height
// are the fitted image's, OriginalWidth and OriginalHeight the file's, and
// ImageCount the number of images (frames, pages) the file holds.
bool IELoadFittedInDecoder(const TIEDecoderSource& source, const std::vector<std::string>& fields,
                           int32_t imageIndex, int32_t boxWidth, int32_t boxHeight, TIEBitmap& bitmap,
                           TIOParamsVals& params, std::string& message, const std::atomic<bool>* cancel = nullptr);

// The record of the image `imageIndex` as the source's header gives it (no
// pixels decoded), read in a decoder process: ParamsFromFile's answer. False
// with why in `message` when no reader knows the content or its header is
// damaged.
bool IEReadParamsInDecoder(const TIEDecoderSource& source, const std::vector<std::string>& fields,
                           int32_t imageIndex, TIOParamsVals& params, std::string& message,
                           const std::atomic<bool>* cancel = nullptr);

// The source's type by its content (ioUnknown when no reader knows it),
// found in a decoder process: FindFileFormat's answer without verifying the
// extension. False with why in `message` when the source could not be
// looked at (a name that is not a regular file, a decoder over its limits).
bool IEFindFileTypeInDecoder(const TIEDecoderSource& source, TIEFileFormatId& type, std::string& message);

// Every image of the file as the palette takes it (IEReadFileImages in
// io/iefileimages.h), read in a decoder process: the same images, records,
// delays and backgrounds; a decoder over its limits, or one that crashed, is
// a file not read (Aborting, no images, why in Error). options.Cancel ends
// the read and its decoder.
TIEFileImages IEReadFileImagesInDecoder(const std::string& path, const TIEFileImagesOptions& options);

// The clipboard's image as IEClipboardConvert gives it (platform/devices/
// clipboard.h), made a bitmap with its transparency as an alpha plane: the
// bytes another program offers are decoded in a decoder process (an image
// the program placed itself needs no decoding). iecrUnreadable, with why in
// `message` when the decoder says, for bytes that could not be read there (a
// decoder over its limits included); iecrTooLarge with the size, when known,
// in width and height.
TIEClipboardRead IEClipboardConvertInDecoder(const TIEClipboardData& data, TIEBitmap& image, int64_t maxPixels,
                                             std::string& message, int64_t* width = nullptr,
                                             int64_t* height = nullptr);

// What a request can make: each image of its reply at most Width x Height
// (0: any) and Pixels pixels (0: as the pixel limit allows). An image
// announced larger is a reply that does not add up, refused before anything
// is allocated for it.
struct TIEDecoderReplyBound {
  int32_t Width = 0, Height = 0;
  int64_t Pixels = 0;
};

// The caller's reading of a decoder's reply block: the number of images it
// holds, -1 for a reply that does not add up (for the fuzz target).
int IEReadDecoderReply(const uint8_t* data, size_t size, const TIEDecoderReplyBound& bound = {});

// The decoder's side: serves one request (TIEDecoderWork). Programs pass it
// to IEStartDecoderProcesses.
bool IEDecoderServe(const uint8_t* request, size_t size, TIEDecoderReply& reply);
