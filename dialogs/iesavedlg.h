// The save image dialog: the open dialog's window in save mode, working on
// the parameter record of an attached I/O component, multi-image I/O
// component, thumbnail view or editing view.
//
// Before each run the dialog keeps a copy of every record it may touch (all
// the images' records of a multi-image component) and puts them back when the
// user cancels, so that settings made through "Advanced..." only survive a
// confirmed save. While the dialog runs, the typed name and the chosen type
// are followed: a type change gives the name that type's extension, and the
// format the name or the type points to decides whether "Advanced..." (the
// format-parameters dialog) is enabled. Nothing is followed after the run.
// With sdShowPreview the open dialog's preview panel shows the file selected
// in the list; "Advanced..." sits in its information panel.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "core/iefiletypes.h"
#include "dialogs/ieopensavedlg.h"

class QWidget;

// One entry of a save file-type list: its description and pattern.
struct TIESaveFileType {
  const char* Description;
  const char* Pattern;
};
// The file types a new save dialog offers, in order. The main window's
// "Save Image(s) As..." offers the first seven of them.
std::span<const TIESaveFileType> IESaveDialogTypes();
// "description|pattern|description|pattern..." of the given types.
std::string IEFileTypesFilter(std::span<const TIESaveFileType> types);
class TIOParamsVals;
struct TIEBitmapChangeRecord;
class TIEAbstractView;

// Options of the save dialog (a set of bits).
enum TIESaveDlgOpt : uint32_t {
  sdShowPreview = 1u << 0,   // the file preview beside the list
  sdShowAdvanced = 1u << 1,  // the "Advanced..." button
};
using TIESaveDlgOpts = uint32_t;

class TSaveVizidAdDialog : public TOpenVizidAdDialog {
public:
  explicit TSaveVizidAdDialog(QObject* Parent = nullptr);
  ~TSaveVizidAdDialog() override;

  // Runs the save dialog; true when the user confirmed a name, FileName then
  // holding it (with the chosen type's extension when the name had none).
  // Raises when nothing is attached; false without a dialog when an attached
  // multi-image component or thumbnail view holds no image.
  bool Execute() override;

  TIESaveDlgOpts ExOptions = sdShowPreview | sdShowAdvanced;

  // The component or view whose record the dialog works on: a TVizidAdIO,
  // TVizidAdMIO, TVizidAdMView or TVizidAdView. Nil and objects of other
  // classes are ignored. Freeing the component, or destroying the view,
  // detaches it.
  TObject* AttachedVizidAdIO() const { return fAttached; }
  void SetAttachedVizidAdIO(TObject* v);

  // The copies taken at the start of the last run (the first image's record
  // first; one per image of a multi-image component). Empty before the first run.
  const std::vector<std::unique_ptr<TIOParamsVals>>& SavedParams() const { return fSavedParams; }

  // The save dialog lists the writable formats.
  std::string BuildAutoFilter() override;

  // The extension a filter pattern stands for: from its first "." up to its
  // first ";" ("*.jpg;*.jpeg" gives ".jpg"); empty for a pattern without
  // one or with a wildcard in it.
  static std::string FilterPatternExtension(const std::string& Pattern);
  // A typed name with its last extension replaced by Ext, the typed folder
  // kept: "a.b.jpg" gives "a.b.tif", "sub/x.jpg" "sub/x.tif", "x" "x.tif",
  // ".hidden" ".hidden.tif". An empty name, a bare folder or an empty Ext
  // leave the text as it was.
  static std::string ReplacedExtension(const std::string& Text, const std::string& Ext);
  // The extension (dot included, lower case) of the name part of a path
  // ("" for "<folder>/a.b/x").
  static std::string NameExtension(const std::string& Path);

  // The options pages and the file type of the format the dialog now points
  // to: the typed name's extension, else DefaultExt, else the chosen entry's
  // pattern; (0, 0) when none is known.
  void FindTargetFormat(uint16_t& Pages, TIEFileFormatId& FileType);
  // Follows FindTargetFormat: the attached I/O component's FileType, and
  // whether "Advanced..." is enabled.
  void UpdateAdvanced();
  // "Advanced...": the format-parameters dialog for the target format on the
  // attached record (on every image's record of a multi-image component).
  void AdvancedClick();

protected:
  // Rewrites the file-name box with the chosen type's extension.
  virtual void ReplaceExtension();
  void DoShow() override;
  void DoTypeChange() override;
  void Notification(TComponent* AComponent, TOperation Operation) override;

private:
  enum TAttachedKind { akNone, akIO, akMIO, akMView, akView };
  // The records the dialog works on, the first image's first.
  std::vector<TIOParamsVals*> AttachedRecords();
  void Detach();

  TObject* fAttached = nullptr;
  TAttachedKind fKind = akNone;
  TIEAbstractView* fView = nullptr;
  TIEBitmapChangeRecord* fViewRecord = nullptr;
  std::vector<std::unique_ptr<TIOParamsVals>> fSavedParams;
};
