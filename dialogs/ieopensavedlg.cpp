#include "dialogs/ieopensavedlg.h"

#include <QAbstractItemView>
#include <QApplication>
#include <QItemSelectionModel>
#include <QCheckBox>
#include <QComboBox>
#include <QCompleter>
#include <QFrame>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QFileIconProvider>
#include <QFileInfo>
#include <QTimer>
#include <QFileSystemModel>
#include <QGridLayout>
#include <QIcon>
#include <QLineEdit>
#include <QMimeDatabase>
#include <QMimeType>
#include <QPointer>
#include <QShowEvent>
#include <QSignalBlocker>
#include <QStringList>
#include <QToolButton>

#include <algorithm>
#include <map>
#include <mutex>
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
// The dialog window

namespace {

// The folder the last of the dialogs' windows showed: where a new window
// would start when a run names none (the toolkit's windows start in the
// folder the last of them visited).
QString& LastFolder() {
  static QString folder;
  return folder;
}

// The file list's types and icons, found from each name. The toolkit's own
// provider reads the first kilobytes of every file whose name says nothing
// (no extension, or one several types share) to tell its type, on the
// window's thread, each time the folder shown changes: a folder of
// thousands of camera files held the window for seconds.
//
// A type's icon and description are found once and kept by its extension:
// an icon theme lookup walks the theme's folders, and a description is read
// from the type's definition, and the file model asks for both for every
// file whose details it takes in, on the window's thread (a folder of a
// thousand files held it for seconds; the toolkit keeps no icon a lookup
// did not find). The model asks from its gathering thread and the window's.
class TIETypesByName final : public QFileIconProvider {
public:
  QIcon icon(const QFileInfo& info) const override {
    if (!info.isFile()) return QFileIconProvider::icon(info);
    return Of(info).Icon;
  }
  QString type(const QFileInfo& info) const override {
    if (!info.isFile()) return QFileIconProvider::type(info);
    return Of(info).Type;
  }

private:
  struct TKind {
    QIcon Icon;
    QString Type;
  };
  // Files are told apart by their extension alone (the last, or the last
  // two where there are two: "tar.gz"), and a name without one is a file of
  // no known type: the type database's match of a name runs its patterns,
  // some of them regular expressions, each time, so each extension is
  // matched once.
  static QString KeyOf(const QFileInfo& info) {
    const QString name = info.fileName();
    const qsizetype last = name.lastIndexOf(QLatin1Char('.'));
    if (last <= 0) return QString();
    const qsizetype before = name.lastIndexOf(QLatin1Char('.'), last - 1);
    return name.mid(before > 0 ? before : last).toLower();
  }
  TKind Of(const QFileInfo& info) const {
    const QString key = KeyOf(info);
    {
      const std::lock_guard<std::mutex> g(fKindsLock);
      const auto found = fKinds.find(key);
      if (found != fKinds.end()) return found->second;
    }
    const QMimeType mime = key.isEmpty() ? fMimeTypes.mimeTypeForName(QStringLiteral("application/octet-stream"))
                                         : fMimeTypes.mimeTypeForFile(QLatin1String("file") + key,
                                                                      QMimeDatabase::MatchExtension);
    // Many extensions are of one type (every unknown one, a folder of
    // made-up names): the theme and the description are looked up once a type.
    TKind kind;
    bool known = false;
    {
      const std::lock_guard<std::mutex> g(fKindsLock);
      const auto found = fByType.find(mime.name());
      if (found != fByType.end()) {
        kind = found->second;
        known = true;
      }
    }
    if (!known) {
      kind.Icon = QIcon::fromTheme(mime.iconName());
      if (kind.Icon.isNull()) kind.Icon = QFileIconProvider::icon(QAbstractFileIconProvider::File);
      kind.Type = mime.comment().isEmpty() ? mime.name() : mime.comment();
    }
    const std::lock_guard<std::mutex> g(fKindsLock);
    fByType.emplace(mime.name(), kind);
    return fKinds.emplace(key, kind).first->second;
  }
  QMimeDatabase fMimeTypes;
  mutable std::mutex fKindsLock;
  mutable std::map<QString, TKind> fKinds;   // by extension (fKindsLock)
  mutable std::map<QString, TKind> fByType;  // by the type's name (fKindsLock)
};

// Made before the window and gone after it: its file model asks the
// provider to the last.
struct TIEFileDialogTypes {
  TIETypesByName Types;
};

}  // namespace

