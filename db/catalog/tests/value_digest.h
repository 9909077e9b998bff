// A digest of what a map answers, so that two readings of it can be compared without keeping
// them: FNV-1a over every value, shapes point by point, blobs and rasters byte by byte, blob
// streams read to their end. Shared by the damaged-map tests and the map file fuzzing harness.
#pragma once

#include "db/engine/blob_stream.h"
#include "db/engine/raster_value.h"
#include "db/engine/variant.h"

#include <cstddef>
#include <cstdint>

namespace value_digest {

class digest_t {
public:
    void add(const void* bytes, std::size_t count)
    {
        const auto* p = static_cast<const std::uint8_t*>(bytes);
        for (std::size_t i = 0; i < count; ++i)
            value_ = (value_ ^ p[i]) * 0x100000001b3ull;
    }
    template <class T> void add(const T& value) { add(&value, sizeof value); }
    void add(const ravel::str_t& text)
    {
        const std::int32_t length = text.length();
        add(length);
        if (length > 0)
            add(text.c_str(), static_cast<std::size_t>(length) * sizeof(char16_t));
    }
    std::uint64_t value() const { return value_; }

private:
    std::uint64_t value_ = 0xcbf29ce484222325ull;
};

// Adds one value. Answers false when a blob stream ended before its size without an error, or
// answered more than it said it holds: either would hand out a cut or padded blob.
inline bool add_value(const kvd_variant_t& value, digest_t& digest)
{
    using namespace kvd;
    digest.add(value.type());
    switch (value.type()) {
    case kvd_short: digest.add(value.Get<std::int16_t>()); break;
    case kvd_int: digest.add(value.Get<std::int32_t>()); break;
    case kvd_int64: digest.add(value.Get<std::int64_t>()); break;
    case kvd_float: digest.add(value.Get<float>()); break;
    case kvd_double: digest.add(value.Get<double>()); break;
    case kvd_string: digest.add(value.Get<ravel::str_t>()); break;
    case kvd_shape: {
        const ravel::shp_t shape = value.Get<ravel::shp_t>();
        digest.add(shape.type());
        digest.add(shape.num_parts());
        ravel::bbox_t box;
        shape.get_extent(box);
        digest.add(box.xmin);
        for (std::int32_t k = 0; k < shape.num_points(); ++k) {
            // Read through the unaligned type, then digested as plain doubles.
            const double xy[2] = {shape.point_at(k)[0], shape.point_at(k)[1]};
            digest.add(xy);
        }
        break;
    }
    case kvd_blob: {
        const ravel::blob_t blob = value.Get<ravel::blob_t>();
        digest.add(blob.size());
        if (blob.size() > 0)
            digest.add(blob.data(), blob.size());
        break;
    }
    case kvd_raster: {
        const raster_t raster = value.Get<raster_t>();
        digest.add(raster.words());
        digest.add(raster.pixels().size());
        if (raster.pixels().size() > 0)
            digest.add(raster.pixels().data(), raster.pixels().size());
        break;
    }
    case kvd_blob_stream: {
        blob_io_t stream = value.Get<blob_io_t>();
        digest.add(stream.size());
        std::uint8_t chunk[3000];
        std::uint64_t total = 0;
        // A stream answering more than it says it holds is read no further than that.
        while (total <= stream.size()) {
            const std::int64_t n = stream.read(chunk, sizeof chunk);
            if (n <= 0)
                break;
            digest.add(chunk, static_cast<std::size_t>(n));
            total += static_cast<std::uint64_t>(n);
        }
        digest.add(total);
        return total == stream.size();
    }
    default: break;
    }
    return true;
}

} // namespace value_digest
