/*
 * Turns a TColor into a plain RGB value. A non-negative colour only loses its top byte; a negative
 * one names a system colour by its low byte, looked up in the running GUI application's palette
 * where that index has a role there, and otherwise in a table of 25 fixed defaults.
 */
#include "platform/graphics/color.h"

#include <QGuiApplication>
#include <QPalette>

namespace {
// Fixed defaults (a classic light theme) for use without a GUI.
constexpr TColor kDefaults[] = {
    0xC8C8C8, 0x000000, 0xD1B499, 0xDBCDBF, 0xF0F0F0, 0xFFFFFF, 0x646464, 0x000000, 0x000000,
    0x000000, 0xB4B4B4, 0xFCF7F4, 0xABABAB, 0xD77800, 0xFFFFFF, 0xF0F0F0, 0xA0A0A0, 0x6D6D6D,
    0x000000, 0x000000, 0xFFFFFF, 0x696969, 0xE3E3E3, 0x000000, 0xE1FFFF};

TColor FromQColor(const QColor& q) { return RGB(static_cast<uint8_t>(q.red()), static_cast<uint8_t>(q.green()), static_cast<uint8_t>(q.blue())); }
}  // namespace

TColor ColorToRGB(TColor c) {
  // A negative value such as 0x8000000F carries index 15 in its low byte, which the palette
  // answers with its Button colour.
  if (c >= 0) return c & 0xFFFFFF;
  const int idx = c & 0xFF;
  // The cast gives null when there is no application or it is a QCoreApplication without a GUI;
  // the defaults then serve.
  if (qobject_cast<QGuiApplication*>(QCoreApplication::instance())) {
    const QPalette pal = QGuiApplication::palette();
    switch (idx) {
      case 5: return FromQColor(pal.color(QPalette::Base));
      case 8: return FromQColor(pal.color(QPalette::WindowText));
      case 13: return FromQColor(pal.color(QPalette::Highlight));
      case 14: return FromQColor(pal.color(QPalette::HighlightedText));
      case 15: return FromQColor(pal.color(QPalette::Button));
      case 16: return FromQColor(pal.color(QPalette::Dark));
      case 17: return FromQColor(pal.color(QPalette::Disabled, QPalette::Text));
      case 18: return FromQColor(pal.color(QPalette::ButtonText));
      case 20: return FromQColor(pal.color(QPalette::Light));
      case 21: return FromQColor(pal.color(QPalette::Shadow));
      case 22: return FromQColor(pal.color(QPalette::Midlight));
      case 23: return FromQColor(pal.color(QPalette::ToolTipText));
      case 24: return FromQColor(pal.color(QPalette::ToolTipBase));
      default: break;
    }
  }
  // Indices 25 to 255 lie past the table and come out black.
  if (idx < static_cast<int>(sizeof(kDefaults) / sizeof(kDefaults[0]))) return kDefaults[idx];
  return 0;
}
