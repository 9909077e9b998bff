// How far the raster canvases' strokes reach from the polyline they follow: half the pen's width
// along it, more at the ends (square caps reach half the width times the square root of 2 from
// a slanted end) and at the turns (a mitre reaches half the width over the cosine of half the
// turn, up to the stroker's mitre limit). The bounds of what a line symbol draws are taken from
// here, so that labels and redraws do not cut its ink.
#pragma once

#include "gis/draw/drawing_records.h"

#include <cmath>
#include <cstdint>

namespace Mirelon::Display {

// The widest pen the stroker draws; a wider one is drawn this wide.
inline constexpr double kStrokeMaxWidth = 1.0e6;

// The stroker's mitre limit, in half-widths: a mitre that would reach farther from its vertex is
// cut square at this distance.
inline constexpr double kStrokeMiterLimit = 4;

// The farthest any point of a stroke lies from the polyline it follows, in pen widths: the
// corners of a mitre turned straight back and cut at the limit, kStrokeMiterLimit half-widths
// along the line and a half-width aside of it (about 2.06 widths). Caps and other joins reach
// less.
inline const double kStrokeFarthestReach = std::hypot(kStrokeMiterLimit, 1.0) / 2;

// Grows rect to hold the stroke the pen draws along the open polyline of count points (device
// units), each end with its cap and each turn with its join; a dashed pen may put a cap at any
// turn too. A pen that strokes no width (not a positive finite number) adds the points alone.
void IncludeStroke(const Pen& pen, const PointF* points, int64_t count, RectF& rect);

}  // namespace Mirelon::Display
