// In-place editing of the vector view's texts and memos: a frameless line
// edit over a text and the formatted-text editor over a memo, both children of
// the viewport laid over the object at the view's zoom, and the view's keys
// and focus around them. The object gets the editor's text back when editing
// ends; streams and copies made meanwhile read the editor's current text.
#include <QFocusEvent>
#include <QFontMetrics>
#include <QKeyEvent>
#include <QPalette>
#include <algorithm>
#include <cmath>

#include "core/ietextcode.h"
#include "views/ievect.h"
#include "views/ietextc.h"
#include "views/iewindowutils.h"

namespace {
constexpr uint16_t kKeyEscape = 27;

QColor ToQColor(TColor c) { return QColor(GetRValue(c), GetGValue(c), GetBValue(c)); }

// The editing rectangle of an object in client pixels, put in order.
QRect ClientBox(const TRect& r, int32_t extra) {
  const int32_t l = std::min(r.Left, r.Right), t = std::min(r.Top, r.Bottom);
  const int32_t w = std::abs(r.Right - r.Left) + extra, h = std::abs(r.Bottom - r.Top) + extra;
  return QRect(l, t, std::max(1, w), std::max(1, h));
}

uint8_t StylesOf(const TIEVLogFont& lf) {
  return static_cast<uint8_t>((lf.Weight >= 700 ? fsBold : 0) | (lf.Italic ? fsItalic : 0) |
                              (lf.Underline ? fsUnderline : 0) | (lf.StrikeOut ? fsStrikeOut : 0));
}

std::string FaceOf(const TIEVLogFont& lf) { return lf.FaceName.empty() ? std::string("Arial") : lf.FaceName; }

// The platform key code of a key press: the editor's codes, Esc, else the typed character.
uint16_t KeyCodeOf(const QKeyEvent* event) {
  uint16_t code = event->key() == Qt::Key_Escape ? kKeyEscape : TIETextControl::KeyCode(event->key());
  if (code == 0 && !event->text().isEmpty()) code = event->text().at(0).unicode();
  return code;
}
}  // namespace

// The editors' keys and the memo editor's background: the picture under the
// memo is asked from the view at each paint and not kept.
class TIEVTextEditFilter : public QObject {
public:
  explicit TIEVTextEditFilter(TVizidAdVect* view) : fView(view) {}

  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() == QEvent::KeyPress) {
      bool consumed = false;
      IEGuardedHandler([&] { consumed = fView->EditorKey(watched, static_cast<QKeyEvent*>(event)); });
      return consumed;
    }
    if (event->type() == QEvent::Paint && watched == fView->fMemoEdit) {
      TIETextControl* memo = fView->fMemoEdit;
      memo->BackgroundBitmap = fView->GetBackBuffer();
      static_cast<QObject*>(memo)->event(event);
      memo->BackgroundBitmap = nullptr;
      return true;
    }
    return false;
  }

private:
  TVizidAdVect* fView;
};

void TVizidAdVect::CreateTextEditors() {
  fEditFilter = new TIEVTextEditFilter(this);
  fTextEdit = new TIEEdit(viewport());
  fTextEdit->setFrame(false);
  fTextEdit->hide();
  fTextEdit->installEventFilter(fEditFilter);
  connect(fTextEdit, &QLineEdit::textChanged, this, [this] { IEGuardedHandler([this] { TextEditChanged(); }); });
  fMemoEdit = new TIETextControl(viewport());
  fMemoEdit->hide();
  fMemoEdit->installEventFilter(fEditFilter);
}

bool TVizidAdVect::IsEditingText() const { return fEditorOpen; }

void TVizidAdVect::OpenTextEditor(int32_t hobj) {
  if (fEditorOpen) EndTextEditing(true);
  const int32_t h = fStore->ResolveHandle(hobj);
  TIEVObject* o = h >= 0 ? GetObj(h) : nullptr;
  if (!o || !fTextEdit || !fMemoEdit || (o->Kind != iokText && o->Kind != iokMemo) || o->TextEditable == 0) {
    fEditedObj = IEV_NONE;
    return;
  }
  fEditedObj = h;
  fEditorOpen = true;
  fEditingMemo = o->Kind == iokMemo;
  if (!fEditingMemo) {
    fTextAtOpen = o->Text;
    PlaceTextEditor();
    fSettingEditText = true;
    fTextEdit->setText(QString::fromStdString(o->Text));
    fSettingEditText = false;
    fTextEdit->show();
    fTextEdit->setFocus(Qt::OtherFocusReason);
  } else {
    // The settings first: taking the memo lays it out with them.
    PlaceTextEditor();
    TIETextMemo memo;
    memo.Text = IEUtf8ToText(o->Text);
    memo.FormatIndexes = o->MemoCharFormats;
    memo.Formats = o->MemoFormats;
    fMemoEdit->SetMemo(std::move(memo));
    fMemoEdit->show();
    fMemoEdit->setFocus(Qt::OtherFocusReason);
  }
  if (OnActivateTextEdit) OnActivateTextEdit(this);
  // The object shows as its editing frame (a memo not at all) under the editor.
  Update();
}

