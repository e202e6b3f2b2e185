// The peer of the thumbnail palette in the palette benchmarks: Qt's own list
// in icon mode with the palette's cells (151-pixel images in 155-pixel cells,
// uniform, reflowed on resize, no frame) on a 1024 x 768 client, shown.
#pragma once

#include <QAbstractItemModel>
#include <QApplication>
#include <QFrame>
#include <QListView>
#include <QSize>

inline void ShowPalettePeerList(QListView& list, QAbstractItemModel& model) {
  list.setViewMode(QListView::IconMode);
  list.setUniformItemSizes(true);
  list.setIconSize(QSize(151, 151));
  list.setGridSize(QSize(155, 155));
  list.setResizeMode(QListView::Adjust);
  list.setModel(&model);
  list.setFrameShape(QFrame::NoFrame);
  list.resize(1024, 768);
  list.show();
  QApplication::processEvents();
}
