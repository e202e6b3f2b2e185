// The open image dialog: a non-visual component that runs the desktop's file
// dialog (Qt's own, not the platform's native one) over the active window
// with the family's file-type list, and gives back the chosen absolute names.
//
// TIECommonDialog is the base every file dialog of the family derives from:
// the message language, the run as a task-modal dialog and the show and close
// notifications. TOpenVizidAdDialog builds one dialog window per Execute and
// keeps its properties between runs.
//
// Filters keep the family's "description|pattern;pattern|..." form. At the
// dialog each entry becomes one name filter showing its description; its
// patterns match without regard to case, and "*.*" matches every name.
//
// An exception raised while the dialog window runs (in the component's
// handling or in a caller's event) goes to IEHandleException
// (views/iewindowutils.h) and the dialog keeps running.
#pragma once
#include <QObject>
#include <QStringList>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "core/ieevents.h"
#include "core/ielists.h"
#include "core/zodizevi.h"
#include "platform/base/component.h"

class QDialog;
class QFileDialog;
class QWidget;
class TIEFileDialogWindow;

// Options of a file dialog (a set of bits).
enum TOpenOption : uint32_t {
  ofReadOnly = 1u << 0,
  ofOverwritePrompt = 1u << 1,
  ofHideReadOnly = 1u << 2,
  ofNoChangeDir = 1u << 3,
  ofShowHelp = 1u << 4,
  ofNoValidate = 1u << 5,
  ofAllowMultiSelect = 1u << 6,
  ofExtensionDifferent = 1u << 7,
  ofPathMustExist = 1u << 8,
  ofFileMustExist = 1u << 9,
  ofCreatePrompt = 1u << 10,
  ofShareAware = 1u << 11,
  ofNoReadOnlyReturn = 1u << 12,
  ofNoTestFileCreate = 1u << 13,
  ofNoNetworkButton = 1u << 14,
  ofNoLongNames = 1u << 15,
  ofOldStyleDialog = 1u << 16,
  ofNoDereferenceLinks = 1u << 17,
  ofEnableIncludeNotify = 1u << 18,
  ofEnableSizing = 1u << 19,
  ofDontAddToRecent = 1u << 20,
  ofForceShowHidden = 1u << 21,
};
using TOpenOptions = uint32_t;

// Asked when the user confirms a choice; CanClose comes preset true.
using TCloseQueryEvent = std::function<void(TObject* Sender, bool& CanClose)>;

// One entry of a filter as the dialog shows it: the description, and the
// patterns of the pattern half split at ";" (empty ones dropped, "*.*" as "*").
struct TIEFilterEntry {
  std::string Description;
  std::vector<std::string> Patterns;
};
// The entries of "desc|pat;pat|desc|pat...", in order (a description without
// its pattern half gets no patterns).
std::vector<TIEFilterEntry> IEParseFilter(const std::string& filter);
// The same as Qt name filters: description + " (" + patterns joined by blanks
// + ")", one per entry, so index i is filter entry i + 1.
QStringList IEFilterToNameFilters(const std::string& filter);
// The pattern half of entry index (1-based) of a filter; "" when there is none.
std::string IEFilterPattern(const std::string& filter, int32_t index);

class TIECommonDialog : public QObject, public TComponent {
public:
  // The dialog's window is shown over the window of the nearest widget up
  // the parent chain, else over the active window.
  explicit TIECommonDialog(QObject* Parent = nullptr);
  ~TIECommonDialog() override;

  TMsgLanguage MsgLanguage = msSystem;
  // Kept for callers; the look follows the desktop.
  bool Ctl3D = true;
  int32_t HelpContext = 0;
  // The name of the extra controls' layout; kept for callers.
  std::string Template;
  TNotifyEvent OnClose, OnShow;
  // Whether the dialog shows its list of places beside the files.
  bool ShowPlacesBar = true;
  // Whether the preview's information panel sits under the file list.
  bool ExtendedDialog = true;

