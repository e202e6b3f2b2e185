// Binary PPM (P6, maxval 255) files for exchanging pixels with the oracle
// tools in tests and benchmarks, independent of our own format readers.
#pragma once
#include <memory>
#include <string>

class TIEBitmap;

// An ie24RGB bitmap of the file's pixels; nullptr when the file is not a
// complete P6 image with maxval 255.
std::unique_ptr<TIEBitmap> ReadPPM(const std::string& file);
// The bitmap's pixels (as RGB, whatever its format) as a P6 file; false on a write error.
bool WritePPM(TIEBitmap& b, const std::string& file);
