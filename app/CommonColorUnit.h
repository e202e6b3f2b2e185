// The "Common Color Correction" window (brightness, contrast, saturation and
// gamma) and what it shares with "Color Balance": a modeless window over the
// main window with a live preview of the Easel's image, "Preview" on the
// Easel itself, "Restore", "Accept" (one undo step) and "Cancel". While one
// shows, the main window's palette, "Add" bar, tool column, "Undo" and
// "Redo" are disabled; every way of closing gives them back once.
#pragma once
#include <QDialog>

#include <cstdint>
#include <functional>
#include <memory>

#include "core/iebitmap.h"

class QDoubleSpinBox;
class QPushButton;
class QSlider;
class QSpinBox;
class TBitmap;
class TVizidAdProc;
class TVizidAdView;

// A vertical track bar with ticks on both sides.
QSlider* MakeColourTrackBar(QWidget* parent, const char* name, int minimum, int maximum, int tick, int value);
// A spin edit whose text cannot be typed: only its arrows (and keys) change it.
QSpinBox* MakeColourSpinEdit(QWidget* parent, const char* name, int minimum, int maximum, int value);

// What the two colour windows share: the working bitmaps, the preview, the
// four buttons and the way they close.
class TColourToolForm : public QDialog {
  Q_OBJECT
public:
  TColourToolForm(QWidget* parent, const char* name, const char* caption, int width, int height,
                  int previewHeight);
  ~TColourToolForm() override;

  // ---- Controls ----
  TVizidAdView* PreviewImage;  // CommonColorImage or WhiteBalanceImage
  QPushButton* bt_PreviewCommonColor;
  QPushButton* bt_Restore;
  QPushButton* bt_AcceptCommonColor;
  QPushButton* bt_Cancel;

  // Shows the window over the main window: its working copies of the Easel's
  // image are made first, on the main window's worker (the busy cursor on
  // and the user's input held meanwhile), so that no copy of a large image
  // holds the window's thread.
  void Open();

  // ---- Handlers ----
  // The working bitmaps from the Easel (made by Open, or here on the worker
  // when the window was shown otherwise), the preview made, the controls as
  // they were left.
  void FormShow();
  // Once for every showing, whichever way it closes: without "Accept" the
  // Easel gets its image back; the main window's panels come back; the
  // preview is cleared and the working bitmaps freed.
  void FormCloseQuery();
  void bt_PreviewCommonColorClick();
  void bt_RestoreClick();
  void bt_AcceptCommonColorClick();
  void bt_CancelClick();
  // The preview base made again from the Easel's selection (the whole image
  // without one), then the preview refreshed. The copy and the resample run
  // on the main window's worker.
  void RebuildPreview();
  // RebuildPreview once the event under way has ended (the Easel's selection
  // changing under a drag): many calls meanwhile make one rebuild, from the
  // selection as it is then.
  void RebuildPreviewSoon();
  // Closes the window as "Cancel" does when it shows.
  void CancelIfShowing();

  // The working bitmaps (32 bits a pixel) while the window shows.
  TBitmap* Backup() const { return fBackup.get(); }
  TBitmap* PreviewBase() const { return fPreviewBase.get(); }
  bool AcceptedFlag() const { return fAccepted; }
  // Between the opening and its close handler.
  bool Showing() const { return fShowing; }
  // How many times the preview was made from the base with the values.
  int PreviewRefreshes() const { return fRefreshes; }

  // While a work of the window runs on the worker the window stays (a close
  // asked for by the window system meanwhile is refused).
  void done(int result) override;
  void reject() override;

protected:
  // The settings as they are now, as an operation through a processing
  // component (it reads no control, so it may run on a worker).
  virtual std::function<void(TVizidAdProc& proc)> Operation() = 0;
  void ApplyTo(TVizidAdProc& proc) { Operation()(proc); }
  // The controls back at their start values, without refreshing.
  virtual void ResetControls() = 0;
  // Each track bar's position into its spin edit, without their events.
  virtual void TrackBarsToSpinEdits() = 0;
  // The track bars' change event: the spin edits follow, the preview is made again.
  void TrackBarChanged();

  void showEvent(QShowEvent* event) override;

private:
  struct TCopies;
  // The working copies of the Easel's image and the preview, made on the worker.
  void MakeCopies();
  // Runs work on the main window's worker and returns once it is done (see
  // TMainForm::WaitForEaselWork); an exception of work is raised again here.
  void OnWorker(const std::function<void()>& work);
  // The backup onto the Easel (exactly the image it had when the window
  // showed), on the worker; nothing when the Easel still holds that image.
  void PutBackupOnEasel(bool exact);
  // The same into image (no widget touched).
  void PutBackupInto(TIEBitmap& image, bool exact);
  void RefreshPreview();
  // The preview base and the preview's image from the copies (GUI thread).
  void TakePreview(TCopies& copies);
  std::unique_ptr<TBitmap> fBackup;
  std::unique_ptr<TBitmap> fPreviewBase;
  // What a 32-bit copy cannot hold: the Easel's image in another format, and its alpha plane.
  std::unique_ptr<TIEBitmap> fOriginal;
  std::unique_ptr<TIEBitmap> fAlpha;
  TIEPixelFormat fOriginalFormat = ie24RGB;
  // The copies Open made for the showing that follows.
  std::unique_ptr<TCopies> fPrepared;
  bool fAccepted = false;
  bool fShowing = false;
  // The Easel shows a preview ("Preview"), not the image it had.
  bool fEaselChanged = false;
  // A work of the window runs on the worker.
  bool fWorking = false;
  bool fRebuildPosted = false;
  int fRefreshes = 0;
};

class TCommonColorForm : public TColourToolForm {
  Q_OBJECT
public:
  explicit TCommonColorForm(QWidget* parent = nullptr);

  QSlider* tb_Brightness;
  QSlider* tb_Contrast;
  QSlider* tb_Saturation;
  QSlider* tb_Gamma;
  QSpinBox* se_Brightness;
  QSpinBox* se_Contrast;
  QSpinBox* se_Saturation;
  QDoubleSpinBox* se_Gamma;

  void tb_BrightnessChange() { TrackBarChanged(); }
  void se_BrightnessChange();
  void se_ContrastChange();
  void se_SaturationChange();
  void se_GammaChange();

protected:
  std::function<void(TVizidAdProc& proc)> Operation() override;
  void ResetControls() override;
  void TrackBarsToSpinEdits() override;
};

extern TCommonColorForm* CommonColorForm;

// Creates the window over the main window and plugs it into its launcher.
void CreateCommonColorForm();
void FreeCommonColorForm();
