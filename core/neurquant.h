// Neural-network palette learner: the NeuQuant self-organising map. A line of
// n neurons in RGB space is pulled toward sampled pixels of a 24-bit image;
// afterwards each neuron is one palette entry, and a green-sorted index answers
// the nearest neuron of any colour. All learning arithmetic is integer.
#pragma once
#include <array>
#include <cstdint>
#include <memory>
#include <vector>

#include "core/ieutils.h"

class TIEBaseBitmap;

// The learner's state for one run (one image).
struct TNeuQuantNet {
  int32_t netsize = 0;     // n, the palette entries asked for
  int32_t maxnetpos = 0;   // n - 1
  int32_t initrad = 0;     // n div 8
  int32_t initradius = 0;  // initrad * 64
  int32_t alphadec = 0;
  TIEBaseBitmap* source = nullptr;  // not owned; ie24RGB rows
  int64_t lengthcount = 0;          // width * height * 3
  int32_t samplefac = 1;
  // Neurons: blue, green, red (scaled by 16 while learning), palette index.
  std::vector<std::array<int32_t, 4>> network;
  std::array<int32_t, 256> netindex{};  // first neuron to try for each green value
  std::vector<int32_t> bias;
  std::vector<int32_t> freq;
  std::vector<int32_t> radpower;  // initrad entries
  int32_t width = 0;
  int32_t height = 0;
};

// The automatic sample factor for an image of `pixels` pixels: 1 below 2000
// pixels, else Round((pixels - 2000) * 13 / 148000 + 2), within 1..30.
int32_t NeuQuantSampleFactor(int64_t pixels);
// The sample factor of a quality setting: -1 automatic, else
// Trunc((100 - quality) / 100 * 29) + 1; always within 1..30.
int32_t NeuQuantQualityToSampleFactor(int32_t quality, int64_t pixels);
// The prime stride of the sampling: 499, 491, 487 or 503, the first that does
// not divide lengthcount.
int32_t NeuQuantStep(int64_t lengthcount);

// The whole run: Init, Learn, Unbias, WritePalette (entries 0..n-1 of palette),
// BuildIndex. n is taken within 1..256; source must be an ie24RGB image.
std::unique_ptr<TNeuQuantNet> NeuQuantQuantize(TIEBaseBitmap* source, TRGB* palette, int32_t quality, int32_t n);
void NeuQuantInit(TNeuQuantNet& net, TIEBaseBitmap* source, int32_t quality, int32_t n);
void NeuQuantLearn(TNeuQuantNet& net);
void NeuQuantUnbias(TNeuQuantNet& net);
void NeuQuantWritePalette(const TNeuQuantNet& net, TRGB* palette);
void NeuQuantBuildIndex(TNeuQuantNet& net);
// Palette index of the neuron nearest to a packed colour (blue bits 0-7,
// green 8-15, red 16-23), by the sum of absolute channel differences.
int32_t NeuQuantIndexOf(const TNeuQuantNet& net, uint32_t color);
// Refines a learned palette toward the image: each pass gives every entry the
// mean of the pixels it answers (NeuQuantIndexOf) and rebuilds the index.
// Pixels are visited with a stride so that at most about maxSamples are read.
// Entries that answer no pixel keep their colour. palette receives the result
// (entries 0..n-1, as NeuQuantWritePalette numbers them).
void NeuQuantRefine(TNeuQuantNet& net, TRGB* palette, int32_t passes, int64_t maxSamples);
// Frees the state (the unique_ptr does the same).
void NeuQuantDestroy(std::unique_ptr<TNeuQuantNet>& net);
