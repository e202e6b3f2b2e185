// Photoshop PSD reader and writer with layers.
#pragma once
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
