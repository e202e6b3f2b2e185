// Printing an item of the multi-image I/O component. Kept apart from the
// rest of the component so that a program that only reads and writes files
// links no printing library.
#include "io/iemio.h"

#include <memory>

#include "core/iebitmap.h"
#include "io/vizidadio.h"

void TVizidAdMIO::PrintImage(int32_t index, TCanvas* PrtCanvas, double MarginLeft, double MarginTop,
                             double MarginRight, double MarginBottom, uint8_t VerticalPos, uint8_t HorizontalPos,
                             uint8_t Size, double SpecWidth, double SpecHeight, double GammaCorrection) {
  if (!fView || index < 0 || index >= fView->ImageCount()) return;
  TIEBitmap* image = fView->GetIEBitmap(index);
  if (!image) return;
  // The image goes back to its item however the print ends.
  struct TGiveBack {
    TIEAbstractMView* view;
    int32_t index;
    ~TGiveBack() { view->ReleaseBitmap(index); }
  } giveBack{fView, index};
  std::unique_ptr<TVizidAdIO> io = TVizidAdIO::CreateFromIEBitmap(image);
  io->PrintImage(PrtCanvas, MarginLeft, MarginTop, MarginRight, MarginBottom, VerticalPos, HorizontalPos, Size,
                 SpecWidth, SpecHeight, GammaCorrection);
}
