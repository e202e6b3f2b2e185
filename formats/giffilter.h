// GIF: reader, writer and the frame tool.
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/ieprogress.h"
#include "platform/base/stream.h"

class TIEBitmap;
class TIOParamsVals;
class TIEMask;

// Where the frames of a GIF lie, found by the reader's walk over the file:
// the stream position the file starts at (-1 until a walk has filled it), for
// each frame the position of its first block after the frame before it (its
// extensions, then its image), and the file's comments.
struct TGIFFrameIndex {
  int64_t Start = -1;
  std::vector<int64_t> Frames;
  std::vector<std::string> Comments;
};

// Reads the frame Params.GIF_ImageIndex and counts all frames into FrameCount
// (0 when none can be read). Transparent pixels come back in Mask (left empty
// when the frame has none, or with NoMask). With PreviewOnly the bitmap is not
// touched (and may be null). Index, when given, is filled by a read that
// walks the whole file, and once filled for this stream lets a later read go
// straight to its frame: the same frame, count and comments, without a walk.
void ReadGIFStream(TStream& Stream, TIEBitmap* Bitmap, int& FrameCount, TIOParamsVals& Params,
                   TIOProgressRecord& Progress, bool PreviewOnly, std::unique_ptr<TIEMask>& Mask, bool NoMask,
                   TGIFFrameIndex* Index = nullptr);
// The most pixels one byte of a frame's LZW data can give: a code of 12 bits
// names a string of at most 4096 indices.
constexpr int64_t IEGIFPixelsPerByte = 4096 * 8 / 12 + 1;

// What the frames of a GIF cover and are made of, for their composer: the
// logical screen, the frames' reach (the largest right and bottom edge of any
// frame), the pixels of the largest frame, their count and the bytes of their
// LZW data (the sub-blocks' data, all frames together).
struct TGIFFramesExtent {
  int32_t ScreenWidth = 0, ScreenHeight = 0;
  int64_t ReachWidth = 0, ReachHeight = 0;
  int64_t LargestFrame = 0;
  int32_t Frames = 0;
  int64_t DataBytes = 0;
};
// Walks the file from the stream's position (which it keeps) to its trailer
// or end. False when the header cannot be read.
bool ScanGIFFrames(TStream& Stream, TGIFFramesExtent& Extent);

// Writes a one-frame GIF.
void WriteGIFStream(TStream& Stream, TIEBitmap& Bitmap, TIOParamsVals& Params, TIOProgressRecord& Progress);
// Copies the file without frame FrameIndex (-1 drops nothing), writes the copy
// over the file when Save is set, and returns the number of frames kept.
int GIFDeleteFrame(const std::string& FileName, int FrameIndex, bool Save);
