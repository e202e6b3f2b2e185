#include "dialogs/ieopensavedlg.h"

#include <QAbstractItemView>
#include <QApplication>
#include <QItemSelectionModel>
#include <QCheckBox>
#include <QComboBox>
#include <QFrame>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QTimer>
#include <QFileSystemModel>
#include <QPointer>
#include <QShowEvent>
#include <QStringList>
#include <QToolButton>

#include <algorithm>
#include <cctype>

#include "core/ieplatformutils.h"
#include "dialogs/ieautofilter.h"
#include "io/iefileformats.h"
#include "views/iewindowutils.h"

namespace {

std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

std::vector<std::string> Split(const std::string& s, char sep) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    const size_t end = s.find(sep, start);
    out.push_back(s.substr(start, end == std::string::npos ? std::string::npos : end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return out;
}

// Names cross to Qt and back as the file system's bytes.
QString ToQt(const std::string& name) { return QFile::decodeName(QByteArray::fromStdString(name)); }
std::string FromQt(const QString& name) { return QFile::encodeName(name).toStdString(); }

// The extension a pattern hands the dialog: without its first character,
// cut before its first ";" ("*.jpg;*.jpeg" gives ".jpg").
std::string PatternExtension(const std::string& pattern) {
  if (pattern.empty()) return {};
  const std::string rest = pattern.substr(1);
  return rest.substr(0, rest.find(';'));
}

// An extension as a suffix of a name: no dot, nothing for a wildcard.
std::string AsSuffix(std::string ext) {
  while (!ext.empty() && ext.front() == '.') ext.erase(0, 1);
  if (ext.find_first_of("*?") != std::string::npos) return {};
  return ext;
}

}  // namespace

std::vector<TIEFilterEntry> IEParseFilter(const std::string& filter) {
  std::vector<TIEFilterEntry> out;
  if (filter.empty()) return out;
  const std::vector<std::string> parts = Split(filter, '|');
  for (size_t i = 0; i < parts.size(); i += 2) {
    TIEFilterEntry e;
    e.Description = parts[i];
    if (i + 1 < parts.size())
      for (std::string p : Split(parts[i + 1], ';')) {
        p.erase(0, p.find_first_not_of(' '));
        p.erase(p.find_last_not_of(' ') + 1);
        if (p.empty()) continue;
        // "*.*" would hide every name without a dot.
        e.Patterns.push_back(p == "*.*" ? "*" : p);
      }
    out.push_back(std::move(e));
  }
  return out;
}

QStringList IEFilterToNameFilters(const std::string& filter) {
  QStringList out;
  for (const TIEFilterEntry& e : IEParseFilter(filter)) {
    QStringList patterns;
    for (const std::string& p : e.Patterns) patterns << QString::fromStdString(p);
    out << QString::fromStdString(e.Description) + QStringLiteral(" (") + patterns.join(QLatin1Char(' ')) +
               QLatin1Char(')');
  }
  return out;
}

std::string IEFilterPattern(const std::string& filter, int32_t index) {
  if (index < 1) return {};
  const std::vector<std::string> parts = Split(filter, '|');
  const size_t at = static_cast<size_t>(index) * 2 - 1;
  return at < parts.size() ? parts[at] : std::string();
}

// ---------------------------------------------------------------------------
// The dialog window of one run

class TIEFileDialogWindow : public QFileDialog {
public:
  TIEFileDialogWindow(TOpenVizidAdDialog* owner, QWidget* parent) : QFileDialog(parent), fOwner(owner) {
    setObjectName(QStringLiteral("TOpenVizidAdDialog"));
    // Before anything else: the settings below go to Qt's own widgets.
    setOption(QFileDialog::DontUseNativeDialog, true);
  }

  // The entry (1-based) the type list shows.
  int32_t ChosenIndex() const {
    if (auto* combo = findChild<QComboBox*>(QStringLiteral("fileTypeCombo"))) return combo->currentIndex() + 1;
    return static_cast<int32_t>(nameFilters().indexOf(selectedNameFilter())) + 1;
  }

