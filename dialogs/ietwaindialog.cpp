/*
 * Builds a settings dialog from what a scan source offers and hands Qt window functions to the
 * TWAIN session code. The dialog holds a reference to the caller's data: the constructor makes
 * controls just for the settings offered, and Apply writes back through the same pointers, a null
 * one meaning that the setting is left alone. IEShowTwainSourceDialog runs it modally, so the data
 * changes on acceptance and not on cancel. IERegisterTwainUI has to run before a session needs the
 * dialog or the hooks.
 */
#include "dialogs/ietwaindialog.h"

#include <QApplication>
#include <QThread>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QDoubleSpinBox>
#include <QFormLayout>
#include <QGroupBox>
#include <QPointer>
#include <QPushButton>
#include <QVBoxLayout>
#include <memory>
#include <vector>

#include "io/ietwain.h"

TIETwainSourceDialog::TIETwainSourceDialog(TTwainSourceDialogData& Data, QWidget* Parent)
    : QDialog(Parent), data_(Data) {
  setObjectName("TIETwainSourceDialog");
  setWindowTitle(QString::fromStdString(Data.SourceName));
  setWindowModality(Qt::ApplicationModal);
  auto* layout = new QVBoxLayout(this);
  auto* form = new QFormLayout;
  layout->addLayout(form);
  // Selection goes by text; a current value that matches no item leaves the first item selected.
  auto combo = [&](const char* name, const std::vector<std::string>& items, const std::string& current) {
    auto* c = new QComboBox(this);
    c->setObjectName(name);
    for (const std::string& s : items) c->addItem(QString::fromStdString(s));
    c->setCurrentText(QString::fromStdString(current));
    return c;
  };
  if (!Data.Modes.empty()) {
    mode_ = combo("Mode", Data.Modes, Data.Mode);
    form->addRow(tr("Mode"), mode_);
  }
  // Depths travel as text: 24 becomes "24" here and Apply turns it back with toInt.
  if (!Data.Depths.empty()) {
    std::vector<std::string> depths;
    for (int32_t d : Data.Depths) depths.push_back(std::to_string(d));
    depth_ = combo("Depth", depths, std::to_string(Data.Depth));
    form->addRow(tr("Depth"), depth_);
  }
  if (Data.ResolutionMax > 0) {
    resolution_ = new QDoubleSpinBox(this);
    resolution_->setObjectName("Resolution");
    resolution_->setDecimals(0);
    // The range precedes the value because a spin box clamps to its present range: with the
    // default maximum, 300 would be cut to about 100.
    resolution_->setRange(Data.ResolutionMin, Data.ResolutionMax);
    resolution_->setValue(Data.Resolution);
    resolution_->setSuffix(" dpi");
    form->addRow(tr("Resolution"), resolution_);
  }
  if (!Data.Sources.empty()) {
    source_ = combo("Source", Data.Sources, Data.Source);
    form->addRow(tr("Source"), source_);
  }
  if (Data.HasArea) {
    auto* box = new QGroupBox(tr("Area"), this);
    auto* areaForm = new QFormLayout(box);
    const char* names[4] = {"Left", "Top", "Right", "Bottom"};
    const double values[4] = {Data.Left, Data.Top, Data.Right, Data.Bottom};
    for (int i = 0; i < 4; ++i) {
      area_[i] = new QDoubleSpinBox(box);
      area_[i]->setObjectName(names[i]);
      area_[i]->setDecimals(1);
      // Odd indexes (Top 1, Bottom 3) are limited by AreaMaxY, even ones by AreaMaxX; a limit of 0
      // or less gives 10000.
      area_[i]->setRange(0, i % 2 ? (Data.AreaMaxY > 0 ? Data.AreaMaxY : 10000) : (Data.AreaMaxX > 0 ? Data.AreaMaxX : 10000));
      area_[i]->setValue(values[i]);
      area_[i]->setSuffix(" mm");
      areaForm->addRow(tr(names[i]), area_[i]);
    }
    layout->addWidget(box);
  }
  auto* buttons = new QDialogButtonBox(this);
  QPushButton* ok = Data.SettingsOnly ? buttons->addButton(QDialogButtonBox::Ok)
                                      : buttons->addButton(tr("Scan"), QDialogButtonBox::AcceptRole);
  ok->setObjectName(Data.SettingsOnly ? "OK" : "Scan");
  ok->setDefault(true);
  QPushButton* cancel = buttons->addButton(QDialogButtonBox::Cancel);
  cancel->setObjectName("Cancel");
  layout->addWidget(buttons);
  connect(buttons, &QDialogButtonBox::accepted, this, [this] {
    // The data must be filled before exec returns Accepted to the caller.
    Apply();
    accept();
  });
  connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
}

