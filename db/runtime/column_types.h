// Column type codes of the catalogue and row layouts, and the engine's fixed names.
#pragma once

#include <cstdint>

namespace kvd {

// Stored 32-bit in the catalogue and in row layouts; the numbers are part of the stored format.
enum column_type_t : std::int32_t {
    column_short = 1,              // 16-bit signed integer
    column_int = 2,                // 32-bit signed integer
    column_int64 = 3,              // 64-bit signed integer (named "int32_t")
    column_int64_alt = 4,          // 64-bit signed integer, the object-id column's type (named "int32_t")
    column_float = 5,              // 32-bit float
    column_double = 6,             // 64-bit float
    column_string = 7,             // text, UTF-8 in rows
    column_shape = 8,              // shape value
    column_blob = 9,               // bytes
    column_raster = 10,            // raster value
    column_rect = 11,              // rectangle key of a spatial index
    column_serialized_object = 12, // bytes of a serialised object
};

inline constexpr std::int32_t first_column_type = column_short;
inline constexpr std::int32_t last_column_type = column_serialized_object;

// Variant type codes (kvd_variant_t) that carry column values; 0 when a column type has none.
inline constexpr std::int32_t variant_type_none = 0;

// The name of a column type ("short", "int", "int32_t" for both 3 and 4, ...); an empty text for
// a code outside 1 to 12. Never null.
const char16_t* column_type_name(std::int32_t code);

// The variant type that carries the values of a column type: 1 short, 2 int, 3 64-bit integer,
// 4 float, 5 double, 6 string, 7 shape, 8 blob (also for serialised objects), 11 raster;
// variant_type_none for rect columns and codes outside 1 to 12.
std::int32_t column_variant_type(std::int32_t code);

// The implicit object-id column of every table: "$OBJECTID$".
const char16_t* objectid_column_name();

// The engine's section of the configuration tree: "kvd_srv".
const char16_t* engine_config_section();

}  // namespace kvd
