// The format-parameters dialog as the I/O components see it.
//
// The imaging library links no widgets: the dialog is an abstract class here
// whose factory the `ui` library registers at start-up. Without a factory the
// components show no dialog (their DoPreviews answers false). The page rule
// of SelectPages is plain code in this base.
#pragma once
#include <cstdint>
#include <functional>
#include <memory>

#include "core/zodizevi.h"
#include "platform/graphics/canvas.h"

class TComponent;
class TIEBitmap;
class TIOParamsVals;

class TfIOPreviews {
public:
  virtual ~TfIOPreviews() = default;

  // Settings the calling component makes before SelectPages and ShowModal.
  bool DefaultLockPreview = false;   // the preview starts locked
  bool ApplyButtonVisible = false;   // the Apply button shows
  TIOParamsVals* Params = nullptr;   // the record the dialog edits (not owned)
  bool Simplified = false;           // the compact layout, with the two heights below
  int32_t PageControlHeight = 0;     // pixels, set only for the compact layout
  int32_t FormHeight = 0;            // pixels, set only for the compact layout
  uint8_t DitherMethod = 1;          // how the preview reduces an image to 1 bit
  TFont Font;

  // The captions in a language.
  virtual void ApplyLanguage(TMsgLanguage language) = 0;
  // The image the first preview view shows (not owned; the caller keeps it
  // alive until the dialog is released). The second view starts blank.
  virtual void SetPreviewImage(TIEBitmap* image) = 0;
  // Modal; 1 is OK.
  virtual int ShowModal() = 0;

  // Stores the page set to show (the iedp* bits of io/iefileformats.h). With
  // iedpFileType in it, the page of Params' FileType is added (TIFF, GIF,
  // JPEG, PCX, BMP, PNG, Targa, JPEG 2000; other types add nothing). False
  // only when the stored set is exactly iedpFileType (nothing to show).
  bool SelectPages(uint16_t pages);
  uint16_t Pages() const { return fPages; }

private:
  uint16_t fPages = 0;
};

// The dialog for a component (owner); the `ui` library registers it at
// start-up. The previous factory is answered; nil removes it.
using TIEPreviewsFactory = std::function<std::unique_ptr<TfIOPreviews>(TComponent* owner)>;
TIEPreviewsFactory IESetPreviewsFactory(TIEPreviewsFactory factory);
// A new dialog, or nil without a factory.
std::unique_ptr<TfIOPreviews> IECreatePreviews(TComponent* owner);
