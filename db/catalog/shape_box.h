// Whether a shape meets a closed rectangle: the test of the spatial index's shape searches and of
// the relational language's spp_intersect.
#pragma once

#include "core/bbox.h"
#include "core/shape.h"

namespace kvd {

// 1 when the shape meets the closed rectangle [xmin, xmax] x [ymin, ymax] of `box`, else 0.
// Points and multipoints: a point inside. Other types: a segment of a part that meets the
// rectangle; polygons and multipatches also when the rectangle's centre lies inside their rings
// (crossing number over all rings). A null shape gives 0.
int shape_intersects_box(const ravel::shp_t& shape, const ravel::bbox_t& box);

}  // namespace kvd
