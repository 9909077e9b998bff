// Reads one shapefile layer (.shp, .shx, .dbf, optional .cpg and .prj) into memory for the map
// writer: the shapes in the program's shape buffer form, and the attributes by the writer's type
// rules (C, L and D: string; N without decimals: 32-bit int up to width 9, else 64-bit; other
// numbers: double). Fields of any other type (memo fields, binary types) are refused. A field of
// blanks is null whatever its type; a character field keeps its leading blanks, its pad after
// the text dropped.
//
// Shapefiles are untrusted input. An index whose header gives more records than it holds is
// refused before shapelib reads it (it sizes its tables by that count). Every record's place,
// size and number from the index is checked against the .shp file (its length against the
// record's own), and every part and point count and the first part's start against its record,
// before shapelib reads it; multipatches are refused. A record of a type with measures that ends before its M values (they are
// optional) gives a shape of the same type without M. A DBF whose record count (all 32 bits of
// it) is not the shapes', one shorter than its records, one whose header length or field widths
// do not match its descriptors and records, a field of width 0, a field named like another
// column, text its code page refuses and a number its column cannot take are refused too, and so
// are a .cpg longer than 1 KiB and a .prj longer than 1 MiB (read whole, and no code page name or
// coordinate system text is that long). Errors are raised as map_error naming the file and, for a
// record, its number (from 1).
#pragma once

#include "core/shape.h"

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace mapwriter {

class map_error : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct attribute_column_t {
    std::string name;  // UTF-8
    std::int32_t type = 0;  // column type code: 2, 3, 6 or 7
};

struct attribute_value_t {
    bool null = true;
    std::int64_t integer = 0;
    double real = 0;
    std::string text;  // UTF-8
};

struct layer_data_t {
    std::string name;  // the file's stem
    std::vector<ravel::shp_t> shapes;  // one per record; type 0 for a null shape
    std::vector<attribute_column_t> columns;
    std::vector<std::vector<attribute_value_t>> rows;  // one per record, one value per column
    std::string prj_wkt;  // the .prj text, empty without one
};

// `path` names the .shp file (or the layer's path without extension). Each of the layer's files
// may have its extension in capitals (".SHP", ".DBF", ".CPG", ".PRJ") when the lower-case one is
// not there.
layer_data_t read_layer(const std::string& path);

// Converts text of the code page (a .cpg value such as "UTF-8" or "1252") to UTF-8; raises
// map_error when the code page is unknown or the text is not valid in it.
std::string to_utf8(const std::string& text, const std::string& code_page);

// The UTF-16 units of well-formed UTF-8 text, characters above U+FFFF as surrogate pairs and a
// leading byte-order mark dropped; false (out untouched) for text that is not well-formed UTF-8.
bool utf16_of_utf8(const std::string& text, std::u16string& out);

}  // namespace mapwriter
