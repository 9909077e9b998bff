// Variants in the serialisation stream (layout in serial_stream_format.h): a type byte, then
// the value. Rasters and blob streams are not serialised: they write their type byte alone and,
// like any unknown type byte, read back as the empty variant.
#pragma once

#include "db/engine/variant.h"
#include "gis/system/serial_stream.h"

namespace Mirelon::System {

void WriteVariant(BinaryStream& stream, const kvd_variant_t& value);
// Throws GisException when the stream ends inside the value.
kvd_variant_t ReadVariant(BinaryStream& stream);

}  // namespace Mirelon::System
