/*
 * Runs a save-mode file dialog that edits the live parameter records of whatever is attached to
 * it. Execute copies those records, lets the base class run the window, and writes the copies back
 * unless a name was confirmed. Meanwhile DoShow, DoTypeChange and the typed-name signal all lead
 * to UpdateAdvanced, which asks FindTargetFormat for the format and sets the button by it. fKind
 * tells which class fAttached has, and the casts throughout rely on the two being changed
 * together.
 */
#include "dialogs/iesavedlg.h"

#include <QCheckBox>
#include <QFileDialog>
#include <QLineEdit>
#include <QPushButton>

#include "core/ieparams.h"
#include "core/ieview.h"
#include "core/zodizevi.h"
#include "dialogs/ieautofilter.h"
#include "io/iefileformats.h"
#include "io/iemio.h"
#include "io/vizidadio.h"
#include "platform/base/exceptions.h"
#include "views/iemview.h"
#include "views/iewindowutils.h"
#include "views/vizidadview.h"

namespace {

// The list a new save dialog offers (description, pattern).
const TIESaveFileType kSaveDialogTypes[] = {
    {"JPEG Bitmap (JPG)", "*.jpg"},
    {"CompuServe Bitmap (GIF)", "*.gif"},
    {"TIFF Bitmap (TIF)", "*.tif"},
    {"PaintBrush (PCX)", "*.pcx"},
    {"Portable Network Graphics (PNG)", "*.png"},
    {"Windows Bitmap (BMP)", "*.bmp"},
    {"OS/2 Bitmap (BMP)", "*.bmp"},
    {"Targa Bitmap (TGA)", "*.tga"},
    {"Portable PixMap (PXM)", "*.pxm"},
    {"Portable PixMap (PPM)", "*.ppm"},
    {"Portable GreyMap (PGM)", "*.pgm"},
    {"Portable Bitmap (PBM)", "*.pbm"},
    {"JPEG2000 (JP2)", "*.jp2"},
    {"JPEG2000 Code Stream (J2K)", "*.j2k"},
    {"Multipage PCX (DCX)", "*.dcx"},
};

}  // namespace

std::span<const TIESaveFileType> IESaveDialogTypes() { return kSaveDialogTypes; }

std::string IEFileTypesFilter(std::span<const TIESaveFileType> types) {
  std::string filter;
  for (const auto& type : types) {
    if (!filter.empty()) filter += '|';
    filter += std::string(type.Description) + '|' + type.Pattern;
  }
  return filter;
}

namespace {

// GIF is left out when its registry entry is absent or has no write function. The support update
// runs before that lookup, and the result is a snapshot taken at construction.
std::string DefaultSaveFilter() {
  UpdateGIFFormatSupport();
  const TIEFileFormatInfo* gif = FindFileFormatInfo(ioGIF);
  const bool gifWritable = gif && gif->WriteFunction.load();
  std::vector<TIESaveFileType> offered;
  for (const auto& type : kSaveDialogTypes)
    if (gifWritable || std::string(type.Pattern) != "*.gif") offered.push_back(type);
  return IEFileTypesFilter(offered);
}

// The options pages and file type of the registry entry that holds the
// extension; (0, 0) when none does.
void FormatOfExtension(const std::string& ext, uint16_t& pages, TIEFileFormatId& type) {
  pages = 0;
  type = ioUnknown;
  if (ext.empty()) return;
  if (const TIEFileFormatInfo* e = FindFileFormatInfoByExtension(ext)) {
    pages = e->DialogPage;
    type = e->FileType;
  }
}

// Looks the edit up by its Qt object name. It gives null when there is no dialog or no such child,
// and the callers then leave the name alone.
QLineEdit* FileNameBox(QFileDialog* dialog) {
  return dialog ? dialog->findChild<QLineEdit*>(QStringLiteral("fileNameEdit")) : nullptr;
}

}  // namespace

TSaveVizidAdDialog::TSaveVizidAdDialog(QObject* Parent) : TOpenVizidAdDialog(Parent) {
  PreviewEnabled = true;
  Filter = DefaultSaveFilter();
  // The button is also the context object, so the connection ends with it.
  QObject::connect(AdvancedButton, &QPushButton::clicked, AdvancedButton,
                   [this] { IEGuardedHandler([this] { AdvancedClick(); }); });
}