  // The dialog's window while it runs; nullptr outside a run.
  QFileDialog* Handle() const;

  // Runs the dialog; true when the user confirmed a choice.
  virtual bool Execute() = 0;

protected:
  // The window the dialog is shown over.
  QWidget* OwnerWindow();
  // Runs the built dialog modally (the window active before is active again
  // afterwards); answers whether it was accepted.
  virtual bool TaskModalDialog(QDialog& Dialog);
  // The window's show and close notifications: the base fires OnShow / OnClose.
  virtual void DoShow();
  virtual void DoClose();

  TIEFileDialogWindow* fHandle = nullptr;
  friend class TIEFileDialogWindow;
};

class TOpenVizidAdDialog : public TIECommonDialog {
public:
  explicit TOpenVizidAdDialog(QObject* Parent = nullptr);
  ~TOpenVizidAdDialog() override;

  // Runs the open dialog. With AutoSetFilter the filter is first built
  // afresh from the format registry in MsgLanguage.
  bool Execute() override;

  bool AutoSetFilter = true;
  // Used by the preview panel.
  bool AlwaysAnimate = false;
  bool AutoAdjustDPI = false;
  bool FilteredAdjustDPI = false;
  bool ShowAllFrames = true;
  bool PreviewEnabled = true;

  TOpenOptions Options = ofHideReadOnly;
  std::string Filter;
  // 1-based entry of Filter; read while the dialog runs, the entry now chosen.
  // A stored 0 makes the next run take the entry from FileName's extension.
  int32_t FilterIndex() const;
  void SetFilterIndex(int32_t v) { fFilterIndex = v; }
  const std::string& InitialDir() const { return fInitialDir; }
  // A trailing "/" is dropped, except from the root "/".
  void SetInitialDir(const std::string& v);
  std::string Title;
  std::string DefaultExt;
  // Read while the dialog runs, the name now selected in it (GetFilePath);
  // otherwise the stored name, which the next run starts with.
  std::string FileName() const;
  void SetFileName(const std::string& v) { fFileName = v; }

  // The chosen absolute names (UTF-8), the same in both lists. Emptied at the
  // start of every run and after OnCanClose.
  std::vector<std::string> Files;
  TIEWideStrings WideFiles;

  TNotifyEvent OnSelectionChange, OnFolderChange, OnTypeChange;
  TCloseQueryEvent OnCanClose;
  TNotifyEvent OnCreateCustomControls, OnDestroyCustomControls;

  // The entry (1-based) of Filter in which the name's lower-case extension,
  // dot included, first occurs, descriptions included; 1 for a name without
  // an extension or one that does not occur.
  int32_t FilterIndexFromName(const std::string& Name) const;
  // The family's list of readable formats in MsgLanguage.
  virtual std::string BuildAutoFilter();
  // The path now selected in the running dialog ("" outside a run).
  std::string GetFilePath() const;

protected:
  // Runs the dialog window in open or save mode; true when a choice came back.
  bool DoExecute(bool Save);
  // Collects the names, asks DoCanClose and empties the lists again.
  bool CanCloseCheck();
  virtual bool DoCanClose();
  virtual void DoSelectionChange();
  virtual void DoFolderChange();
  virtual void DoTypeChange();
  // The user chose entry Index (1-based) of the filter list.
  void TypeChanged(int32_t Index);
  // The running dialog's chosen names into Files, WideFiles and FileName.
  void GetFileNames();

  // The pattern half of the entry now chosen.
  std::string fCurrentFilterPattern;
  int32_t fCurrentFilterIndex = 1;
  // The extension a typed name without one gets (save dialogs), from the
  // chosen entry's first pattern.
  std::string fDefaultExtension;
  friend class TIEFileDialogWindow;

private:
  int32_t fFilterIndex = 1;
  std::string fInitialDir;
  std::string fFileName;
};
