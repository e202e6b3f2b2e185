// The "Crop Image" window: a copy of the Easel's image in an editing view
// where the user drags a rectangle, 34 presets that fix its proportions
// (screen ratios, screen sizes, photo papers in inches and centimetres, "Flip"
// for portrait), the selection's position and size in the status bar and,
// for paper presets, the print resolution the selection gives. "Accept" puts
// the cropped copy on the Easel.
#pragma once
#include <QDialog>

#include <cstdint>

#include "app/EaselToolForm.h"

class QCheckBox;
class QComboBox;
class QGroupBox;
class QLabel;
class QPushButton;
class QStatusBar;
class TVizidAdView;

// One preset of the list: its text, the selection's height over width as
// listed and with "Flip" (0: free), and the paper's long side in inches
// (0: not a paper).
struct TCropPreset {
  const char* Text;
  double Ratio;
  double FlipRatio;
  double PaperInches;
};
constexpr int32_t CropPresetCount = 34;
// The presets, in the list's order.
const TCropPreset& CropPreset(int32_t index);

class TCropForm : public TEaselToolForm {
  Q_OBJECT
public:
  explicit TCropForm(QWidget* parent = nullptr);
  ~TCropForm() override;

  // ---- Controls (named as in the window's layout) ----
  TVizidAdView* VizidAdView1;
  QStatusBar* StatusBar1;
  // The five panels of the status bar: left, top, width, height, and one empty.
  QLabel* StatusPanels[5];
  QGroupBox* GroupBox1;  // "Paper Ratio"
  QLabel* Label9;        // "DPI: n"
  QComboBox* RatioComboBox;
  QCheckBox* InvertCheckBox;  // "Flip"
  QPushButton* bt_AcceptCrop;
  QPushButton* bt_Cancel;

  // ---- Handlers ----
  // The crop view's look, mode and selection events.
  void FormCreate();
  void FormShow();
  // With result 1 the crop view's image, cut to the selection "Accept" took
  // (on the worker), goes to the Easel as one undo step; in every case the
  // crop view lets its copy go.
  void FormCloseQuery(int result) override;
  // A preset chosen or "Flip" changed.
  void RatioComboBoxClick();
  void VizidAdView1SelectionChanging();
  void VizidAdView1SelectionChange();
  void bt_AcceptCropClick();
  void bt_CancelClick();

  // The long side of the chosen paper in inches (0 without a paper preset).
  double PaperInches() const { return fPaperInches; }
  // The ratio the preset and "Flip" give (negative: free).
  double ChosenRatio() const;

protected:
  void showEvent(QShowEvent* event) override;
  bool CopiesEasel() const override { return true; }

private:
  // Whether the crop view has a selection (also one being dragged).
  bool HasSelection() const;
  // The status panels from the selection (zeros without one) and the DPI read-out.
  void ShowSelectionStatus();
  void ShowDpi();
  void ResetStatus();
  void UpdateFlipEnabled();
  int ScreenDpi() const;

  double fPaperInches = 0;
  // "Accept" took the selection: its box, the last column and row included.
  bool fCropped = false;
  int32_t fCropLeft = 0, fCropTop = 0, fCropRight = 0, fCropBottom = 0;
};

extern TCropForm* CropForm;

// Creates the window and plugs it into the main window's launcher.
void CreateCropForm();
void FreeCropForm();