// Detaching here matters because the callback registered with a view captures this dialog and
// would otherwise be called after it is gone.
TSaveVizidAdDialog::~TSaveVizidAdDialog() { Detach(); }

// The :: reaches the free function; the bare name would find this member, which takes no
// arguments.
std::string TSaveVizidAdDialog::BuildAutoFilter() { return ::BuildAutoFilter(iefkSave, MsgLanguage); }

// ---------------------------------------------------------------------------
// The attached component or view

void TSaveVizidAdDialog::SetAttachedVizidAdIO(TObject* v) {
  if (!v || v == fAttached) return;
  TAttachedKind kind = akNone;
  TIEAbstractView* view = nullptr;
  if (dynamic_cast<TVizidAdIO*>(v)) {
    kind = akIO;
  } else if (dynamic_cast<TVizidAdMIO*>(v)) {
    kind = akMIO;
  } else if (auto* mview = dynamic_cast<TVizidAdMView*>(v)) {
    kind = akMView;
    view = mview;
  } else if (auto* eview = dynamic_cast<TVizidAdView*>(v)) {
    kind = akView;
    view = eview;
  }
  // Tested before Detach, so an object of an unsupported class leaves the present attachment in
  // place.
  if (kind == akNone) return;
  Detach();
  fAttached = v;
  fKind = kind;
  if (view) {
    // Views are no components: they say through their change callbacks that
    // they go (the view drops the record itself then).
    fView = view;
    // Ordinary bitmap changes are ignored. On destruction the fields are only cleared, without
    // RemoveBitmapChangeEvent, since the view disposes of the record.
    fViewRecord = view->RegisterBitmapChangeEvent([this](TObject*, bool destroying) {
      if (!destroying) return;
      fViewRecord = nullptr;
      fView = nullptr;
      fAttached = nullptr;
      fKind = akNone;
    });
  } else {
    if (auto* c = dynamic_cast<TComponent*>(v)) FreeNotification(c);
  }
  // The language is taken over once, at attachment, and only from the two I/O components;
  // attaching a view leaves MsgLanguage as it was.
  if (auto* io = dynamic_cast<TVizidAdIO*>(v)) MsgLanguage = io->MsgLanguage();
  if (auto* mio = dynamic_cast<TVizidAdMIO*>(v)) MsgLanguage = mio->MsgLanguage();
}

// fView tells how the attachment was watched: a view through its change record, a component
// through free notification. With nothing attached this does nothing, so it can be called
// repeatedly.
void TSaveVizidAdDialog::Detach() {
  if (fView && fViewRecord) fView->RemoveBitmapChangeEvent(fViewRecord);
  if (fAttached && !fView)
    if (auto* c = dynamic_cast<TComponent*>(fAttached)) RemoveFreeNotification(c);
  fView = nullptr;
  fViewRecord = nullptr;
  fAttached = nullptr;
  fKind = akNone;
}

void TSaveVizidAdDialog::Notification(TComponent* AComponent, TOperation Operation) {
  TOpenVizidAdDialog::Notification(AComponent, Operation);
  if (Operation == opRemove && AComponent && !fView && dynamic_cast<TObject*>(AComponent) == fAttached) {
    fAttached = nullptr;
    fKind = akNone;
  }
}

// The pointers are live, not copies, and their order is what pairs them with fSavedParams by
// index. With nothing attached the list is empty.
std::vector<TIOParamsVals*> TSaveVizidAdDialog::AttachedRecords() {
  std::vector<TIOParamsVals*> out;
  TVizidAdMIO* mio = nullptr;
  switch (fKind) {
    case akIO:
      out.push_back(&dynamic_cast<TVizidAdIO*>(fAttached)->Params());
      break;
    case akView:
      out.push_back(&dynamic_cast<TVizidAdView*>(fAttached)->GetIO()->Params());
      break;
    case akMIO:
      mio = dynamic_cast<TVizidAdMIO*>(fAttached);
      break;
    case akMView:
      mio = dynamic_cast<TVizidAdMView*>(fAttached)->GetMIO();
      break;
    case akNone:
      break;
  }
  if (mio)
    for (int32_t i = 0; i < mio->ParamsCount(); ++i)
      if (TIOParamsVals* p = mio->Params(i)) out.push_back(p);
  return out;
}

// ---------------------------------------------------------------------------
// Names and formats

