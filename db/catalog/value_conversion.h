// How column values cross the request channel and become kvd_variant_t values, on both sides.
//
//   column type            variant written by the client /      request value
//                          read into a variant on the client
//   1  short               1 (row values); 2 on the server        32-bit integer
//   2  int                 2                                      32-bit integer
//   3, 4  64-bit           3                                      64-bit integer
//   5  float               4 (widened on the wire, narrowed back) double
//   6  double              5                                      double
//   7  string              6                                      wide string
//   8  shape               7                                      shape
//   9, 12  blob, object    8, or 12 (blob stream) for a value     blob or blob stream
//                          the server keeps in pages
//   10 raster              11                                     raster
//   11 rect                not transported                        none
//
// A null on the wire, and a value missing at the end of a request, read as an empty variant (or
// a null cell).
#pragma once

#include "db/engine/variant.h"

#include <cstddef>
#include <cstdint>

namespace kvd {

class cli_request_t;
class reply_stream_t;
struct str_value_t;

// Client side: writes one parameter. An empty variant is written as null whatever the column
// type; otherwise the variant's type must be exactly the column's (see the table),
// else nothing is written and the result is false. A column type outside 1 to 10 and 12 raises
// "unsupported type".
bool write_param_value(cli_request_t& request, std::int32_t column_type, const kvd_variant_t& value);

// True when the column type is transported and the variant is empty or of its type: what a
// client checks before it sends anything.
bool param_fits_column(std::int32_t column_type, const kvd_variant_t& value);

// Client side: writes the parameters of a write request, parameter i for column type types[i].
// Every parameter is checked first: one whose variant does not fit its column raises "Illegal
// parameter type" before anything is written (a skipped value would shift every value after
// it onto the wrong column).
void write_params(cli_request_t& request, const std::int32_t* types, const kvd_variant_t* values, std::size_t count);

// Server side: reads one value of the column type into `out`: 1 and 2 into variant type 2,
// 3 and 4 type 3, 5 narrowed into type 4, 6 type 5, 7 type 6, 8 type 7, 9 and 12 type 8,
// 10 type 11. Null or no value left: empty. Any other type: empty, nothing read.
void read_variant_value(cli_request_t& request, std::int32_t column_type, kvd_variant_t& out);

// A parameter value of an insert, read on the server.
struct param_cell_t {
    bool null = true;
    std::int64_t integer = 0;  // column types 1 to 4
    double real = 0;           // 5 and 6
    kvd_variant_t object;      // 7 string, 8 shape, 9 and 12 blob, 10 raster
};

// Server side: reads one value into the cell (null or no value left: the null flag). Any other
// column type (rect included) raises "unsupported type".
void read_param_cell(cli_request_t& request, std::int32_t column_type, param_cell_t& cell);

// Client side: reads one value of a result row: short as variant type 1 (low 16 bits), float
// narrowed to type 4, a blob the server keeps as a stream (type 12) and inline bytes as type 8;
// rect and unknown types read nothing and give an empty variant; a null gives an empty variant.
void read_row_value(cli_request_t& request, std::int32_t column_type, kvd_variant_t& out);

// Client side: reads the n values of a result row, value i as read_row_value reads column type
// types[i] into row[i].
void read_row(cli_request_t& request, const std::int32_t* types, kvd_variant_t* row, std::size_t n);

// Server side: writes a string slot's text as a wide string value (to_wide's text: invalid
// UTF-8 gives the empty string).
void write_text_value(cli_request_t& request, const str_value_t& text);
// The same for a caller that has the request's memory_reply at hand (null when it has none).
void write_text_value(cli_request_t& request, reply_stream_t* reply, const str_value_t& text);

// Converts a string slot's UTF-8 into `buffer` (capacity units, at least 1), offering
// capacity - 1 units of room, and always ends what was converted with a zero unit; invalid UTF-8
// leaves the empty string. Returns the units converted.
std::size_t to_wide(const str_value_t& text, char16_t* buffer, std::size_t capacity);

}  // namespace kvd
