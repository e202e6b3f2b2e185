// Binary PPM (P6, maxval 255) files for exchanging pixels with the oracle
// tools in tests and benchmarks, independent of our own format readers.
#pragma once
#include <cstdint>
#include <memory>
#include <string>

class TIEBitmap;

// An ie24RGB bitmap of the file's pixels; nullptr when the file is not a
// complete P6 image with maxval 255.
std::unique_ptr<TIEBitmap> ReadPPM(const std::string& file);
// The bitmap's pixels (as RGB, whatever its format) as a P6 file; false on a write error.
bool WritePPM(TIEBitmap& b, const std::string& file);

// A photo-like ie24RGB image without a file: smooth gradients with a little
// sensor noise (the same pixels on every call), for benchmarks and tests that
// need realistic content of a given size.
std::unique_ptr<TIEBitmap> SyntheticPhoto(int32_t width, int32_t height);
