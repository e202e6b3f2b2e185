// Windows bitmaps, icons and cursors; portable pixmaps and wireless bitmaps;
// metafile recognition and headerless raw pixels.
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/iefiletypes.h"
#include "core/ieprogress.h"
#include "platform/base/stream.h"
#include "platform/graphics/shellicon.h"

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
// Whether the file at the stream's position names an alpha channel itself: a
// BITFIELDS (or alpha BITFIELDS) header with a non-zero alpha mask. The
// position is restored.
bool BMPHeaderNamesAlpha(TStream& Stream);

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

// ---- File icons ----
// The desktop's icon for the named file, folder or missing path as an ie24RGB
// image with the icon's transparency in its alpha plane (none when opaque).
// Any thread (platform/graphics/shellicon.h).
void FileIconToBitmap(const std::string& FileName, TIEBitmap* Bitmap);
// The icon through a one-image 32-bit icon file in memory and the icon
// reader; a null or empty icon gives the drawn blank page.
void IconToBitmap(const TIEIconHandle& Icon, TIEBitmap* Bitmap);
// Writes the icon as a one-image 32-bit icon file (directory, info header,
// colour rows, AND rows); false when nothing (or not all) was written.
bool SaveIconToStream(TStream& Stream, const TIEIconHandle& Icon);

// ---- PBM/PGM/PPM and WBMP ----
void ReadPXMStream(TStream& Stream, TIEBitmap* Bitmap, TIOParamsVals& Params, bool PreviewOnly,
                   TIOProgressRecord& Progress);
void WritePXMStream(TStream& Stream, TIEBitmap& Bitmap, TIOParamsVals& Params, TIOProgressRecord& Progress);
// The kind a portable map is written as. By the image: a bitmap (P4) for a
// 1-bit image or one of black and white whose record holds one 1-bit sample,
// a graymap (P5) for a gray image whose record holds one sample, a pixmap
// (P6) otherwise, so a colour palette image stays in colour. The others are
// what a file name asks for (.pbm, .pgm, .ppm): the image is converted to it.
enum class TIEPXMKind : uint8_t { ByImage, Bitmap, Graymap, Pixmap };
void WritePXMStream(TStream& Stream, TIEBitmap& Bitmap, TIOParamsVals& Params, TIOProgressRecord& Progress,
                    TIEPXMKind Kind);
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
