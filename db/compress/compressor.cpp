#include "db/compress/compressor.h"

#include "db/compress/blob_chain.h"
#include "db/compress/blob_compressors.h"
#include "db/compress/huff_shape_compressor.h"
#include "db/compress/numeric_compressors.h"
#include "db/compress/raster_entry.h"
#include "db/compress/std_shape_compressor.h"
#include "db/compress/string_compressors.h"

#include "db/runtime/column_types.h"
#include "db/runtime/engine_heap.h"
#include "db/runtime/error.h"
#include "db/engine/row_layout.h"
#include "db/engine/shape_slot.h"
#include "db/engine/slots.h"

#include <algorithm>
#include <cstdio>
#include <exception>

namespace kvd {

std::uint8_t* stdCompressor::fresh_slots(bool none_absent) const
{
    const node_view_t& view = *section_;
    if (view.fresh_data == nullptr || !none_absent || column_ >= view.layout->count())
        return nullptr;
    return view.fresh_data + view.layout->offset(column_);
}

namespace {

constexpr std::int32_t max_family_size = 4;

struct factory_t {
    compressor_entry_t entries[family_count][max_family_size + 1];
};

// Filled on first use with the class names and no constructors; classes register themselves.
factory_t& factory() {
    static factory_t table = [] {
        factory_t t{};
        const char* names[family_count][max_family_size + 1] = {
            {nullptr, "kvd::stdBaseIntCompressor<kvd::intValGet>", "kvd::stdBaseIntCompressor<kvd::addrValGet>",
             "kvd::generalNumlenCompressor<kvd::intValGet>", "kvd::generalNumlenCompressor<kvd::addrValGet>"},
            {nullptr, "kvd::stdBaseIntCompressor<kvd::int64ValGet>", "kvd::stdInt64Compressor7",
             "kvd::generalNumlenCompressor<kvd::int64ValGet>", nullptr},
            {nullptr, "kvd::stdDblCompressor<kvd::baseDoubleData>", "kvd::NumlenDblCompressor", nullptr, nullptr},
            {nullptr, "kvd::stdDblCompressor<kvd::dbl2FloatData>", nullptr, nullptr, nullptr},
            {nullptr, "kvd::huffStringCompressor", "kvd::stdStringCompressor", "kvd::BWTCompressor", nullptr},
            {nullptr, "kvd::stdBlobCompressor", "kvd::stdRasterCompressor", "kvd::multibandRasterCompressor", nullptr},
            {nullptr, "kvd::stdRcCompressor", "kvd::nlRcCompressor", nullptr, nullptr},
            {nullptr, "kvd::stdShapeCompressor", "kvd::huffShapeCompressor", "kvd::stdShapeCompressor1", nullptr},
        };
        for (int f = 0; f < family_count; ++f)
            for (int i = 0; i <= max_family_size; ++i) t.entries[f][i] = compressor_entry_t{nullptr, names[f][i]};
        return t;
    }();
    return table;
}

// The slot type whose slots an entry's class reads and writes through the type-blind getters of
// row_layout_t, or 0 for a class bound to its family's one slot type or reading no slots. Two
// families hold classes of different kinds: the 32-bit integer family (entries 1 and 3 code the
// column's integer slot, entries 2 and 4 the node entries' address words, no slot) and the blob
// family (entry 1 blob slots, entries 2 and 3 raster slots, which are larger).
std::int32_t entry_slot_type(compressor_family_t family, std::int32_t index) {
    if (family == family_int32) return index == 1 || index == 3 ? column_int64 : 0;
    if (family == family_blob) return index == 1 ? column_blob : column_raster;
    return 0;
}

// Whether an entry may code the column: a class that works on slots of another type than the
// column's would read and write past them (or through a pointer field as if it were a number).
// A column the layout does not have (the row set of a layout without columns) has no slots.
bool entry_fits_column(compressor_family_t family, std::int32_t index, std::int32_t from,
                       const node_view_t* section, std::uint32_t column) {
    if (section == nullptr || section->layout == nullptr) return true;
    // Integer columns take the 64-bit family, so a 32-bit object coding child pages (2, 4) over a
    // layout with columns is a node's row set, whose column number 0 is also the first data
    // column's. Entries 1 and 3 would code that column's slots instead of the children: the
    // column's values overwritten, every child page left 0, and no error.
    if (family == family_int32 && (from == 2 || from == 4) && (index == 1 || index == 3) &&
        section->layout->count() != 0)
        return false;
    const std::int32_t slot = entry_slot_type(family, index);
    if (slot == 0) return true;
    const std::int32_t type = section->layout->column_type(column);
    if (type == 0) return true;
    if (slot == column_blob) return type == column_blob || type == column_serialized_object;
    return type == slot;
}

stdACompressor* create_for_engine(compressor_family_t family, std::int32_t index) {
    return create_compressor(family, index);
}

}  // namespace

const compressor_entry_t& compressor_factory_entry(compressor_family_t family, std::int32_t index) {
    if (family < 0 || family >= family_count || index < 1 || index > family_size[family])
        throw_engine_error("illegal compressor index");
    return factory().entries[family][index];
}

void register_compressor_entry(compressor_family_t family, std::int32_t index, compressor_constructor_t construct) {
    compressor_factory_entry(family, index);
    factory().entries[family][index].construct = construct;
}

stdACompressor* build_compressor(compressor_family_t family, std::int32_t index, void* memory) {
    const compressor_entry_t& entry = compressor_factory_entry(family, index);
    if (entry.construct == nullptr) {
        char text[128];
        std::snprintf(text, sizeof text, "compressor not built: %s", entry.name);
        throw_engine_error(text);
    }
    return entry.construct(memory);
}

stdACompressor* create_compressor(compressor_family_t family, std::int32_t index) {
    // Checked first, so that nothing is allocated for an entry that cannot be built.
    const compressor_entry_t& entry = compressor_factory_entry(family, index);
    if (entry.construct == nullptr) build_compressor(family, index, nullptr);
    void* memory = kvd_alloc(compressor_object_bytes);
    if (memory == nullptr) throw_engine_error("out of memory");
    try {
        return entry.construct(memory);
    } catch (...) {
        // A class whose members could not be built (out of memory) gives its room back.
        kvd_free(memory);
        throw;
    }
}

void install_compressor_factory() {
    // Registering replaces the entries with the same classes, so installing twice is harmless.
    register_numeric_compressors();
    register_string_compressors();
    register_blob_compressors();
    register_std_shape_compressors();
    register_huff_shape_compressor();
    set_compressor_creator(&create_for_engine);
    set_blob_chain_reader(&read_blob_chain);
    install_raster_codec();
}

void stdCompressor::switch_to(std::int32_t index) {
    if (index == this->index()) return;
    const compressor_family_t family = family_;
    const compressor_entry_t& entry = compressor_factory_entry(family, index);
    if (!entry_fits_column(family, index, this->index(), section_, column_))
        throw_engine_error("illegal compressor index");
    if (entry.construct == nullptr) build_compressor(family, index, nullptr);
    const std::uint32_t column = column_;
    node_view_t* section = section_;
    const compressor_entry_t& former = compressor_factory_entry(family, this->index());
    void* memory = this;
    // From here on only locals are used: the object is destroyed and a new one of the other
    // class is built in its memory (every compressor has compressor_object_bytes of room).
    this->~stdCompressor();
    stdACompressor* fresh = nullptr;
    try {
        fresh = entry.construct(memory);
    } catch (...) {
        // A constructor that runs out of memory must not leave a destroyed object behind: its
        // owner destroys it again. The object is rebuilt, with fresh statistics, as the class it
        // was; should even that fail there is no object left to give back.
        try {
            if (former.construct == nullptr) std::terminate();
            fresh = former.construct(memory);
        } catch (...) {
            std::terminate();
        }
        fresh->set_section(section);
        fresh->set_column(column);
        throw;
    }
    fresh->set_section(section);
    fresh->set_column(column);
}

std::vector<std::uint32_t> column_chain_pages(const stdACompressor* compressor, const node_view_t& view,
                                              std::uint32_t column, page_cache_t& cache, server_trx_t* trx) {
    std::vector<std::uint32_t> pages;
    const row_layout_t* layout = view.layout;
    if (compressor == nullptr || layout == nullptr || column >= layout->count()) return pages;
    const std::int32_t type = layout->column_type(column);
    if (type != column_blob && type != column_serialized_object && type != column_raster && type != column_shape)
        return pages;
    blob_pages_t chains{cache, trx};
    // The Huffman shape family keeps its chains on the page's whole payload.
    if (dynamic_cast<const huffShapeCompressor*>(compressor) != nullptr)
        chains.data_area = huffShapeCompressor::payload_bytes(chains.page_size());
    for (std::uint32_t r = view.first_data_row(); r < view.row_count; ++r) {
        const row_t& row = *view.rows[r];
        const page_ref_t* ref = nullptr;
        std::uint32_t size = 0;
        if (type == column_raster) {
            raster_handle_t* slot = nullptr;
            if (layout->get_raster(row, column, &slot) && slot != nullptr && slot->stored) {
                ref = &slot->pages;
                size = slot->total_size;
            }
        } else if (type == column_shape) {
            shape_handle_t* slot = nullptr;
            if (layout->get_shape(row, column, &slot) && slot != nullptr && slot->stored) {
                ref = &slot->pages;
                size = slot->size;
            }
        } else {
            blob_handle_t* slot = nullptr;
            if (layout->get_blob(row, column, &slot) && slot != nullptr && slot->stored) {
                ref = &slot->pages;
                size = slot->size;
            }
        }
        if (ref == nullptr) continue;
        const std::vector<std::uint32_t> chain = chains.pages_of(*ref, size);
        pages.insert(pages.end(), chain.begin(), chain.end());
    }
    // Neighbouring values share the page where one ends and the next begins.
    std::sort(pages.begin(), pages.end());
    pages.erase(std::unique(pages.begin(), pages.end()), pages.end());
    return pages;
}

void read_stored(stdACompressor& compressor, bit_reader_t& reader) {
    const std::uint32_t index = reader.get_varint();
    if (index > static_cast<std::uint32_t>(max_family_size)) throw_engine_error("illegal compressor index");
    compressor.switch_to(static_cast<std::int32_t>(index));
    stdACompressor& current = *std::launder(&compressor);
    current.reset_statistics();
    current.decode(reader);
}

void write_stored(stdACompressor& compressor, bit_writer_t& writer) {
    writer.put_varint(static_cast<std::uint32_t>(compressor.index()));
    compressor.encode(writer);
}

}  // namespace kvd
