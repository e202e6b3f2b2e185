// Windows bitmaps, icons and cursors; portable pixmaps and wireless bitmaps;
// metafile recognition and headerless raw pixels.
#pragma once
#include <cstdint>
#include <memory>
#include <vector>

#include "core/iefiletypes.h"
#include "core/ieprogress.h"
#include "platform/base/stream.h"

class TIEBitmap;
class TIOParamsVals;
class TIEMask;

// ---- BMP ----
// Reads one bitmap at the stream's position. BlockSize is the number of bytes
// it occupies, 0 when unknown. NoFileHeader: the stream starts with the info
// header. A 32-bit file's alpha comes back in AlphaMask unless IgnoreAlpha.
void ReadBMPStream(TStream& Stream, TIEBitmap* Bitmap, int64_t BlockSize, TIOParamsVals& Params,
                   TIOProgressRecord& Progress, bool PreviewOnly, bool NoFileHeader,
                   std::unique_ptr<TIEMask>& AlphaMask, bool IgnoreAlpha);
void WriteBMPStream(TStream& Stream, TIEBitmap& Bitmap, TIOParamsVals& Params, TIOProgressRecord& Progress,
                    bool WriteAlpha);

// ---- ICO and CUR ----
// Read the image Params.ICO_ImageIndex (CUR_ImageIndex); its transparency comes
// back in AlphaMask. Callers set IgnoreAlpha only together with PreviewOnly.
void ReadICOStream(TStream& Stream, TIEBitmap* Bitmap, TIOParamsVals& Params, bool IgnoreAlpha,
                   std::unique_ptr<TIEMask>& AlphaMask, TIOProgressRecord& Progress, bool PreviewOnly);
void ReadCURStream(TStream& Stream, TIEBitmap* Bitmap, TIOParamsVals& Params, bool IgnoreAlpha,
                   std::unique_ptr<TIEMask>& AlphaMask, TIOProgressRecord& Progress, bool PreviewOnly);
// Number of images in the icon directory; position restored.
int ICOImageCount(TStream& Stream);
// Writes one icon per entry of Sizes with the bit count of the same index.
void WriteICOStream(TStream& Stream, TIEBitmap& Bitmap, TIOParamsVals& Params, TIOProgressRecord& Progress,
                    const std::vector<TIOICOSize>& Sizes, const std::vector<int32_t>& BitCounts);
bool IsICOStream(TStream& Stream);
bool IsCURStream(TStream& Stream);

// ---- PBM/PGM/PPM and WBMP ----
void ReadPXMStream(TStream& Stream, TIEBitmap* Bitmap, TIOParamsVals& Params, bool PreviewOnly,
                   TIOProgressRecord& Progress);
void WritePXMStream(TStream& Stream, TIEBitmap& Bitmap, TIOParamsVals& Params, TIOProgressRecord& Progress);
bool IsPXMStream(TStream& Stream);
void ReadWBMPStream(TStream& Stream, TIEBitmap* Bitmap, TIOParamsVals& Params, bool PreviewOnly,
                    TIOProgressRecord& Progress);
void WriteWBMPStream(TStream& Stream, TIEBitmap& Bitmap, TIOProgressRecord& Progress);

// ---- Metafiles and headerless raw pixels ----
bool IsWMFStream(TStream& Stream);
bool IsEMFStream(TStream& Stream);
// Fills the already allocated Bitmap from pixel data laid out by the record's
// headerless-raw fields.
void ReadRawPixelsStream(TStream& Stream, TIEBitmap* Bitmap, TIOParamsVals& Params, TIOProgressRecord& Progress);
