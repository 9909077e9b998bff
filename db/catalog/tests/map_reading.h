// What reading a whole map through the client objects needs: a digest of what it answers, so
// that two readings can be compared without keeping them (FNV-1a over every value, shapes point
// by point, blobs and rasters byte by byte, blob streams read to their end), and a walk over an
// enumeration's items; and where a hash-kind map keeps its records, so damage can be aimed at
// them. Shared by the damaged-map tests and the map file fuzzing harness.
#pragma once

#include "db/catalog/catalog_defs.h"
#include "db/catalog/schema.h"
#include "db/catalog/tree_scan.h"
#include "db/engine/client_interfaces.h"
#include "db/engine/blob_stream.h"
#include "db/engine/raster_value.h"
#include "db/engine/variant.h"
#include "db/storage/hash_file_format.h"
#include "db/storage/storage_format.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

namespace map_reading {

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

// Calls `use` with each item of the enumeration (none when it is null); the enumeration and the
// item in hand are released whatever `use` raises.
template <class Use>
void each_item(kvd::IEnum* made, Use use)
{
    kvd::ref_ptr_t<kvd::IEnum> all(made);
    if (!all)
        return;
    all->reset();
    struct held_t {
        kvd::IRefCnt* item = nullptr;
        ~held_t()
        {
            if (item != nullptr)
                item->Release();
        }
    } held;
    while (all->next(held.item))
        use(held.item);
}

// A key index over the text column `table` names first, on the server: walked whole (its ids and
// how many rows), then searched for one key.
inline void add_key_indexes(kvd::Schema& schema, const char16_t* table, const char16_t* key, digest_t& digest)
{
    using namespace kvd;
    TableDef* def = schema.find_table(table);
    if (def == nullptr)
        return;
    for (std::int32_t i = 0; i < def->index_count(); ++i) {
        if (def->index(i)->index_kind() != index_key)
            continue;
        tree_handle_t* tree = def->open_index(i, nullptr, 0);
        if (tree == nullptr)
            continue;
        tree_scan_t scan(*tree, nullptr);
        std::size_t rows = 0;
        for (const row_t* row = scan.first(); row != nullptr && rows < 100000; row = scan.next(), ++rows) {
            std::int64_t* id = nullptr;
            if (scan.layout().get_int(*row, 1, &id))
                digest.add(*id);
        }
        digest.add(rows);
        const row_layout_t& layout = scan.layout();
        row_t sought(layout, nullptr);
        layout.set_string(sought, 0, key);
        layout.set_count(sought, 1);
        try {
            const row_t* found = scan.seek(sought);
            std::int64_t* id = nullptr;
            if (found != nullptr && layout.get_int(*found, 1, &id))
                digest.add(*id);
        } catch (...) {
            layout.clear_row(sought);
            throw;
        }
        layout.clear_row(sought);
    }
}

// Little-endian words of a stored file; 0 past its end, so a damaged offset reads as nothing.
inline std::uint32_t le32(const std::vector<std::uint8_t>& file, std::size_t at)
{
    std::uint32_t v = 0;
    if (at + 4 <= file.size())
        std::memcpy(&v, file.data() + at, 4);
    return v;
}
inline std::uint64_t le64(const std::vector<std::uint8_t>& file, std::size_t at)
{
    std::uint64_t v = 0;
    if (at + 8 <= file.size())
        std::memcpy(&v, file.data() + at, 8);
    return v;
}

// One used element of a hash file's bucket and the record it names (key, then data).
struct hash_element_t {
    std::size_t at;            // the element's first byte
    std::uint64_t address;     // the record's first byte
    std::uint32_t key_bytes;
    std::uint32_t data_bytes;
    // The data lies within the file and can hold a page header.
    bool holds_page(std::size_t file_size) const
    {
        return data_bytes >= kvd::storage_format::page_header_bytes && address + key_bytes + data_bytes <= file_size;
    }
};

// Walks every bucket the directory names, once each however many entries name it (`on_bucket`
// with its first byte), and each used element in it (`on_element`). Buckets past the file's end
// are skipped.
template <class OnBucket, class OnElement>
void each_hash_element(const std::vector<std::uint8_t>& file, OnBucket&& on_bucket, OnElement&& on_element)
{
    namespace hf = kvd::hash_file_format;
    const std::uint32_t block = le32(file, hf::h_block_size);
    const std::uint64_t directory = le64(file, hf::h_dir_address);
    const std::uint32_t directory_bytes = le32(file, hf::h_dir_size);
    std::vector<std::uint64_t> buckets;
    for (std::uint64_t at = directory; at + 8 <= directory + directory_bytes && at + 8 <= file.size(); at += 8) {
        const std::uint64_t bucket = le64(file, static_cast<std::size_t>(at));
        if (std::find(buckets.begin(), buckets.end(), bucket) == buckets.end())
            buckets.push_back(bucket);
    }
    const auto elements = static_cast<std::uint32_t>(hf::elements_per_bucket(static_cast<std::int32_t>(block)));
    for (const std::uint64_t bucket : buckets) {
        if (bucket + block > file.size())
            continue;
        on_bucket(static_cast<std::size_t>(bucket));
        // Elements sit where their hash puts them; empty ones between.
        for (std::uint32_t e = 0; e < elements; ++e) {
            const std::size_t element = static_cast<std::size_t>(bucket) + hf::b_elements + e * hf::element_bytes;
            if (static_cast<std::int32_t>(le32(file, element + hf::e_hash)) == hf::empty_hash)
                continue;
            on_element(hash_element_t{element, le64(file, element + hf::e_address), le32(file, element + hf::e_key_size),
                                      le32(file, element + hf::e_data_size)});
        }
    }
}

} // namespace map_reading