void TIETwainSourceDialog::Apply() {
  if (mode_) data_.Mode = mode_->currentText().toStdString();
  if (depth_) data_.Depth = depth_->currentText().toInt();
  if (resolution_) data_.Resolution = resolution_->value();
  if (source_) data_.Source = source_->currentText().toStdString();
  // Same order as the names in the constructor, so index 2 is Right in both.
  double* fields[4] = {&data_.Left, &data_.Top, &data_.Right, &data_.Bottom};
  for (int i = 0; i < 4; ++i)
    if (area_[i]) *fields[i] = area_[i]->value();
}

bool IEShowTwainSourceDialog(TTwainSourceDialogData& Data) {
  TIETwainSourceDialog dialog(Data, QApplication::activeWindow());
  return dialog.exec() == QDialog::Accepted;
}

namespace {
bool OnGuiThread() { return qApp && QThread::currentThread() == qApp->thread(); }

// The windows a session disables: every enabled top-level window but the
// proxy's own parent chain is left to Qt's modality; the list holds guarded
// pointers so that a window closed meanwhile is skipped.
struct TDisabledList {
  std::vector<QPointer<QWidget>> windows;
};
}  // namespace

void IERegisterTwainUI() {
  SetTwainSourceDialog(&IEShowTwainSourceDialog);
  TTwainWindowHooks hooks;
  hooks.DisableTaskWindows = [](TW_HANDLE proxy) -> void* {
    auto* list = new TDisabledList;
    // The window that runs the session stays usable, so that a long scan
    // can be stopped there; its own controls say what may be done meanwhile.
    // (The proxy's parent is only compared: it may be a window gone since.)
    const void* parent = TWProxyParent(proxy);
    QWidget* modal = QApplication::activeModalWidget();
    const QWidget* runner = modal ? modal->window() : nullptr;
    for (QWidget* w : QApplication::topLevelWidgets())
      if (w != runner && w != parent && w->isVisible() && w->isEnabled()) {
        // Only windows disabled here enter the list, so one that was already disabled stays so
        // when the session ends.
        w->setEnabled(false);
        list->windows.emplace_back(w);
      }
    return list;
  };
  hooks.EnableTaskWindows = [](void* p) {
    // Takes ownership of the list allocated by DisableTaskWindows, so each returned pointer may be
    // passed here once only.
    std::unique_ptr<TDisabledList> list(static_cast<TDisabledList*>(p));
    for (const QPointer<QWidget>& w : list->windows)
      if (w) w->setEnabled(true);
  };
  // A source list may be made on another thread (the search takes seconds):
  // windows are the GUI thread's alone, so there it has none.
  hooks.GetActiveWindow = []() -> void* { return OnGuiThread() ? QApplication::activeWindow() : nullptr; };
  hooks.SetActiveWindow = [](void* w) {
    if (!OnGuiThread()) return;
    // The pointer is compared with the living top-level windows and not dereferenced, so a window
    // closed meanwhile is ignored.
    for (QWidget* top : QApplication::topLevelWidgets())
      if (top == w) top->activateWindow();
  };
  SetTwainWindowHooks(hooks);
  // Gives the active window whatever component is passed, and null off the GUI thread.
  IETWainFindWindow.store([](TComponent*) -> void* { return OnGuiThread() ? QApplication::activeWindow() : nullptr; });
}
