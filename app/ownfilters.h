// The program's own pixel filters behind "Sharpen", "Soften" and "Auto
// Contrast": a 3 x 3 convolution with fixed weights and a bias, and a
// per-channel black-and-white-point stretch. Both work on 24-bit rows (blue,
// green, red); they are apart from the processing component's filters, whose
// results differ.
#pragma once
#include <array>
#include <cstdint>
#include <memory>

class TIEBitmap;

// Nine weights: weight 3 * i + j multiplies the neighbour at column offset
// i - 1 and row offset j - 1 from the centre (the weights run down the columns).
using TConvolveKernel = std::array<double, 9>;

// -1 around, 16 in the centre (sum 8); the command adds a bias of 8.
extern const TConvolveKernel SharpenKernel;
constexpr int32_t SharpenBias = 8;
// 2 around, 0 in the centre (sum 16); the command adds a bias of 16.
extern const TConvolveKernel SoftenKernel;
constexpr int32_t SoftenBias = 16;

// 0 below 0, 255 above 255, else the value.
int32_t MainClampByte(int32_t value);

// The 3 x 3 convolution of source into a new 24-bit bitmap of the same size:
// per channel, (sum of weight x sample) / divisor + bias, clamped to 0..255 and
// truncated toward zero, where the divisor is the sum of the weights (1 when
// that is 0). A neighbour outside the image is the nearest edge pixel. The
// source is not changed (a source in another format is read through a 24-bit
// copy).
std::unique_ptr<TIEBitmap> ConvolveBitmap3x3(TIEBitmap& source, const TConvolveKernel& kernel, int32_t bias);

// Auto contrast in place (the bitmap becomes 24-bit first): per-channel
// histograms of the non-zero samples, normalised to per cent of their fullest
// level (truncated, so a level under 1 % counts as empty); the black point is
// the least of the channels' lowest non-empty levels, the white point the
// greatest of one below their highest; every sample becomes
// floor((sample - black, clamped) x 255 / (white - black)), clamped. When the
// white point is not above the black point the image stays as it is.
// Answers false when it left the image unchanged for that reason or because
// the bitmap could not be made 24-bit.
bool AutoContrastBitmap(TIEBitmap& bitmap);

// The points the stretch would use (for tests and the command's callers).
struct TAutoContrastPoints {
  int32_t Black = 0;
  int32_t White = 0;
};
TAutoContrastPoints AutoContrastPoints(TIEBitmap& bitmap24);
