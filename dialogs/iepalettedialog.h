// A modal palette picker built in code: the colours in a grid of 16-pixel cells,
// 32 per row; hovering selects a cell, a click returns its colour.
#pragma once
#include <QDialog>
#include <cstdint>

#include "core/ieutils.h"
#include "platform/graphics/color.h"

class QPushButton;

class TVizidAdPaletteDialog : public QDialog {
public:
  explicit TVizidAdPaletteDialog(QWidget* owner = nullptr);

  // The colours to show (not copied: the array must outlive the dialog's use).
  void SetPalette(const TRGB* palette, int count);
  // Shows the dialog centred on the screen; true when a colour was clicked, which
  // ChosenColor then holds.
  bool Execute();

  int SelectedIndex() const { return selectedIndex_; }
  // The cell under a point of the dialog, -1 for none.
  int CellAt(int x, int y) const;

  // "&Cancel" unless the caller gives it its own language's text.
  QPushButton* CancelButton = nullptr;
  TColor ChosenColor = clBlack;

protected:
  void paintEvent(QPaintEvent* event) override;
  void mouseMoveEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;

private:
  int selectedIndex_ = -1;
  const TRGB* palette_ = nullptr;  // not owned
  int count_ = 0;
};