std::string TSaveVizidAdDialog::FilterPatternExtension(const std::string& Pattern) {
  const size_t dot = Pattern.find('.');
  if (dot == std::string::npos) return {};
  const size_t semicolon = Pattern.find(';');
  // A first entry without a dot has no extension: "*;*.jpg" has its semicolon at 1 and its dot at
  // 2, so the result is empty.
  if (semicolon != std::string::npos && semicolon < dot) return {};
  std::string ext = Pattern.substr(dot, semicolon == std::string::npos ? std::string::npos : semicolon - dot);
  // Turns down a lone "." from "*." and the ".*" of "*.*", neither of which could be appended to a
  // name.
  if (ext.size() < 2 || ext.find_first_of("*?") != std::string::npos) return {};
  return ext;
}

std::string TSaveVizidAdDialog::ReplacedExtension(const std::string& Text, const std::string& Ext) {
  if (Text.empty() || Ext.empty()) return Text;
  const size_t slash = Text.rfind('/');
  const std::string folder = slash == std::string::npos ? std::string() : Text.substr(0, slash + 1);
  std::string name = slash == std::string::npos ? Text : Text.substr(slash + 1);
  if (name.empty()) return Text;
  // Only the last extension goes; a leading dot starts a name, not an extension.
  const size_t dot = name.rfind('.');
  if (dot != std::string::npos && dot > 0) name.erase(dot);
  return folder + name + Ext;
}

std::string TSaveVizidAdDialog::NameExtension(const std::string& Path) {
  const size_t slash = Path.rfind('/');
  return IEExtractFileExt(slash == std::string::npos ? Path : Path.substr(slash + 1), true);
}

void TSaveVizidAdDialog::FindTargetFormat(uint16_t& Pages, TIEFileFormatId& FileType) {
  const std::string ext = NameExtension(GetFilePath());
  // DefaultExt stands in only for a missing extension. A typed but unregistered one goes straight
  // on to the pattern.
  FormatOfExtension(ext.empty() ? DefaultExt : ext, Pages, FileType);
  // Both values must be unset: a known format without options pages has page 0 but a real type,
  // and must not be replaced by the pattern's format.
  if (Pages == 0 && FileType == ioUnknown && !fCurrentFilterPattern.empty()) {
    // The pattern's extension read as a file name's: from its last dot on.
    const size_t dot = fCurrentFilterPattern.rfind('.');
    if (dot != std::string::npos) FormatOfExtension(fCurrentFilterPattern.substr(dot), Pages, FileType);
  }
}

void TSaveVizidAdDialog::UpdateAdvanced() {
  uint16_t pages = 0;
  TIEFileFormatId type = ioUnknown;
  FindTargetFormat(pages, type);
  // Writes into the live record while the user is still typing; Execute undoes it on cancel. For
  // an attached view the type is set only in AdvancedClick.
  if (fKind == akIO) dynamic_cast<TVizidAdIO*>(fAttached)->Params().FileType = type;
  AdvancedButton->setEnabled(pages != 0);
}

// Works the format out afresh instead of relying on the button's state. The single-record kinds
// store the type before their options open; the multi-image kinds are passed the pages alone.
void TSaveVizidAdDialog::AdvancedClick() {
  uint16_t pages = 0;
  TIEFileFormatId type = ioUnknown;
  FindTargetFormat(pages, type);
  if (pages == 0) return;
  switch (fKind) {
    case akIO: {
      auto* io = dynamic_cast<TVizidAdIO*>(fAttached);
      io->Params().FileType = type;
      io->DoPreviews(pages);
      break;
    }
    case akMIO:
      dynamic_cast<TVizidAdMIO*>(fAttached)->DoPreviews(-1, pages);
      break;
    case akMView:
      dynamic_cast<TVizidAdMView*>(fAttached)->GetMIO()->DoPreviews(-1, pages);
      break;
    case akView: {
      TVizidAdIO* io = dynamic_cast<TVizidAdView*>(fAttached)->GetIO();
      io->Params().FileType = type;
      io->DoPreviews(pages);
      break;
    }
    case akNone:
      break;
  }
}

void TSaveVizidAdDialog::ReplaceExtension() {
  QLineEdit* box = FileNameBox(Handle());
  if (!box) return;
  const std::string typed = box->text().toStdString();
  const std::string replaced = ReplacedExtension(typed, FilterPatternExtension(fCurrentFilterPattern));
  // An unchanged name is not set again. A changed one emits textChanged, which runs UpdateAdvanced
  // through the connection made in DoShow.
  if (replaced != typed) box->setText(QString::fromStdString(replaced));
}

