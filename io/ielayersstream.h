// The layers stream: "VIZIDADLAYERS", a little-endian version (written as 6),
// the pixel encoding and the layer count; then one header per layer (bottom
// first) with its settings and the absolute stream position of its pixel
// block; then the blocks. A block is the raw bitmap record ("TIEBITMAPRAW")
// behind a 32-bit size, plain (encoding -2) or through zlib (-1), or a whole
// image file of the format the encoding names. Names are Windows-1252 text in
// the stream.
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

class TIEAbstractEditView;
class TIELayer;
class TStream;

constexpr int32_t IELayersStreamVersion = 6;

// True for -1, -2 and the file types that can be both written and read as a
// layer's pixels (not the layer and object files themselves).
bool IELayersEncodingAllowed(int32_t encoding);

// Writes the layers at the stream's position; an encoding of 1 is written as
// 8 (PNG). False when the encoding is not allowed (nothing written), a block's
// writer failed or a write was short (the stream then holds what was
// written). Never raises; the layers are not changed. With utf8Names the
// names stay UTF-8 (every character kept): a form for undo snapshots in
// memory, read back only with utf8Names too, never for a file.
bool IEWriteLayersStream(TStream& stream, const std::vector<TIELayer*>& layers, int32_t encoding,
                         bool utf8Names = false);

// Reads a layers stream from the stream's position into a new list (owner
// becomes each layer's owner). Layer 0 starts from base's settings when given,
// so that what an older version lacks keeps base's values; later layers start
// from the defaults. Every size, count and position is checked against the
// stream first; false, with layers empty, for any damage. Never raises.
// blockBytes, when given, receives the bytes of each layer's pixel block, and
// encoding the stream's pixel encoding.
bool IEReadLayersStream(TStream& stream, std::vector<std::unique_ptr<TIELayer>>& layers, const TIELayer* base,
                        TIEAbstractEditView* owner, bool utf8Names = false,
                        std::vector<int64_t>* blockBytes = nullptr, int32_t* encodingRead = nullptr);

// Copies the settings the stream carries (not the pixels, rotation, GUID or
// drawn rectangles).
void IECopyStreamedLayerSettings(TIELayer& dest, const TIELayer& source);
