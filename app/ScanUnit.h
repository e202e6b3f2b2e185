// The "Acquire..." window: lists the scanners (TWAIN sources), acquires one
// image from the chosen one through the source's own dialog into a preview,
// and "Accept" appends it to the Images Palette as "Image n Scan" and puts it
// on the Easel.
#pragma once
#include <QDialog>
#include <QElapsedTimer>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

class QCheckBox;
class QComboBox;
class QGroupBox;
class QLabel;
class QPushButton;
class QTimer;
class TIEBitmap;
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
  // A blank preview and read-out, and the search for sources started in the
  // background (SANE asks every backend, which takes seconds): the window
  // shows at once with a busy cursor and "Searching for scanners..." until
  // the list comes, or the message that there is no source.
  void FormShow();
  // Result 1 appends the preview's image to the palette (only when an
  // acquisition of this show delivered one); every close empties the list
  // and blanks the preview. Answers whether the window may close: not while
  // an acquisition runs.
  bool FormCloseQuery(int result);
  void ComboBox2Change();
  // Acquires from the listed source through its own dialog into the preview,
  // which shows the rows as they arrive when "Real time image display" is on.
  // A failure with a TWAIN error is shown; a cancel shows nothing. A scan that
  // brings no image leaves the preview as it was.
  void BitBtn3Click();
  void VizidAdView1Progress(TObject* sender, int per);
  void BitBtn2Click();
  // Closes the window; during a scan it ends the scan instead.
  void bt_CancelClick();

  // True while an acquisition runs.
  bool Acquiring() const { return fAcquiring; }
  // True while the sources are being searched for.
  bool Searching() const { return fSearching; }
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
  // The search's end, on the GUI thread: the list, or the message.
  void SearchDone(const std::vector<std::string>& names);
  // The rows received so far into the preview, the read-out from them.
  void ShowReceivedRows();
  std::thread fSearch;
  bool fSearching = false;
  // The search's end and its names, handed over by the worker; a timer on
  // the GUI thread looks for it (a posted call would wait while a modal loop
  // runs inside the delivery of another posted call).
  std::atomic<bool> fSearchEnded{false};
  std::vector<std::string> fFound;
  QTimer* fSearchPoll = nullptr;
  // The preview and read-out before a scan, given back when it brings nothing.
  std::unique_ptr<TIEBitmap> fPreviewBefore;
  QString fLabelBefore;
  int32_t fRowsShown = 0;
  QElapsedTimer fLastPreviewUpdate;
  bool fAcquiring = false;
  bool fAcquired = false;
  bool fHaveSources = false;
};

extern TScanForm* ScanForm;

// Creates the window and connects the main window's "Acquire..." to it.
void CreateScanForm();
void FreeScanForm();