void TVizidAdVect::PlaceTextEditor() {
  if (!fEditorOpen || !fTextEdit || !fMemoEdit) return;
  TIEVObject* o = GetObj(fEditedObj);
  if (!o) return;
  const TRect cr{XBmp2Scr(o->Left), YBmp2Scr(o->Top), XBmp2Scr(o->Right), YBmp2Scr(o->Bottom)};
  const double zy = ZoomY() / 100.0;
  const TIEVLogFont lf = o->Font.value_or(TIEVLogFont{});
  if (!fEditingMemo) {
    const QRect box = ClientBox(cr, 0);
    fTextEdit->setGeometry(box);
    // The stored height at the zoom (a cell height by the platform's rule),
    // the box's height for a height of 0.
    int32_t pixels = box.height();
    if (lf.Height != 0) {
      TFont zoomed;
      zoomed.Name = FaceOf(lf);
      zoomed.Style = StylesOf(lf);
      int32_t hz = static_cast<int32_t>(std::lround(lf.Height * zy));
      if (hz == 0) hz = lf.Height < 0 ? -1 : 1;
      zoomed.Height = std::clamp(hz, -4000, 4000);
      pixels = zoomed.PixelHeight();
    }
    QFont font(QString::fromStdString(FaceOf(lf)));
    font.setPixelSize(std::max(1, pixels));
    font.setBold(lf.Weight >= 700);
    font.setItalic(lf.Italic);
    font.setUnderline(lf.Underline);
    font.setStrikeOut(lf.StrikeOut);
    if (fTextEdit->font() != font) fTextEdit->setFont(font);
    QPalette pal = fTextEdit->palette();
    const QColor back = ToQColor(o->BrushStyle != bsSolid ? Background() : o->BrushColor);
    pal.setColor(QPalette::Text, ToQColor(o->PenColor));
    pal.setColor(QPalette::Base, back);
    pal.setColor(QPalette::Window, back);
    fTextEdit->setPalette(pal);
    return;
  }
  TIETextControl& m = *fMemoEdit;
  m.Font.Name = FaceOf(lf);
  m.Font.Height = lf.Height != 0 ? lf.Height : -12;
  m.Font.Style = StylesOf(lf);
  m.Font.Color = o->PenColor;
  m.TextBrush = {o->BrushColor, o->MemoBackStyle == bsClear ? bsClear : bsSolid};
  m.DefaultAlignment = o->TextAlign;
  m.Background = {o->BrushColor, static_cast<TBrushStyle>(std::min<uint8_t>(o->BrushStyle, bsDiagCross))};
  m.FramePen.Color = o->MemoBorderColor;
  m.FramePen.Style = static_cast<TPenStyle>(std::min<uint8_t>(o->MemoBorderStyle, psInsideFrame));
  m.SetSingleFormat(o->MemoUniformFormat != 0);
  m.AutoHeight = o->TextAutoSize != 0;
  m.LineSpacing = o->MemoSpacing;
  m.FixedLineHeight = o->MemoFixedHeight;
  m.MarginLeft = o->MemoMargins[0];
  m.MarginTop = o->MemoMargins[1];
  m.MarginRight = o->MemoMargins[2];
  m.MarginBottom = o->MemoMargins[3];
  m.SetZoom(zy > 0 ? zy : 1.0);
  QRect box = ClientBox(cr, 1);
  // A memo that grew to show its lines keeps its height while it is edited.
  if (m.AutoHeight && m.isVisible() && box.topLeft() == m.pos()) box.setHeight(std::max(box.height(), m.height()));
  if (m.geometry() != box)
    m.setGeometry(box);
  m.Update();
}

void TVizidAdVect::EndTextEditing(bool events) {
  if (!fEditorOpen || !fTextEdit || !fMemoEdit) return;
  fEditorOpen = false;
  const int32_t h = fEditedObj;
  fEditedObj = IEV_NONE;
  TIEVObject* o = GetObj(h);
  const double zx = std::max(1e-9, ZoomX() / 100.0), zy = std::max(1e-9, ZoomY() / 100.0);
  const bool hadFocus = fTextEdit->hasFocus() || fMemoEdit->hasFocus();
  if (!fEditingMemo) {
    const QString text = fTextEdit->text();
    if (o) {
      o->Text = text.toStdString();
      if (o->TextAutoSize && !fDestroying)
        o->Right = o->Left + static_cast<int32_t>(std::trunc(QFontMetrics(fTextEdit->font()).horizontalAdvance(text) / zx));
    }
    fTextEdit->hide();
  } else {
    TIETextMemo memo = fMemoEdit->TakeMemo();
    if (o) {
      o->Text = IETextToUtf8(memo.Text);
      o->MemoCharFormats = std::move(memo.FormatIndexes);
      o->MemoFormats = std::move(memo.Formats);
      if (o->TextAutoSize && !fDestroying)
        o->Bottom = o->Top + static_cast<int32_t>(std::trunc(fMemoEdit->height() / zy));
    }
    fMemoEdit->hide();
  }
  fTextAtOpen.clear();
  if (!events) return;
  if (OnDeactivateTextEdit) OnDeactivateTextEdit(this);
  if (!fDestroying && (hadFocus || !hasFocus())) setFocus(Qt::OtherFocusReason);
  DoVectorialChanged();
  Update();
}