// ---------------------------------------------------------------------------
// The run

bool TSaveVizidAdDialog::Execute() {
  // Thrown before OnCreateCustomControls, so neither custom-control event fires for this failure.
  if (!fAttached) throw Exception("Cannot execute TSaveVizidAdDialog with AttachedVizidAdIO empty.");
  // OnDestroyCustomControls ends every run, also one that raises.
  struct TEnd {
    TSaveVizidAdDialog& d;
    ~TEnd() {
      if (d.OnDestroyCustomControls) d.OnDestroyCustomControls(&d);
    }
  };
  if (OnCreateCustomControls) OnCreateCustomControls(this);
  TEnd end{*this};
  PreviewEnabled = (ExOptions & sdShowPreview) != 0;
  Template = PreviewEnabled ? "IDD_IETEMPLATE" : "IDD_IETEMPLATE1";
  if (AutoSetFilter) Filter = BuildAutoFilter();
  AdvancedButton->setVisible((ExOptions & sdShowAdvanced) != 0);
  ApplyLanguage();
  AdvancedButton->setGeometry(ShowPlacesBar ? 474 : 333, 0, 75, 23);
  PreviewCheck->setVisible(PreviewEnabled);

  // A copy of every record the run may change.
  const std::vector<TIOParamsVals*> records = AttachedRecords();
  // Leaves before fSavedParams is cleared, so the copies of an earlier run remain; the end event
  // still fires.
  if ((fKind == akMIO || fKind == akMView) && records.empty()) return false;
  // The copies must be complete before UpdateAdvanced below, which may already change a record's
  // FileType.
  fSavedParams.clear();
  for (TIOParamsVals* p : records) {
    auto copy = std::make_unique<TIOParamsVals>();
    copy->Assign(*p);
    fSavedParams.push_back(std::move(copy));
  }
  UpdateAdvanced();

  bool result = false;
  try {
    result = DoExecute(true);
  } catch (...) {
    // A run that raises has confirmed nothing.
    result = false;
    // The records are fetched again because the attachment can change or vanish during the run,
    // leaving the old pointers dangling. The loop stops at the shorter list, so a detached dialog
    // restores nothing.
    const std::vector<TIOParamsVals*> now = AttachedRecords();
    for (size_t i = 0; i < now.size() && i < fSavedParams.size(); ++i) now[i]->Assign(*fSavedParams[i]);
    throw;
  }
  if (!result) {
    const std::vector<TIOParamsVals*> now = AttachedRecords();
    for (size_t i = 0; i < now.size() && i < fSavedParams.size(); ++i) now[i]->Assign(*fSavedParams[i]);
  } else {
    // A confirmed name without an extension gets the chosen type's.
    const std::string name = FileName();
    // With "*.png" chosen, "photo" becomes "photo.png", while "photo.v2" already has an extension
    // and stays. A pattern such as "*.*" adds nothing.
    if (!name.empty() && NameExtension(name).empty()) {
      const std::string named = name + FilterPatternExtension(fCurrentFilterPattern);
      SetFileName(named);
      if (!Files.empty()) {
        Files.front() = named;
        // Rebuilt from Files so that both lists carry the completed name.
        WideFiles.Clear();
        for (const std::string& f : Files) WideFiles.Add(f);
      }
    }
  }
  return result;
}

void TSaveVizidAdDialog::DoShow() {
  // The panels first: "Advanced..." is in the information panel.
  TOpenVizidAdDialog::DoShow();
  // The typed name is followed as it changes, while this run's window lasts
  // (type changes come through DoTypeChange).
  if (QLineEdit* box = FileNameBox(Handle()); box && RunScope())
    QObject::connect(box, &QLineEdit::textChanged, RunScope(),
                     [this] { IEGuardedHandler([this] { UpdateAdvanced(); }); });
  // The connection reports only later edits, so the name the window opens with is handled here.
  UpdateAdvanced();
}

// Relies on fCurrentFilterPattern already holding the new type's pattern. The name is rewritten
// first because its extension outranks the pattern in FindTargetFormat; the old one would
// otherwise still decide the format.
void TSaveVizidAdDialog::DoTypeChange() {
  ReplaceExtension();
  UpdateAdvanced();
  TOpenVizidAdDialog::DoTypeChange();
}
