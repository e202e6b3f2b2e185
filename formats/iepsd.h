// Photoshop PSD reader and writer with layers.
#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "core/ieprogress.h"
#include "platform/base/stream.h"

class TIEBitmap;
class TIOParamsVals;
class TIELayer;

bool IsPSDStream(TStream& Stream);
// Reads the merged image (Bitmap null: parameters only) and, with LoadLayers,
// appends one new layer per layer of the file to Layers (may be null).
void ReadPSDStream(TStream& Stream, TIEBitmap* Bitmap, TIOParamsVals& Params, TIOProgressRecord& Progress,
                   bool LoadLayers, std::vector<std::unique_ptr<TIELayer>>* Layers);
// Writes the merged image and the layers (the list may be empty).
void WritePSDStream(TStream& Stream, TIOParamsVals& Params, TIOProgressRecord& Progress, TIEBitmap& Bitmap,
                    const std::vector<TIELayer*>& Layers);

// One row in PackBits as PSD stores it: literal runs of up to 128 bytes and
// repeats of 4 to 128 equal bytes, without an end byte.
void PSDPackBitsRow(const uint8_t* Row, size_t Length, std::vector<uint8_t>& Out);
