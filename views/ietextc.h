// The formatted-text editor as widgets: TIETextControl, a word-wrapping editor
// of text whose every character has its own format (the core of
// views/ietextcore.h inside a widget), and TIEEdit, a line edit that never
// takes Tab.
//
// TIETextControl paints only in its paint event, from an off-screen image that
// the core draws into; the caret is a blinking one-pixel line over it. Tab and
// the navigation keys reach it; copy and paste go through the system
// clipboard as "VIZIDAD TEXTMEMO" (under its MIME type) and as UTF-8 plain
// text. The font and colour choosers are the toolkit's dialogs behind hooks
// that tests replace.
#pragma once
#include <QLineEdit>
#include <QTimer>
#include <QWidget>
#include <cstdint>
#include <functional>
#include <memory>

#include "views/ietextcore.h"

class TBitmap;

// The chooser hooks: each shows its dialog over parent, starting from the
// value given, and answers true (with the value changed) when accepted.
using TIETextFontDialog = std::function<bool(QWidget* parent, TFont& font)>;
using TIETextColorDialog = std::function<bool(QWidget* parent, TColor& color)>;
// Replaces a hook; an empty function restores the toolkit's dialog.
void IESetTextFontDialog(TIETextFontDialog dialog);
void IESetTextColorDialog(TIETextColorDialog dialog);

class TIETextControl : public QWidget, public TIETextCore {
  Q_OBJECT
public:
  explicit TIETextControl(QWidget* parent = nullptr);
  ~TIETextControl() override;

  // A picture shown behind a Background that is not solid: the part under
  // the control, from the control's position in its parent. Not owned.
  TBitmap* BackgroundBitmap = nullptr;
  // Every key, before the editor handles it; setting the key to 0 consumes it.
  std::function<void(TIETextControl&, uint16_t& key, uint8_t shift)> OnKeyDown;

  // Forgets every character's measures and repaints.
  void Update() override;
  // Draws the off-screen image now (the paint event does this when needed).
  void Paint();
  // The off-screen image of the last Paint.
  const QImage& OffscreenImage() const;
  // Whether the blinking caret is shown now (focus held, blink phase on).
  bool CaretShown() const { return caretOn_ && hasFocus(); }

  // Maps a toolkit key to the editor's key code (0 when it has none).
  static uint16_t KeyCode(int qtKey);
  static uint8_t ShiftState(Qt::KeyboardModifiers m);

protected:
  bool event(QEvent* e) override;
  void paintEvent(QPaintEvent* e) override;
  void resizeEvent(QResizeEvent* e) override;
  void keyPressEvent(QKeyEvent* e) override;
  void mousePressEvent(QMouseEvent* e) override;
  void mouseMoveEvent(QMouseEvent* e) override;
  void mouseDoubleClickEvent(QMouseEvent* e) override;
  void focusInEvent(QFocusEvent* e) override;
  void focusOutEvent(QFocusEvent* e) override;

  void Invalidate() override;
  bool ExecuteFontDialog(TFont& font) override;
  bool ExecuteColorDialog(TColor& color) override;
  void PutClipboard(const std::string& plain, const std::vector<uint8_t>& block) override;
  bool GetClipboard(std::vector<uint8_t>& block, bool& hasBlock, std::string& plain, bool& hasPlain) override;

private:
  void Blink();
  void RestartCaret();
  void ApplyWantedHeight(int32_t wanted);
  std::unique_ptr<TBitmap> offscreen_;
  bool dirty_ = true;
  bool caretOn_ = false;
  QTimer caretTimer_;
};

// A single-line edit that keeps Tab: the key is swallowed, nothing is
// inserted and the focus stays.
class TIEEdit : public QLineEdit {
  Q_OBJECT
public:
  explicit TIEEdit(QWidget* parent = nullptr);

protected:
  bool event(QEvent* e) override;
};