  // The preview panels are the component's: they never go down with the window.
  ~TIEFileDialogWindow() override { fOwner->TakeBackPreviewPanels(); }

  bool Shown = false;
  bool Closed = false;

  void done(int result) override {
    if (result == QDialog::Accepted) {
      // The user confirmed: the caller may keep the dialog open. A handler
      // that fails keeps it open too (nothing was confirmed).
      bool canClose = false;
      IEGuardedHandler([&] { canClose = fOwner->CanCloseCheck(); });
      if (!canClose) return;
    }
    QFileDialog::done(result);
    Close();
  }

  void Close() {
    if (Closed) return;
    Closed = true;
    IEGuardedHandler([&] { fOwner->DoClose(); });
  }

protected:
  void showEvent(QShowEvent* event) override {
    QFileDialog::showEvent(event);
    if (Shown || event->spontaneous()) return;
    Shown = true;
    IECenterWindow(this);
    IEGuardedHandler([&] {
      fOwner->fCurrentFilterPattern = IEFilterPattern(fOwner->Filter, fOwner->fCurrentFilterIndex);
      fOwner->DoShow();
    });
  }

private:
  TOpenVizidAdDialog* fOwner;
};

// ---------------------------------------------------------------------------
// TIECommonDialog

TIECommonDialog::TIECommonDialog(QObject* Parent) : QObject(Parent) {}

TIECommonDialog::~TIECommonDialog() = default;

QFileDialog* TIECommonDialog::Handle() const { return fHandle; }

QWidget* TIECommonDialog::OwnerWindow() {
  if (QWidget* w = IEFindHandle(parent())) return w->window();
  return QApplication::activeWindow();
}

bool TIECommonDialog::TaskModalDialog(QDialog& Dialog) {
  const QPointer<QWidget> active = QApplication::activeWindow();
  Dialog.setWindowModality(Qt::ApplicationModal);
  const int result = Dialog.exec();
  if (active) active->activateWindow();
  return result == QDialog::Accepted;
}

void TIECommonDialog::DoShow() {
  if (OnShow) OnShow(this);
}

void TIECommonDialog::DoClose() {
  if (OnClose) OnClose(this);
}

// ---------------------------------------------------------------------------
// TOpenVizidAdDialog

TOpenVizidAdDialog::TOpenVizidAdDialog(QObject* Parent) : TIECommonDialog(Parent) {
  UpdateGIFFormatSupport();
  Filter = ::BuildAutoFilter(iefkOpen, MsgLanguage);
  CreatePreviewControls();
}

// The destructor is beside the preview's reads (dialogs/ieopensavedlg_preview.cpp).

std::string TOpenVizidAdDialog::BuildAutoFilter() { return ::BuildAutoFilter(iefkOpen, MsgLanguage); }

int32_t TOpenVizidAdDialog::FilterIndex() const { return fHandle ? fCurrentFilterIndex : fFilterIndex; }

void TOpenVizidAdDialog::SetInitialDir(const std::string& v) {
  fInitialDir = v;
  if (fInitialDir.size() > 1 && fInitialDir.back() == '/') fInitialDir.pop_back();
}

std::string TOpenVizidAdDialog::FileName() const { return GetFilePath(); }

std::string TOpenVizidAdDialog::GetFilePath() const {
  if (!fHandle) return fFileName;
  const QStringList selected = fHandle->selectedFiles();
  return selected.isEmpty() ? std::string() : FromQt(selected.first());
}

int32_t TOpenVizidAdDialog::FilterIndexFromName(const std::string& Name) const {
  std::string name = Lower(Name);
  if (!name.empty() && name.front() == '.') name.erase(0, 1);
  const std::string ext = IEExtractFileExt(name, true);
  if (ext.empty()) return 1;
  const size_t at = Filter.find(ext);
  if (at == std::string::npos) return 1;
  const auto bars = std::count(Filter.begin(), Filter.begin() + static_cast<std::ptrdiff_t>(at), '|');
  return static_cast<int32_t>(bars / 2 + 1);
}

bool TOpenVizidAdDialog::Execute() {
  if (OnCreateCustomControls) OnCreateCustomControls(this);
  Template = "IDD_IETEMPLATE";
  ApplyLanguage();
  PreviewCheck->show();
  if (AutoSetFilter) Filter = BuildAutoFilter();
  const bool result = DoExecute(false);
  if (OnDestroyCustomControls) OnDestroyCustomControls(this);
  return result;
}

bool TOpenVizidAdDialog::DoExecute(bool Save) {
  PlayButton->setVisible(!fAlwaysAnimate);
  Files.clear();
  WideFiles.Clear();
  if (fFilterIndex == 0) fFilterIndex = FilterIndexFromName(fFileName);
  const QStringList filters = IEFilterToNameFilters(Filter);
  fCurrentFilterIndex = fFilterIndex;
  if (!filters.isEmpty()) fCurrentFilterIndex = std::clamp<int32_t>(fCurrentFilterIndex, 1, static_cast<int32_t>(filters.size()));
  fCurrentFilterPattern = IEFilterPattern(Filter, fCurrentFilterIndex);

  // The extension handed to the dialog: DefaultExt; for an old-style dialog
  // the name's; else the chosen entry's first pattern.
  std::string defaultExt = DefaultExt;
  if (defaultExt.empty() && (Options & ofOldStyleDialog)) defaultExt = IEExtractFileExt(fFileName, false);
  if (defaultExt.empty()) defaultExt = PatternExtension(fCurrentFilterPattern);
  fDefaultExtension = defaultExt;

  TIEFileDialogWindow dialog(this, OwnerWindow());
  dialog.setOption(QFileDialog::HideNameFilterDetails, true);
  dialog.setAcceptMode(Save ? QFileDialog::AcceptSave : QFileDialog::AcceptOpen);
  if (Save)
    dialog.setFileMode(QFileDialog::AnyFile);
  else if (Options & ofAllowMultiSelect)
    dialog.setFileMode(QFileDialog::ExistingFiles);
  else
    dialog.setFileMode((Options & ofFileMustExist) ? QFileDialog::ExistingFile : QFileDialog::AnyFile);
  dialog.setOption(QFileDialog::DontResolveSymlinks, (Options & ofNoDereferenceLinks) != 0);
  dialog.setOption(QFileDialog::DontConfirmOverwrite, !(Options & ofOverwritePrompt));
  // Patterns match whatever the case of the name; hidden files on request.
  QDir::Filters shown = dialog.filter();
  shown.setFlag(QDir::CaseSensitive, false);
  if (Options & ofForceShowHidden) shown |= QDir::Hidden;
  dialog.setFilter(shown);
  if (!filters.isEmpty()) {
    dialog.setNameFilters(filters);
    dialog.selectNameFilter(filters[fCurrentFilterIndex - 1]);
  }
  if (!fInitialDir.empty()) dialog.setDirectory(ToQt(fInitialDir));
  // A name with a folder opens that folder; the name is never shortened.
  if (!fFileName.empty()) dialog.selectFile(ToQt(fFileName));
  if (!Title.empty()) dialog.setWindowTitle(QString::fromStdString(Title));
  if (Save) dialog.setDefaultSuffix(QString::fromStdString(AsSuffix(defaultExt)));
  if (QWidget* places = dialog.findChild<QWidget*>(QStringLiteral("sidebar"))) places->setVisible(ShowPlacesBar);

  // The notifications, from here on (the set-up above fires none).
  // A selection change, after the dialog's own handling has put the
  // selection into the name box (a click, keys, or a typed name that the
  // list completes); the list and the detail view share one selection.
  if (auto* list = dialog.findChild<QAbstractItemView*>(QStringLiteral("listView")); list && list->selectionModel())
    QObject::connect(list->selectionModel(), &QItemSelectionModel::selectionChanged, &dialog,
                     [this] { IEGuardedHandler([this] { DoSelectionChange(); }); });
  else
    QObject::connect(&dialog, &QFileDialog::currentChanged, &dialog,
                     [this] { IEGuardedHandler([this] { DoSelectionChange(); }); });
  // Every change of the folder shown, however it came (the dialog's own
  // signal misses a typed folder).
  if (auto* model = dialog.findChild<QFileSystemModel*>())
    QObject::connect(model, &QFileSystemModel::rootPathChanged, &dialog,
                     [this] { IEGuardedHandler([this] { DoFolderChange(); }); });
  QObject::connect(&dialog, &QFileDialog::filterSelected, &dialog, [this, &dialog] {
    IEGuardedHandler([this, &dialog] { TypeChanged(dialog.ChosenIndex()); });
  });

  fHandle = &dialog;
  // A name chosen beforehand is previewed as one the user picks, once the
  // dialog is up (the notifications above came after selectFile).
  // (A timer object: a posted call waits while the dialog runs inside the
  // delivery of another posted call.)
  if (!fFileName.empty()) {
    auto* first = new QTimer(&dialog);
    first->setSingleShot(true);
    QObject::connect(first, &QTimer::timeout, &dialog, [this] { IEGuardedHandler([this] { DoSelectionChange(); }); });
    first->start(0);
  }
  bool result = false;
  try {
    result = TaskModalDialog(dialog);
    dialog.Close();
    if (result) {
      GetFileNames();
      const std::string suffix = AsSuffix(fDefaultExtension);
      const std::string ext = IEExtractFileExt(fFileName, false);
      if (!suffix.empty() && Lower(ext) != Lower(suffix))
        Options |= ofExtensionDifferent;
      else
        Options &= ~static_cast<TOpenOptions>(ofExtensionDifferent);
      fFilterIndex = fCurrentFilterIndex;
    }
  } catch (...) {
    fHandle = nullptr;
    throw;
  }
  fHandle = nullptr;
  return result;
}

void TOpenVizidAdDialog::GetFileNames() {
  Files.clear();
  WideFiles.Clear();
  if (!fHandle) return;
  std::string folder = FromQt(fHandle->directory().absolutePath());
  if (folder.empty() || folder.back() != '/') folder += '/';
  QStringList chosen = fHandle->selectedFiles();
  if (!(Options & ofAllowMultiSelect) && chosen.size() > 1) chosen = chosen.mid(0, 1);
  for (const QString& s : chosen) {
    std::string name = FromQt(s);
    if (name.empty()) continue;
    if (name.front() != '/') name = folder + name;
    Files.push_back(name);
    WideFiles.Add(name);
  }
  if (!Files.empty()) fFileName = Files.front();
}

bool TOpenVizidAdDialog::CanCloseCheck() {
  // The handler sees the names; the stored name changes only with a confirmed run.
  const std::string stored = fFileName;
  GetFileNames();
  fFileName = stored;
  bool canClose = false;
  try {
    canClose = DoCanClose();
  } catch (...) {
    Files.clear();
    WideFiles.Clear();
    throw;
  }
  Files.clear();
  WideFiles.Clear();
  return canClose;
}

bool TOpenVizidAdDialog::DoCanClose() {
  bool canClose = true;
  if (OnCanClose) OnCanClose(this, canClose);
  return canClose;
}

void TOpenVizidAdDialog::DoFolderChange() {
  if (OnFolderChange) OnFolderChange(this);
}

void TOpenVizidAdDialog::DoTypeChange() {
  if (OnTypeChange) OnTypeChange(this);
}

void TOpenVizidAdDialog::TypeChanged(int32_t Index) {
  fCurrentFilterPattern = IEFilterPattern(Filter, Index);
  fDefaultExtension = PatternExtension(fCurrentFilterPattern);
  if (fHandle && fHandle->acceptMode() == QFileDialog::AcceptSave)
    fHandle->setDefaultSuffix(QString::fromStdString(AsSuffix(fDefaultExtension)));
  if (Index != fCurrentFilterIndex) {
    fCurrentFilterIndex = Index;
    DoTypeChange();
  }
}
