#include "core/iequantizer.h"

#include <cstdlib>

#include "core/iebitmap.h"

int32_t IEQuantizerMethod = -1;
int32_t IEQuantizerQuality = -1;

namespace {
constexpr int32_t kMaxColors = 256;
// Refinement of the automatic setting: passes, and pixels read per pass.
constexpr int32_t kRefinePasses = 4;
constexpr int64_t kRefineSamples = 1 << 18;

// The nearest entry by the sum of absolute channel differences; the first of
// equals wins (the bound starts at 1000, above the largest distance 765).
int32_t NearestPaletteEntry(const std::vector<TRGB>& palette, TRGB c) {
  int32_t best = 0, bestd = 1000;
  for (size_t i = 0; i < palette.size(); ++i) {
    const TRGB& e = palette[i];
    const int32_t d = std::abs(c.r - e.r) + std::abs(c.g - e.g) + std::abs(c.b - e.b);
    if (d < bestd) {
      bestd = d;
      best = static_cast<int32_t>(i);
    }
  }
  return best;
}
}  // namespace

TIEColorHash::TIEColorHash() : fKeys(kSlots, 0), fIndex(kSlots, -1) {}

bool TIEColorHash::Insert(TRGB color, int32_t index) {
  const uint32_t key = TRGBToPacked(color) | 0x1000000u;
  for (uint32_t s = Slot(key);; s = (s + 1) & kMask) {
    if (fKeys[s] == key) return false;
    if (fKeys[s] == 0) {
      fKeys[s] = key;
      fIndex[s] = static_cast<int16_t>(index);
      return true;
    }
  }
}

std::unique_ptr<TIEExactColors> CollectExactPalette(TIEBaseBitmap* source, int32_t n, TRGB* palette) {
  n = IntClamp(n, 1, kMaxColors);
  auto list = std::make_unique<TIEExactColors>();
  if (!source || source->GetPixelFormat() != ie24RGB) return nullptr;
  const int32_t width = source->GetWidth(), height = source->GetHeight();
  int32_t count = 0;
  bool havePrevious = false;
  TRGB previous;
  for (int32_t y = 0; y < height; ++y) {
    const TRGB* px = reinterpret_cast<const TRGB*>(source->GetScanline(y));
    if (!px) continue;
    for (int32_t x = 0; x < width; ++x) {
      const TRGB c = px[x];
      // Runs of one colour are common: skip the hash for them.
      if (havePrevious && c == previous) continue;
      previous = c;
      havePrevious = true;
      if (list->Index.Find(c) >= 0) continue;
      if (count == n) return nullptr;
      list->Index.Insert(c, count++);
      list->Colors.push_back(c);
    }
  }
  for (int32_t i = 0; i < count; ++i) palette[i] = list->Colors[static_cast<size_t>(i)];
  return list;
}

int32_t FindExactColor(const TIEExactColors* list, TRGB color) { return list ? list->Index.Find(color) : -1; }

TIEQuantizer::TIEQuantizer(TIEBitmap* source, TRGB* palette, int32_t n) {
  // The palette has room for at most 256 entries and n = 0 would divide by
  // zero: every method works with 1..256 colours.
  fColorCount = IntClamp(n, 1, kMaxColors);
  fSource = source;
  if (!source) return;
  GrayScale = source->IsGrayScale();
  const TIEPixelFormat format = source->PixelFormat();
  TIEBaseBitmap* work = source;
  std::unique_ptr<TIEBitmap> copy;  // only feeds the collection or the learning

  if (format == ie8p) {
    // The source's own palette; colours are answered through it, so a gray
    // palette in any order keeps its pixels.
    fSourcePalette = std::make_unique<TIEColorHash>();
    fPalette.resize(static_cast<size_t>(fColorCount));
    for (int32_t i = 0; i < fColorCount; ++i) {
      const TRGB e = source->GetPaletteColor(i);
      palette[i] = e;
      fPalette[static_cast<size_t>(i)] = e;
      fSourcePalette->Insert(e, i);
    }
    fWritten = fColorCount;
    return;
  }
  if (GrayScale) {
    fRamp = true;
    fPalette.resize(static_cast<size_t>(fColorCount));
    for (int32_t i = 0; i < fColorCount; ++i) {
      const uint8_t v = static_cast<uint8_t>(256 * i / fColorCount);
      palette[i] = TRGB{v, v, v};
      fPalette[static_cast<size_t>(i)] = palette[i];
    }
    fWritten = fColorCount;
    return;
  }
  if (format != ie24RGB) {
    // A colour image of another format (ie32RGB, ieRGB48, ieCMYK, ieCIELab):
    // learn from a 24-bit copy rather than leave the palette unwritten.
    const int32_t width = source->Width(), height = source->Height();
    copy = std::make_unique<TIEBitmap>();
    if (!copy->Allocate(width, height, ie24RGB)) return;
    for (int32_t y = 0; y < height; ++y) {
      TRGB* row = copy->GetRGBRow(y);
      for (int32_t x = 0; x < width; ++x) row[x] = source->GetPixelAsRGB(x, y);
    }
    work = copy.get();
  }

  fExact = CollectExactPalette(work, fColorCount, palette);
  if (fExact) {
    fPalette = fExact->Colors;
    fWritten = static_cast<int32_t>(fPalette.size());
    return;
  }
  if (IEQuantizerMethod == -1) fMethod = fColorCount < 128 ? 1 : 0;
  else if (IEQuantizerMethod == 1) fMethod = 1;
  else fMethod = 0;
  if (fMethod == 0) {
    fNet = NeuQuantQuantize(work, palette, IEQuantizerQuality, fColorCount);
    // The automatic setting (what the writers use) also moves each entry to
    // the mean of the pixels it stands for: the network's sampling leaves
    // entries off the centres of their colour cells.
    if (IEQuantizerQuality == -1) NeuQuantRefine(*fNet, palette, kRefinePasses, kRefineSamples);
    fWritten = fColorCount;
  } else {
    fBox = BoxSplitQuantize(work, palette, fColorCount);
    fWritten = fBox->boxesMade;
  }
}

TIEQuantizer::~TIEQuantizer() = default;

int32_t TIEQuantizer::Nearest(TRGB color) const { return NearestPaletteEntry(fPalette, color); }

int32_t TIEQuantizer::RGBIndex(TRGB color) const {
  if (fExact) {
    const int32_t i = fExact->Index.Find(color);
    return i >= 0 ? i : Nearest(color);
  }
  if (fSourcePalette) {
    const int32_t i = fSourcePalette->Find(color);
    return i >= 0 ? i : Nearest(color);
  }
  if (fRamp) return color.r * fColorCount / 256;
  if (fNet) return NeuQuantIndexOf(*fNet, TRGBToPacked(color));
  if (fBox) return BoxSplitIndexOf(*fBox, TRGBToPacked(color));
  return 0;
}
