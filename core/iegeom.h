// Geometry helpers shared by the views and the drawing code: rectangle and
// point tests, fitting, the 45-degree snap, distances for hit tests, point in
// polygon, Bezier flattening, point rotation and angles. Coordinates are
// pixels with y growing downwards; angles are radians unless said otherwise.
// Differences and products are taken in 64 bits or doubles, so coordinates
// anywhere in the 32-bit range neither overflow nor wrap.
#pragma once
#include <cstdint>

#include "platform/graphics/canvas.h"

// ---- Rectangles and points (bounds inclusive) ----
// The first rectangle (corners in any order) and the second, ordered one share a point.
bool IERectOverlap(int32_t x1, int32_t y1, int32_t x2, int32_t y2, int32_t left, int32_t top, int32_t right,
                   int32_t bottom);
// 2 when x1, x2 lie in [left, right] and y1, y2 in [top, bottom]; 1 when
// exactly one x lies there and at least one y, or at least one x and exactly
// one y; 0 otherwise (also when the second rectangle encloses the first).
int32_t IERectInRectKind(int32_t left, int32_t top, int32_t right, int32_t bottom, int32_t x1, int32_t y1,
                         int32_t x2, int32_t y2);
bool IEPointInRect(int32_t x, int32_t y, int32_t left, int32_t top, int32_t right, int32_t bottom);
// The same with the rectangle given by two corners in any order.
bool IEPointInRectCorners(int32_t x, int32_t y, const TPoint& corner1, const TPoint& corner2);
// The rectangle grows to include the point.
void IEGrowBoundingBox(TRect& rect, int32_t x, int32_t y);
// width x height scaled to fit the box (enlarging or reducing), sizes
// truncated and at least 1; nothing when width or height is 0.
void IEFitSize(int32_t width, int32_t height, int32_t boxWidth, int32_t boxHeight, int32_t& outWidth,
               int32_t& outHeight);
// Moves (x, y) onto the vertical, horizontal or diagonal line through the
// anchor nearest to it (30 pixels of tolerance towards the straight lines).
void IESnapTo45(int32_t anchorX, int32_t anchorY, int32_t& x, int32_t& y);

// ---- Distances ----
double IEDistance(int32_t x1, int32_t y1, int32_t x2, int32_t y2);
// From the point to the infinite line through (x1, y1) and (x2, y2).
double IEDistPointLine(int32_t px, int32_t py, int32_t x1, int32_t y1, int32_t x2, int32_t y2);
// From the point to the segment A-B; 1000000 for a point beyond an end by
// 45001 or more in x or y.
double IEDistPointSegment(int32_t px, int32_t py, int32_t ax, int32_t ay, int32_t bx, int32_t by);
// From the point to a polyline of count points, each mapped to the screen as
// round((p - origin) * scale + offset); closed adds the last-to-first edge.
// A pen wider than 1 also measures each edge moved by every (dx, dy) within
// half the width. 1000000 when there is no edge.
double IEDistPointPolyline(int32_t px, int32_t py, const TPoint* points, int32_t count, double originX,
                           double originY, double offsetX, double offsetY, double scaleX, double scaleY,
                           int32_t penWidth, bool closed);
// From the point to the ellipse filling the box, drawn with a pen width (a
// filled ellipse measures to its spokes, so inside gives 0); 2147483647 when
// nothing was measured.
double IEDistPointEllipse(int32_t px, int32_t py, int32_t x1, int32_t y1, int32_t x2, int32_t y2, bool filled,
                          int32_t penWidth);
// From the point to the rectangle's edges, drawn with a pen width; a filled
// rectangle gives 0 inside; 2147483647 when nothing was measured.
double IEDistPointRect(int32_t px, int32_t py, int32_t x1, int32_t y1, int32_t x2, int32_t y2, bool filled,
                       int32_t penWidth);

// ---- Polygons and curves ----
// Even-odd test over points 0..lastIndex (a left edge is inside, a right edge outside).
bool IEPointInPolygon(int32_t x, int32_t y, const TPoint* points, int32_t lastIndex);
// The same over count points mapped to (p - origin) * scale + offset.
bool IEPointInScaledPolygon(int32_t x, int32_t y, const TPoint* points, int32_t count, double originX,
                            double originY, double offsetX, double offsetY, double scaleX, double scaleY);
// n points of the cubic Bezier curve at t = 1/n, 2/n, ..., 1 (P0 itself is not
// written; the last point is P3), rounded to the nearest; points holds n entries.
void IEBezierPoints(const TPoint& p0, const TPoint& p1, const TPoint& p2, const TPoint& p3, TPoint* points,
                    int32_t n);
// Turns points 0..lastIndex about the centre by angle degrees (counter-
// clockwise on screen), rounding to the nearest (ties to even).
void IERotatePoints(TPoint* points, int32_t lastIndex, int32_t centerX, int32_t centerY, double angle);

// ---- Angles ----
double IEArcTan2(double y, double x);
// arccos x in [0, pi]; x is clamped to [-1, 1] (so -1 gives pi).
double IEArcCos(double x);
// The angle between P1->P2 and P2->P3 (0 when either has length 0): pi for a reversal.
double IEVectorAngle(int32_t x1, int32_t y1, int32_t x2, int32_t y2, int32_t x3, int32_t y3);
// The direction from (x1, y1) to (x2, y2) in [0, 2 pi), counter-clockwise as
// seen on screen: right 0, up pi/2, left pi, down 3 pi/2. The same point gives 0.
double IEAngle(int32_t x1, int32_t y1, int32_t x2, int32_t y2);
// 1, -1 or 0: the sign of the cross product of P1 - P0 and P2 - P0; for
// collinear points -1 when P1 and P2 lie on opposite sides of P0, else 1 when
// P1 is nearer than P2, else 0.
int32_t IETurnDirection(const TPoint& p0, const TPoint& p1, const TPoint& p2);
// The angle at P1 of the path P0-P1-P2 from the side lengths (0 counts as 1);
// 2 pi minus it when the path turns the other way (IETurnDirection -1).
double IEAngleAtVertex(const TPoint& p0, const TPoint& p1, const TPoint& p2);