class TIEFileDialogWindow : private TIEFileDialogTypes, public QFileDialog {
public:
  TIEFileDialogWindow(TOpenVizidAdDialog* owner, QWidget* parent) : QFileDialog(parent), fOwner(owner) {
    setObjectName(QStringLiteral("TOpenVizidAdDialog"));
    // Before anything else: the settings below go to Qt's own widgets.
    setOption(QFileDialog::DontUseNativeDialog, true);
    setIconProvider(&Types);
    // What a new window starts with, which every later run starts from again.
    InitialSize = size();
    InitialFilter = filter();
    InitialFocus = focusWidget();
    if (auto* model = findChild<QFileSystemModel*>()) {
      InitialNames = model->nameFilters();
      QObject::connect(model, &QFileSystemModel::rootPathChanged, this,
                       [](const QString& path) { LastFolder() = path; });
    }
  }

  // The entry (1-based) the type list shows.
  int32_t ChosenIndex() const {
    if (auto* combo = findChild<QComboBox*>(QStringLiteral("fileTypeCombo"))) return combo->currentIndex() + 1;
    return static_cast<int32_t>(nameFilters().indexOf(selectedNameFilter())) + 1;
  }

  // The preview panels are the component's: they never go down with the window.
  ~TIEFileDialogWindow() override { fOwner->TakeBackPreviewPanels(); }

  // A run begins: the window as a new one would show, before the run's own
  // settings (a run after the first finds what the one before left).
  void BeginRun(bool reused) {
    Shown = false;
    Closed = false;
    Run = std::make_unique<QObject>();
    if (!reused) return;
    resize(InitialSize);
    setFilter(InitialFilter);
    // Nothing chosen, nothing typed.
    if (auto* list = findChild<QAbstractItemView*>(QStringLiteral("listView")); list && list->selectionModel())
      list->selectionModel()->clear();
    if (auto* box = findChild<QLineEdit*>(QStringLiteral("fileNameEdit"))) box->clear();
    // The focus where a new window has it.
    if (InitialFocus)
      InitialFocus->setFocus();
    else if (QWidget* f = focusWidget())
      f->clearFocus();
  }

  // The run's connections and timers end with it, and the window, out of
  // sight until the next run, watches no folder: its file model would go on
  // listing the folder shown again at every change in it, for nobody.
  void EndRun() {
    Run.reset();
    auto* model = findChild<QFileSystemModel*>();
    if (!model || Parked) return;
    ParkedFolder = model->rootPath();
    model->setOption(QFileSystemModel::DontWatchForChanges, true);
    Parked = true;
  }

  // Before a run sets its folder: the model watches again, and lists the
  // folder the run shows afresh (what it holds of the folder shown last is
  // as old as the last run). Its root, moved away unseen by the window's
  // own handlers (its history, the last folder), makes it so.
  void Unpark() {
    auto* model = findChild<QFileSystemModel*>();
    if (!model || !Parked) return;
    model->setOption(QFileSystemModel::DontWatchForChanges, false);
    {
      const QSignalBlocker quiet(model);
      model->setRootPath(QString());
    }
    ParkedRoot = model->rootPath();
  }

  // After a run has set its folder: one that set none (or one that is gone)
  // shows the folder the window showed last.
  void UnparkFolder() {
    if (!Parked) return;
    Parked = false;
    auto* model = findChild<QFileSystemModel*>();
    if (model && model->rootPath() == ParkedRoot && !ParkedFolder.isEmpty()) setDirectory(ParkedFolder);
  }

  QSize InitialSize;
  QDir::Filters InitialFilter;
  QStringList InitialNames;
  QPointer<QWidget> InitialFocus;
  std::unique_ptr<QObject> Run;
  bool Shown = false;
  bool Closed = false;
  // Between runs: the folder shown last, and the model's root meanwhile.
  bool Parked = false;
  QString ParkedFolder, ParkedRoot;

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
    // The name box's list of completions is a window of its own: it goes
    // out of sight with the dialog's (a window that went down took it along).
    if (auto* box = findChild<QLineEdit*>(QStringLiteral("fileNameEdit")))
      if (QCompleter* completer = box->completer(); completer && completer->popup()) completer->popup()->hide();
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

