#include "dialogs/iepalettedialog.h"

#include <QGuiApplication>
#include <QMouseEvent>
#include <QPainter>
#include <QPushButton>
#include <QScreen>
#include <algorithm>

namespace {
constexpr int kCell = 16;
constexpr int kColumns = 32;
}  // namespace

TVizidAdPaletteDialog::TVizidAdPaletteDialog(QWidget* owner)
    : QDialog(owner, Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                         Qt::WindowCloseButtonHint) {
  setWindowTitle("Palette");
  setFixedSize(520, 199);
  setMouseTracking(true);
  CancelButton = new QPushButton("&Cancel", this);
  CancelButton->move(4, 136);
  CancelButton->setAutoDefault(false);
  // Escape rejects the dialog, as the Cancel button does.
  connect(CancelButton, &QPushButton::clicked, this, &QDialog::reject);
}

void TVizidAdPaletteDialog::SetPalette(const TRGB* palette, int count) {
  palette_ = palette;
  count_ = palette ? std::max(count, 0) : 0;
  selectedIndex_ = -1;
  update();
}

bool TVizidAdPaletteDialog::Execute() {
  if (QScreen* screen = QGuiApplication::primaryScreen()) {
    const QRect area = screen->geometry();
    move(area.left() + (area.width() - width()) / 2, area.top() + (area.height() - height()) / 2);
  }
  return exec() == QDialog::Accepted;
}

int TVizidAdPaletteDialog::CellAt(int x, int y) const {
  // The integer division truncates, so the 1-pixel gap at the left and top edges
  // belongs to the first column and row.
  const int column = (x - 1) / kCell;
  const int row = (y - 1) / kCell;
  // A point right of the 32nd column belongs to no cell (not to the next row's first).
  if (x < 0 || y < 0 || column >= kColumns) return -1;
  const int index = column + kColumns * row;
  return index < count_ ? index : -1;
}

void TVizidAdPaletteDialog::paintEvent(QPaintEvent*) {
  QPainter p(this);
  for (int i = 0; i < count_; ++i) {
    const int x = kCell * (i % kColumns) + 1;
    const int y = kCell * (i / kColumns) + 1;
    const TRGB& c = palette_[i];
    // The cell spans 15 x 15 pixels: a one-pixel outline around the colour.
    p.fillRect(QRect(x, y, kCell - 1, kCell - 1), i == selectedIndex_ ? Qt::black : Qt::white);
    p.fillRect(QRect(x + 1, y + 1, kCell - 3, kCell - 3), QColor(c.r, c.g, c.b));
  }
}

void TVizidAdPaletteDialog::mouseMoveEvent(QMouseEvent* event) {
  const QPoint pt = event->position().toPoint();
  const int index = CellAt(pt.x(), pt.y());
  if (index >= 0 && index != selectedIndex_) {
    selectedIndex_ = index;
    update();
  }
}

void TVizidAdPaletteDialog::mouseReleaseEvent(QMouseEvent* event) {
  if (event->button() != Qt::LeftButton || selectedIndex_ < 0) return;
  const TRGB& c = palette_[selectedIndex_];
  ChosenColor = RGB(c.r, c.g, c.b);
  accept();
}
