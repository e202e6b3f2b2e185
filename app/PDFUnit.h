// The "Save Image(s) to Adobe Acrobat format file" window behind "Save to
// PDF...": the selected Images Palette items become the pages of one PDF file,
// each fitted to the chosen paper at one pixel per point, centred on the
// background colour and stored with the chosen compression.
#pragma once
#include <QDialog>
#include <QPointer>

#include <cstdint>
#include <string>

#include "app/GuiWorker.h"
#include "platform/graphics/color.h"

class QFileDialog;
class QButtonGroup;
class QColorDialog;
class QComboBox;
class QFrame;
class QGroupBox;
class QLineEdit;
class QProgressBar;
class QPushButton;
class QToolButton;
class TIEBitmap;

// One paper of the list: its caption and its portrait size in points.
struct TPDFPaper {
  const char* Caption;
  int32_t Width, Height;
};
// The twelve papers, in list order.
const TPDFPaper* PDFPapers();
constexpr int kPDFPaperCount = 12;

class TPDFForm : public QDialog {
  Q_OBJECT
public:
  explicit TPDFForm(QWidget* parent = nullptr);
  ~TPDFForm() override;

  // ---- Controls (named as in the window's layout) ----
  QLineEdit* cb_PDF_Edit;
  QToolButton* cb_PDF_EditButton;  // the edit's browse button
  QComboBox* ComboBox1;            // paper
  QGroupBox* rg_Paper_Orientation;
  QButtonGroup* rg_Paper_OrientationItems;
  QComboBox* ComboBox2;  // compression
  QGroupBox* rg_ResampleMetod;
  QButtonGroup* rg_ResampleMetodItems;
  QFrame* Shape1;
  QPushButton* bt_PDF_Color;
  QColorDialog* ColorDialog1;
  QPushButton* bt_SavePDF;
  QPushButton* bt_CancelPDF;
  // How far the pages are, shown while they are made.
  QProgressBar* ProgressBar1;

  // ---- Handlers ----
  void FormCreate();
  void FormShow();
  void bt_PDF_ColorClick();
  // Writes the file and closes the window; an empty name or a failed write
  // is reported and leaves the window open with its settings.
  void bt_SavePDFClick();
  void bt_CancelPDFClick();
  // The browse button: a save dialog whose chosen name goes into the edit.
  void cb_PDF_EditButtonClick();

  // The background colour of the pages.
  TColor Background() const { return fBackground; }
  // The default name: the home folder's "My_Image.pdf".
  static std::string DefaultFileName();
  // The paper size in points for the current choices (landscape swapped).
  void PaperSize(int32_t& width, int32_t& height) const;

  // "Save" answers 1, "Cancel", Esc and the close box 2. While the pages
  // are made, they stop the work (the target stays as it was) and then close.
  void reject() override;
  // True while the pages are made and written (on a worker; the window goes
  // on answering, its controls off but "Cancel").
  bool Working() const { return fWorker.Running(); }

protected:
  void showEvent(QShowEvent* event) override;

private:
  // Writes the pages of the palette's selected items into fileName. Empty
  // when it was written; otherwise the error's text (the target then stays
  // as it was; empty too when the user stopped it: see fStopped).
  std::string WritePDF(const std::string& fileName);
  // The work that WritePDF runs on the worker.
  struct TPDFJob;
  static std::string WritePages(TPDFJob& job, TGuiWorker& worker);
  // Sets the controls for the work (off but "Cancel", the bar shown) or back.
  void ShowWorking(bool working);
  // The user stopped the work under way.
  bool fStopped = false;
  void ShowSwatch();
  TColor fBackground = clWhite;
  // The name the file picker gave and asked about replacing ("" for none).
  std::string fConfirmedName;
  // The file picker, kept between uses (see AskPdfFileName).
  QPointer<QFileDialog> fPicker;
  // Last, so that it is gone (its work stopped and joined) before what the
  // work reads.
  TGuiWorker fWorker;
};

extern TPDFForm* PDFForm;

// Creates the window and plugs it into the main window's "Save to PDF...".
void CreatePDFForm();
void FreePDFForm();
