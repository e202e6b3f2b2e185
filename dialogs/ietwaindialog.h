// The TWAIN source's own dialog for the SANE scanners (mode, depth,
// resolution, source and scan area; Scan and Cancel, or OK and Cancel for
// settings only), and the window hooks of a TWAIN session.
#pragma once
#include <QDialog>

#include "platform/devices/twainsane.h"

class QComboBox;
class QDoubleSpinBox;
class QPushButton;

class TIETwainSourceDialog : public QDialog {
  Q_OBJECT
public:
  explicit TIETwainSourceDialog(TTwainSourceDialogData& Data, QWidget* Parent = nullptr);
  // The controls' values into the data (called on accept).
  void Apply();

private:
  TTwainSourceDialogData& data_;
  QComboBox* mode_ = nullptr;
  QComboBox* depth_ = nullptr;
  QDoubleSpinBox* resolution_ = nullptr;
  QComboBox* source_ = nullptr;
  QDoubleSpinBox* area_[4] = {nullptr, nullptr, nullptr, nullptr};
};

// Shows the dialog application-modal; true when the user chose Scan or OK.
bool IEShowTwainSourceDialog(TTwainSourceDialogData& Data);
// Registers the dialog, the task-window hooks and the owner-window lookup
// with the TWAIN session (the program calls it once at start).
void IERegisterTwainUI();
