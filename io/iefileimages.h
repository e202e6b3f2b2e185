// Every image of one file as the Images Palette takes it, read without a
// view: the multi-image I/O's loaders fill a windowless list (frames, pages,
// or the one image of a single-image file) with each item's record, delay and
// background. Touches no widget, so it may run on any thread (the program
// reads on a worker and hands the images to the palette on the GUI thread).
#pragma once
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/iebitmap.h"
#include "core/ieparams.h"
#include "platform/graphics/color.h"

// One image of the file.
struct TIEFileImage {
  TIEBitmap Image;  // with its alpha plane
  std::unique_ptr<TIOParamsVals> Params = std::make_unique<TIOParamsVals>(nullptr);
  int32_t DelayTime = 0;
  TColor Background = clWhite;
  // The size the reader reported (0: the image's own).
  int32_t OriginalWidth = 0, OriginalHeight = 0;
  // Stored by a frame loader (as a view's SetIEBitmap) rather than read whole
  // as the file's one item (as a view's own read).
  bool Frame = false;
};

// The settings of the palette's reads.
struct TIEFileImagesOptions {
  bool NativePixelFormat = false;
  bool AutoAdjustDPI = false;
  bool FilteredAdjustDPI = false;
  bool EnableAdjustOrientation = false;
  TColor Background = clWhite;  // a new item's background
  // Set from another thread to stop the read between frames (what was read stays).
  const std::atomic<bool>* Cancel = nullptr;
  // Told how far the read is (0 to 100), on the reading thread.
  std::function<void(int percent)> Progress;
  // When set, the images are handed over as they are read, in batches, on
  // the reading thread, instead of being kept for the result (whose Images
  // then stay empty): each image once, in the file's order, with its record
  // complete; `last` with the file's last batch. A batch holds the images
  // that fit in IEFileImagesBatchBytes of pixels (at least one, at most
  // IEFileImagesBatchMost), so what a long file holds at a time is a batch,
  // not the file. The callee may take the images (move them out). Answering
  // false ends the read, as Cancel does.
  std::function<bool(std::vector<std::unique_ptr<TIEFileImage>>& images, bool last)> OnImages;
};

// The size of a batch that TIEFileImagesOptions::OnImages is handed: a
// screen-sized colour frame, which a decoder's kept reply block carries.
constexpr int64_t IEFileImagesBatchBytes = int64_t{8} << 20;
constexpr size_t IEFileImagesBatchMost = 256;

struct TIEFileImages {
  std::vector<std::unique_ptr<TIEFileImage>> Images;
  bool Aborting = false;      // the read did not complete (refusals included)
  std::string Error;          // an exception's message
  std::string BudgetRefusal;  // what the load's budget refused ("" for nothing)
};

// Reads every image of the file by content, as the palette's multi-image I/O
// does. Items whose image could not be read are left out (Aborting then set).
// Blocking; any thread.
TIEFileImages IEReadFileImages(const std::string& path, const TIEFileImagesOptions& options);
