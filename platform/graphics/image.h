// The image control stand-in: a component holding a picture whose platform
// bitmap components can attach to (they work on its pixels in place). It
// draws nothing by itself; a widget that shows it repaints on OnChange.
#pragma once
#include <functional>
#include <memory>

#include "platform/base/component.h"
#include "platform/graphics/bitmap.h"

class TPicture {
public:
  TPicture() = default;
  TPicture(const TPicture&) = delete;
  TPicture& operator=(const TPicture&) = delete;

  // The picture's bitmap, made empty on first use; it stays the picture's.
  TBitmap* Bitmap();
  bool HasBitmap() const { return fBitmap != nullptr; }
  int Width() const { return fBitmap ? fBitmap->Width() : 0; }
  int Height() const { return fBitmap ? fBitmap->Height() : 0; }

  // Called after the pixels changed (the owner repaints).
  std::function<void()> OnChange;
  void Changed() {
    if (OnChange) OnChange();
  }

private:
  std::unique_ptr<TBitmap> fBitmap;
};

class TImage : public TComponent {
public:
  explicit TImage(TComponent* AOwner = nullptr) : TComponent(AOwner) {
    fPicture.OnChange = [this] { ++fChanges; if (OnChange) OnChange(); };
  }
  TPicture* Picture() { return &fPicture; }
  // Asks for a repaint of the shown picture.
  void Invalidate() { fPicture.Changed(); }
  // How many times the picture reported a change (a widget compares it).
  int ChangeCount() const { return fChanges; }

  std::function<void()> OnChange;

private:
  TPicture fPicture;
  int fChanges = 0;
};
