// The "Resample Image" window: the Easel image's new size in pixels, cm or
// inches at a DPI, as per cent, from a list of standard sizes, or by halving
// and doubling, and the resampling filter. "Accept" resamples the Easel
// through its processing component, which keeps one undo entry.
#pragma once
#include <QDialog>

#include <cstdint>
#include <vector>

#include "app/EaselToolForm.h"

class QButtonGroup;
class QCheckBox;
class QComboBox;
class QGroupBox;
class QLabel;
class QLineEdit;
class QListWidget;
class QPushButton;
class QRadioButton;

class TResizeForm : public TEaselToolForm {
  Q_OBJECT
public:
  explicit TResizeForm(QWidget* parent = nullptr);
  ~TResizeForm() override;

  // ---- Controls (named as in the window's layout) ----
  QLabel* Label6;   // current width
  QLabel* Label7;   // current height
  QLabel* Label9;   // new width (the value used on accept)
  QLabel* Label11;  // new height
  QRadioButton* RadioButton1;
  QLineEdit* Edit1;
  QLineEdit* Edit2;
  QGroupBox* RadioGroup1;
  QButtonGroup* RadioGroup1Items;
  QRadioButton* RadioButton2;
  QLineEdit* Edit4;
  QLineEdit* Edit5;
  QRadioButton* RadioButton3;
  QListWidget* ListBox1;
  QRadioButton* RadioButton4;
  QPushButton* bt_Half;
  QPushButton* bt_Double;
  QLineEdit* Edit3;
  QPushButton* bt_ScreenDPI;
  QCheckBox* CheckBox1;
  QComboBox* cmbFilter;
  QPushButton* bt_OK;
  QPushButton* bt_Cancel;

  // ---- Handlers ----
  void FormShow();
  // Closing with result 1 resamples the Easel; any other close changes nothing.
  void FormCloseQuery(int result) override;
  void RadioButton1Click();
  void RadioButton2Click();
  void RadioButton3Click();
  void RadioButton4Click();
  void ListBox1Click();
  void RadioGroup1Click();
  void Edit1KeyUp();
  void Edit1Exit();
  void Edit2KeyUp();
  void Edit2Exit();
  void Edit4KeyUp();
  void Edit4Exit();
  void Edit5KeyUp();
  void Edit5Exit();
  void Edit3KeyUp();
  void Edit3Exit();
  void bt_HalfClick();
  void bt_DoubleClick();
  void bt_ScreenDPIClick();

  // The units: 0 pixels, 1 cm, 2 inches.
  int Units() const;
  int Dpi() const { return fDpi; }

protected:
  void showEvent(QShowEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

private:
  // The typed character filters; true when the key is dropped.
  bool SizeKeyPress(QLineEdit* edit, const QString& text);
  bool DigitKeyPress(const QString& text);
  // Size edits: the value of a key release or exit in the width (first) or height edit.
  void SizeKeyUp(bool width, bool exit);
  void PercentKeyUp(bool width, bool exit);
  // A unit value and pixels, both ways, at the current DPI.
  int64_t ToPixels(double v) const;
  double FromPixels(int64_t p) const;
  QString UnitText(double v) const;
  void SetEdit(QLineEdit* edit, double v);
  // Reads an edit as a number: empty is 0 (answers true); text that is not a
  // number answers false.
  bool ReadNumber(const QLineEdit* edit, double& v) const;
  int64_t CurrentWidth() const { return fCurW; }
  int64_t CurrentHeight() const { return fCurH; }
  void SetNewSize(int64_t w, int64_t h);
  bool NewSize(int64_t& w, int64_t& h) const;
  void UpdateOK();
  void SetMode(int mode);
  int ScreenDpi() const;
  void PercentSize();

  std::vector<QWidget*> fModeControls[4];
  long double fAspect = 1;
  int fDpi = 96;
  int64_t fCurW = 0;
  int64_t fCurH = 0;
};

extern TResizeForm* ResizeForm;

// Creates the window and plugs it into the main window's launcher.
void CreateResizeForm();
void FreeResizeForm();
