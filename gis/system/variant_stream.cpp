/*
 * Stores a variant as one type byte followed by a payload whose form depends on that byte, and
 * rebuilds it from the same sequence. The two switches mirror each other: each read case must
 * consume just what the matching write case produced, or whatever follows in the stream is read
 * from the wrong place. A kind that gains a payload needs a case in both.
 */
#include "gis/system/variant_stream.h"

namespace Mirelon::System {

namespace SF = SerialFormat;

void WriteVariant(BinaryStream& stream, const kvd_variant_t& value)
{
    const kvd_value_type type = value.type();
    // The enum's numeric value goes into the stream as it is, while the reader compares it with
    // the SerialFormat constants. Both sets of numbers must agree, and renumbering either breaks
    // existing data.
    WriteByte(stream, static_cast<uint8_t>(type));
    switch (type) {
    case kvd_short: WriteInt16(stream, value.Get<int16_t>()); break;
    case kvd_int: WriteInt32(stream, value.Get<int32_t>()); break;
    case kvd_int64: WriteInt64(stream, value.Get<int64_t>()); break;
    case kvd_float: WriteFloat(stream, value.Get<float>()); break;
    case kvd_double: WriteDouble(stream, value.Get<double>()); break;
    case kvd_string: WriteString(stream, value.Get<ravel::str_t>()); break;
    // Shapes travel as plain bytes, just like blobs; only the type byte tells the reader to build
    // a shape from them again.
    case kvd_shape: {
        const ravel::shp_t& shape = value.Get<ravel::shp_t>();
        WriteBytes(stream, shape.size(), shape.buffer());
        break;
    }
    case kvd_blob: {
        const ravel::blob_t& blob = value.Get<ravel::blob_t>();
        WriteBytes(stream, blob.size(), blob.data());
        break;
    }
    case kvd_guid: WriteGuid(stream, value.Get<kvd::guid_t>().bytes); break;
    case kvd_datetime: WriteDateTime(stream, value.Get<ravel::datetime_t>()); break;
    default: break;  // empty, raster, blob stream: the type byte alone
    }
}

kvd_variant_t ReadVariant(BinaryStream& stream)
{
    switch (ReadByte(stream)) {
    case SF::kVariantInt16: return kvd_variant_t(ReadInt16(stream));
    case SF::kVariantInt32: return kvd_variant_t(ReadInt32(stream));
    case SF::kVariantInt64: return kvd_variant_t(ReadInt64(stream));
    case SF::kVariantFloat: return kvd_variant_t(ReadFloat(stream));
    case SF::kVariantDouble: return kvd_variant_t(ReadDouble(stream));
    case SF::kVariantString: return kvd_variant_t(ReadString(stream));
    case SF::kVariantShape: {
        const ravel::blob_t bytes = ReadBlob(stream);
        ravel::shp_t shape;
        // With no bytes the shape stays default-constructed. Otherwise update_info has to come
        // after assign, once the shape has its new contents.
        if (!bytes.empty()) {
            shape.assign(bytes.data(), bytes.size());
            shape.update_info();
        }
        return kvd_variant_t(shape);
    }
    case SF::kVariantBlob: return kvd_variant_t(ReadBlob(stream));
    case SF::kVariantGuid: {
        kvd::guid_t guid;
        ReadGuid(stream, guid.bytes);
        return kvd_variant_t(guid);
    }
    case SF::kVariantDateTime: return kvd_variant_t(ReadDateTime(stream));
    // Only the type byte has been consumed here, which matches the writer's default case, so the
    // next read starts directly behind it.
    default: return kvd_variant_t();  // empty, raster, blob stream or unknown: nothing more
    }
}

}  // namespace Mirelon::System
