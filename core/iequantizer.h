// TIEQuantizer: reduces an image to a palette of at most 256 colours and then
// answers, colour by colour, which palette index to use. Writers of indexed
// formats and the conversions to a palette create one per image: construct it
// with the source, an output palette and n; ask RGBIndex for every pixel.
//
// Where the palette comes from:
//   - an ie8p source: its own palette (entries 0..n-1);
//   - a gray source (IsGrayScale): a ramp, entry i = 256 * i / n;
//   - a colour ie24RGB source with at most n distinct colours: those colours
//     in scan order (rows from the top, pixels from the left);
//   - otherwise a learner, chosen by IEQuantizerMethod: the NeuQuant neural
//     network or the box split.
// Colour sources of other formats (ie32RGB, ieRGB48, ieCMYK, ieCIELab) are
// quantized from an ie24RGB copy; the caller's bitmap is never changed.
#pragma once
#include <cstdint>
#include <memory>
#include <vector>

#include "core/ieutils.h"
#include "core/neurquant.h"
#include "core/stdquant.h"

class TIEBitmap;
class TIEBaseBitmap;

// -1 automatic (box split when fewer than 128 colours are asked for, else the
// neural network), 0 always the neural network, 1 always the box split; any
// other value runs the neural network. Read at every quantizer creation.
extern int32_t IEQuantizerMethod;
// Sampling quality of the neural network, 0 (every 30th pixel) to 100 (every
// pixel), or -1 automatic by image size. Read at every quantizer creation.
extern int32_t IEQuantizerQuality;

// Colour to palette position, hashed: at most 256 colours, first position
// kept when a colour comes again.
class TIEColorHash {
public:
  TIEColorHash();
  // Position of colour, -1 when absent.
  int32_t Find(TRGB color) const {
    const uint32_t key = TRGBToPacked(color) | 0x1000000u;
    for (uint32_t s = Slot(key);; s = (s + 1) & kMask) {
      if (fKeys[s] == key) return fIndex[s];
      if (fKeys[s] == 0) return -1;
    }
  }
  // Stores colour at index unless it is already there; false when it was.
  bool Insert(TRGB color, int32_t index);

private:
  static constexpr uint32_t kSlots = 1024;  // four times the most colours held
  static constexpr uint32_t kMask = kSlots - 1;
  static uint32_t Slot(uint32_t key) { return (key * 2654435761u) >> 22; }
  std::vector<uint32_t> fKeys;  // 0 empty, else packed colour | 0x1000000
  std::vector<int16_t> fIndex;
};

// The distinct colours of an image in scan order.
struct TIEExactColors {
  std::vector<TRGB> Colors;
  TIEColorHash Index;
};

// The distinct colours of an ie24RGB source when there are at most n of them
// (copied to palette[0..count-1]); nullptr as soon as an (n + 1)-th is met.
std::unique_ptr<TIEExactColors> CollectExactPalette(TIEBaseBitmap* source, int32_t n, TRGB* palette);
// Position of colour in the list, -1 when absent (or no list).
int32_t FindExactColor(const TIEExactColors* list, TRGB color);

class TIEQuantizer {
public:
  // Fills palette and prepares the answers. n is taken within 1..256 whatever
  // the caller asks; palette must hold at least that many entries. Only the
  // entries the quantizer uses are written (fewer in the exact case and when
  // the box split makes fewer boxes).
  TIEQuantizer(TIEBitmap* source, TRGB* palette, int32_t n);
  ~TIEQuantizer();
  TIEQuantizer(const TIEQuantizer&) = delete;
  TIEQuantizer& operator=(const TIEQuantizer&) = delete;

  // Palette index for a colour: its exact position, its palette-source entry,
  // its ramp step, or the learner's answer. A colour that none of these holds
  // gets the nearest written entry (smallest sum of absolute channel
  // differences, first of equals).
  int32_t RGBIndex(TRGB color) const;
  int32_t RGBIndex(uint8_t red, uint8_t green, uint8_t blue) const { return RGBIndex(TRGB{blue, green, red}); }

  // The source is gray (TIEBitmap::IsGrayScale); writers read it.
  bool GrayScale = false;

  // 0 neural network, 1 box split (the learner that ran, or would have run).
  int32_t Method() const { return fMethod; }
  // n after limiting to 1..256.
  int32_t ColorCount() const { return fColorCount; }
  // Palette entries written (the exact count, the boxes made, or n).
  int32_t PaletteCount() const { return fWritten; }
  TIEBitmap* Source() const { return fSource; }
  // The learner states, nullptr when that learner did not run.
  const TNeuQuantNet* NeuQuantState() const { return fNet.get(); }
  const TBoxSplitState* BoxSplitState() const { return fBox.get(); }
  const TIEExactColors* ExactColors() const { return fExact.get(); }

private:
  int32_t Nearest(TRGB color) const;

  int32_t fMethod = 0;
  std::unique_ptr<TNeuQuantNet> fNet;
  std::unique_ptr<TBoxSplitState> fBox;
  std::unique_ptr<TIEExactColors> fExact;
  int32_t fColorCount = 0;
  int32_t fWritten = 0;
  TIEBitmap* fSource = nullptr;
  bool fRamp = false;                // the gray ramp was written
  // ie8p source: the n entries written, indexed for exact hits (first of equals).
  std::unique_ptr<TIEColorHash> fSourcePalette;
  std::vector<TRGB> fPalette;  // the entries written
};
