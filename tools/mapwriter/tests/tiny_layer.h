// The tiny layer the byte-level tests write: three points, three attributes with one null each.
#pragma once

#include "tools/mapwriter/shapefile_reader.h"

#include "db/runtime/column_types.h"

#include <string>
#include <vector>

namespace mapwriter {

// Towns at (1.5, 2.25), (-3, 4) and (10, -0.125): the layer's extent is x -3 .. 10, y -0.125 .. 4.
// "name" is null in row 2, "pop" in row 3, "area" in row 1.
inline layer_data_t tiny_layer()
{
    layer_data_t layer;
    layer.name = "towns";
    layer.columns = {{"name", kvd::column_string}, {"pop", kvd::column_int}, {"area", kvd::column_double}};
    const double points[3][2] = {{1.5, 2.25}, {-3, 4}, {10, -0.125}};
    for (int i = 0; i < 3; ++i) {
        ravel::shp_t shape;
        shape.init(1, 1, 0);
        shape.points()[0] = points[i][0];
        shape.points()[1] = points[i][1];
        shape.update_extent();
        shape.update_info();
        layer.shapes.push_back(shape);
        std::vector<attribute_value_t> row(3);
        row[0].null = i == 1;
        row[0].text = "town " + std::to_string(i);
        row[1].null = i == 2;
        row[1].integer = 1000 * (i + 1);
        row[2].null = i == 0;
        row[2].real = 0.5 * i;
        layer.rows.push_back(row);
    }
    return layer;
}

}  // namespace mapwriter