void TVizidAdVect::CloseTextEditor() { EndTextEditing(true); }

void TVizidAdVect::AcceptTextEditor() {
  if (!fEditorOpen) return;
  EndTextEditing(true);
  DoVectorialChanged();
}

void TVizidAdVect::SyncEditedText() {
  if (!fEditorOpen) return;
  TIEVObject* o = GetObj(fEditedObj);
  if (!o) return;
  if (!fEditingMemo) {
    o->Text = fTextEdit->text().toStdString();
    return;
  }
  o->Text = IETextToUtf8(fMemoEdit->Text());
  o->MemoCharFormats = fMemoEdit->FormatIndexes();
  o->MemoFormats = fMemoEdit->Formats();
}

// With TextAutoSize the object is as wide as the typed text and one "M".
void TVizidAdVect::TextEditChanged() {
  if (fSettingEditText || !fEditorOpen || fEditingMemo) return;
  TIEVObject* o = GetObj(fEditedObj);
  if (!o || !o->TextAutoSize) return;
  const QFontMetrics fm(fTextEdit->font());
  const int tw = fm.horizontalAdvance(fTextEdit->text());
  fTextEdit->resize(std::max(1, tw), fTextEdit->height());
  const double zx = std::max(1e-9, ZoomX() / 100.0);
  o->Right = o->Left + static_cast<int32_t>(std::trunc((tw + fm.horizontalAdvance(QStringLiteral("M"))) / zx));
  Update();
}

bool TVizidAdVect::EditorKey(QObject* editor, QKeyEvent* event) {
  if (!fEditorOpen) return false;
  const int k = event->key();
  // Tab never goes into the text and never moves the focus away.
  if (k == Qt::Key_Tab || k == Qt::Key_Backtab) {
    event->accept();
    return true;
  }
  const uint16_t code = KeyCodeOf(event);
  if (OnTextKeyDown) {
    uint16_t asked = code;
    OnTextKeyDown(this, asked, TIETextControl::ShiftState(event->modifiers()));
    if (code != 0 && asked == 0) {
      event->accept();
      return true;
    }
    if (!fEditorOpen) return true;
  }
  const bool memo = editor == fMemoEdit;
  if (!memo && (k == Qt::Key_Return || k == Qt::Key_Enter)) {
    event->accept();
    AcceptTextEditor();
    return true;
  }
  if (k == Qt::Key_Escape) {
    event->accept();
    // A text gets back what it held when editing opened; a memo keeps the typing.
    if (!memo) fTextEdit->setText(QString::fromStdString(fTextAtOpen));
    EndTextEditing(true);
    return true;
  }
  return false;
}

void TVizidAdVect::keyPressEvent(QKeyEvent* event) {
  IEGuardedHandler([&] {
    if (event->key() == Qt::Key_Escape) {
      CancelInteraction();
      fEditedObj = IEV_NONE;
    } else if (event->key() == Qt::Key_F2 && SelectedObjectCount() > 0) {
      const int32_t h = GetSelectedObject(0);
      const TIEVObjectKind kind = GetObjKind(h);
      if (kind == iokText || kind == iokMemo) OpenTextEditor(h);
    }
  });
  TVizidAdView::keyPressEvent(event);
  IEGuardedHandler([&] {
    // Then a custom object that is the only one selected gets the key.
    if (SelectedObjectCount() != 1) return;
    TIEVObject* o = GetObj(GetSelectedObject(0));
    if (!o || o->Kind != iokCustom || !o->CustomObject) return;
    const uint16_t code = KeyCodeOf(event);
    if (code != 0) o->CustomObject->KeyDown(code, TIETextControl::ShiftState(event->modifiers()));
  });
}

void TVizidAdVect::focusInEvent(QFocusEvent* event) {
  TVizidAdView::focusInEvent(event);
  IEGuardedHandler([&] {
    if (fEditorOpen) {
      QWidget* editor = fEditingMemo ? static_cast<QWidget*>(fMemoEdit) : static_cast<QWidget*>(fTextEdit);
      if (editor && editor->isVisible() && editor->focusPolicy() != Qt::NoFocus) editor->setFocus(Qt::OtherFocusReason);
    }
    viewport()->update();
  });
}

void TVizidAdVect::focusOutEvent(QFocusEvent* event) {
  TVizidAdView::focusOutEvent(event);
  viewport()->update();
}

void TVizidAdVect::Update() {
  TVizidAdView::Update();
  if (fEditorOpen) PlaceTextEditor();
}

void TVizidAdVect::DoViewChange(int32_t change) {
  TVizidAdView::DoViewChange(change);
  if (fEditorOpen) PlaceTextEditor();
}

void TVizidAdVect::DestroyTextEditors() {
  fDestroying = true;
  EndTextEditing(false);
  delete fTextEdit;
  delete fMemoEdit;
  delete fEditFilter;
  fTextEdit = nullptr;
  fMemoEdit = nullptr;
  fEditFilter = nullptr;
}