  const bool reused = fWindow != nullptr;
  TIEFileDialogWindow& dialog = Window();
  dialog.BeginRun(reused);
  dialog.Unpark();
  // The run's end, however it ends: the window stays for the next run.
  struct TRunEnd {
    TOpenVizidAdDialog& d;
    TIEFileDialogWindow& w;
    ~TRunEnd() {
      d.fHandle = nullptr;
      if (!w.Closed) {
        // Left by an exception: the window goes out of sight without its panels.
        w.hide();
        d.TakeBackPreviewPanels();
      }
      w.EndRun();
    }
  } runEnd{*this, dialog};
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
  dialog.setNameFilters(filters);
  if (!filters.isEmpty()) {
    dialog.selectNameFilter(filters[fCurrentFilterIndex - 1]);
  } else if (reused) {
    // No entries: the names a new window shows.
    if (auto* model = dialog.findChild<QFileSystemModel*>()) model->setNameFilters(dialog.InitialNames);
  }
  if (!fInitialDir.empty())
    dialog.setDirectory(ToQt(fInitialDir));
  else if (reused && !LastFolder().isEmpty())
    dialog.setDirectory(LastFolder());
  dialog.UnparkFolder();
  // A name with a folder opens that folder; the name is never shortened.
  if (!fFileName.empty()) dialog.selectFile(ToQt(fFileName));
  // The toolkit's own caption for the mode unless the component has one.
  if (!Title.empty())
    dialog.setWindowTitle(QString::fromStdString(Title));
  else if (reused)
    dialog.setWindowTitle(Save ? QFileDialog::tr("Save As") : QFileDialog::tr("Open"));
  dialog.setDefaultSuffix(Save ? QString::fromStdString(AsSuffix(defaultExt)) : QString());
  if (QWidget* places = dialog.findChild<QWidget*>(QStringLiteral("sidebar"))) places->setVisible(ShowPlacesBar);

  // The notifications, from here on (the set-up above fires none), for this
  // run only.
  QObject* run = dialog.Run.get();
  // A selection change, after the dialog's own handling has put the
  // selection into the name box (a click, keys, or a typed name that the
  // list completes); the list and the detail view share one selection.
  if (auto* list = dialog.findChild<QAbstractItemView*>(QStringLiteral("listView")); list && list->selectionModel())
    QObject::connect(list->selectionModel(), &QItemSelectionModel::selectionChanged, run,
                     [this] { IEGuardedHandler([this] { DoSelectionChange(); }); });
  else
    QObject::connect(&dialog, &QFileDialog::currentChanged, run,
                     [this] { IEGuardedHandler([this] { DoSelectionChange(); }); });
  // Every change of the folder shown, however it came (the dialog's own
  // signal misses a typed folder).
  if (auto* model = dialog.findChild<QFileSystemModel*>())
    QObject::connect(model, &QFileSystemModel::rootPathChanged, run,
                     [this] { IEGuardedHandler([this] { DoFolderChange(); }); });
  QObject::connect(&dialog, &QFileDialog::filterSelected, run, [this, &dialog] {
    IEGuardedHandler([this, &dialog] { TypeChanged(dialog.ChosenIndex()); });
  });

  fHandle = &dialog;
  // A name chosen beforehand is previewed as one the user picks, once the
  // dialog is up (the notifications above came after selectFile).
  // (A timer object: a posted call waits while the dialog runs inside the
  // delivery of another posted call.)
  if (!fFileName.empty()) {
    auto* first = new QTimer(run);
    first->setSingleShot(true);
    QObject::connect(first, &QTimer::timeout, run, [this] { IEGuardedHandler([this] { DoSelectionChange(); }); });
    first->start(0);
  }
  const bool result = TaskModalDialog(dialog);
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
  return result;
}

TIEFileDialogWindow& TOpenVizidAdDialog::Window() {
  QWidget* owner = OwnerWindow();
  auto* window = static_cast<TIEFileDialogWindow*>(fWindow.data());
  if (!window) {
    window = new TIEFileDialogWindow(this, owner);
    fWindow = window;
    // The grid as a new window has it: the panels go right of its columns
    // (the list's row) and under its rows.
    if (auto* grid = qobject_cast<QGridLayout*>(window->layout())) {
      fPictureColumn = grid->columnCount();
      fInfoRow = grid->rowCount();
    }
  } else if (owner != window && window->parentWidget() != owner) {
    // (The window itself, put away, may still count as the active one.)
    window->setParent(owner, window->windowFlags());
  }
  return *window;
}

QObject* TOpenVizidAdDialog::RunScope() const {
  return fHandle ? fHandle->Run.get() : nullptr;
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
