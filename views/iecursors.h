// The view cursor table: the 37 cursors of the editing views, numbers 1778
// to 1814, drawn once on the GUI thread from pictures of our own with their
// hot spots (Qt's shapes where a shape says the same). Numbers outside the
// table name the class library's standard cursors (0 default, -11
// hourglass, ...); anything else is the arrow.
#pragma once
#include <QCursor>
#include <cstdint>

// The first and last numbers of the table.
constexpr int32_t IEFirstViewCursor = 1778;
constexpr int32_t IELastViewCursor = 1814;

// Standard cursor numbers of the class library that the views use.
constexpr int32_t crDefault = 0;
constexpr int32_t crArrow = -2;
constexpr int32_t crCross = -3;
constexpr int32_t crHourGlass = -11;

// Builds the table (once; later calls do nothing). GUI thread only.
void IELoadViewCursors();
// The cursor of a number (the table is built on first use).
QCursor IEViewCursor(int32_t number);
// Whether the number's cursor is one of our own pictures rather than a Qt shape.
bool IEViewCursorIsPicture(int32_t number);
