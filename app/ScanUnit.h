// The "Acquire..." window: lists the scanners (TWAIN sources), acquires one
// image from the chosen one through the source's own dialog into a preview,
// and "Accept" appends it to the Images Palette as "Image n Scan" and puts it
// on the Easel.
#pragma once
#include <QDialog>

class QCheckBox;
class QComboBox;
class QGroupBox;
class QLabel;
class QPushButton;
class TObject;
class TVizidAdView;

class TScanForm : public QDialog {
  Q_OBJECT
public:
  explicit TScanForm(QWidget* parent = nullptr);
  ~TScanForm() override;

  // ---- Controls (named as in the window's layout) ----
  QGroupBox* GroupBox1;
  QComboBox* ComboBox2;  // the sources' product names
  QPushButton* BitBtn3;  // "Acquire"
  QCheckBox* CheckBox3;  // "Real time image display"
  QLabel* Label5;        // "Image Size: W= w, H= h"
  TVizidAdView* VizidAdView1;
  QPushButton* BitBtn2;  // "Accept"
  QPushButton* bt_Cancel;

  // ---- Handlers ----
  // A blank preview and read-out; the source list rebuilt, or the message
  // that there is no source.
  void FormShow();
  // Result 1 appends the preview's image to the palette (only when an
  // acquisition of this show delivered one); every close empties the list
  // and blanks the preview. Answers whether the window may close: not while
  // an acquisition runs.
  bool FormCloseQuery(int result);
  void ComboBox2Change();
  // Acquires from the listed source through its own dialog into the preview.
  // A failure with a TWAIN error is shown; a cancel shows nothing.
  void BitBtn3Click();
  void VizidAdView1Progress(TObject* sender, int per);
  void BitBtn2Click();
  void bt_CancelClick();

  // True while an acquisition runs.
  bool Acquiring() const { return fAcquiring; }
  // True once an acquisition of this show has delivered an image.
  bool Acquired() const { return fAcquired; }

  // "Accept" answers 1; "Cancel", Esc and the close box 2. Ignored while an
  // acquisition runs.
  void done(int result) override;
  void reject() override;

protected:
  void showEvent(QShowEvent* event) override;
  void closeEvent(QCloseEvent* event) override;

private:
  // The controls' enabled states from the acquisition state.
  void UpdateControls();
  bool fAcquiring = false;
  bool fAcquired = false;
  bool fHaveSources = false;
};

extern TScanForm* ScanForm;

// Creates the window and connects the main window's "Acquire..." to it.
void CreateScanForm();
void FreeScanForm();
