#include "db/engine/slots.h"

#include "db/runtime/arena.h"
#include "db/engine/blob_server_stream.h"
#include "db/runtime/engine_heap.h"
#include "db/runtime/error.h"
#include "db/engine/raster_value.h"
#include "db/runtime/utf8_coding.h"

#include <array>
#include <atomic>
#include <cstring>

namespace kvd {

namespace {

std::atomic<blob_chain_reader_t> chain_reader{nullptr};
std::atomic<raster_encoder_t> raster_encoder{nullptr};
std::atomic<raster_part_reader_t> raster_part_reader{nullptr};

// Sizes, header words and stored flag: what every copy of a raster slot takes.
void take_description(raster_handle_t& target, const raster_handle_t& source) {
    target.total_size = source.total_size;
    target.raw_opacity_size = source.raw_opacity_size;
    target.pixel_size = source.pixel_size;
    target.coded_opacity_size = source.coded_opacity_size;
    target.stored = source.stored;
    std::memcpy(target.header, source.header, sizeof target.header);
}

}  // namespace

void set_blob_chain_reader(blob_chain_reader_t reader) { chain_reader.store(reader); }
void set_raster_encoder(raster_encoder_t encoder) { raster_encoder.store(encoder); }
void set_raster_part_reader(raster_part_reader_t reader) { raster_part_reader.store(reader); }

std::uint8_t* slot_copy_bytes(const void* bytes, std::uint32_t length, arena_t* arena, std::uint8_t& owned) {
    return copy_value_bytes(bytes, length, arena, arena_value_limit, owned);
}

std::uint8_t* arena_copy_bytes(const void* bytes, std::uint32_t length, arena_t* arena, std::uint8_t& owned) {
    return copy_value_bytes(bytes, length, arena, UINT32_MAX, owned);
}

namespace {

// Memory for `first` then `second` side by side, plus a zero byte, by the rule of copy_value_bytes.
std::uint8_t* copy_value_parts(const void* first, std::uint32_t first_length, const void* second,
                               std::uint32_t second_length, arena_t* arena, std::uint32_t limit,
                               std::uint8_t& owned) {
    const std::uint64_t whole = std::uint64_t{first_length} + second_length;
    if (whole > UINT32_MAX) throw_engine_error("out of memory");
    const auto length = static_cast<std::uint32_t>(whole);
    std::uint8_t* copy;
    if (arena != nullptr && length <= limit) {
        copy = static_cast<std::uint8_t*>(arena->alloc(std::size_t{length} + 1));
        arena->value_bytes += length + 1;
        owned = 0;
    } else {
        copy = static_cast<std::uint8_t*>(kvd_alloc(std::size_t{length} + 1));
        owned = 1;
    }
    if (copy == nullptr) throw_engine_error("out of memory");
    if (first_length != 0) std::memcpy(copy, first, first_length);
    if (second_length != 0) std::memcpy(copy + first_length, second, second_length);
    copy[length] = 0;
    return copy;
}

}  // namespace

std::uint8_t* copy_value_bytes(const void* bytes, std::uint32_t length, arena_t* arena, std::uint32_t limit,
                               std::uint8_t& owned) {
    return copy_value_parts(bytes, length, nullptr, 0, arena, limit, owned);
}

// --- str_value_t ---

str_value_t::str_value_t(const str_value_t& source, bool deep) : data(source.data), length(source.length), owned(0) {
    if (deep && source.data != nullptr) {
        data = reinterpret_cast<const char*>(slot_copy_bytes(source.data, source.length, nullptr, owned));
    }
}

str_value_t str_value_t::from_utf16(const char16_t* text) {
    str_value_t v{};
    if (text == nullptr) return v;
    std::size_t units = 0;
    while (text[units] != 0) ++units;
    const std::size_t bytes = utf8_size_n(text, units);
    auto* out = static_cast<std::uint8_t*>(kvd_alloc(bytes + 1));
    if (out == nullptr) throw_engine_error("out of memory");
    const char16_t* source = text;
    // The capacity lets the last multi-byte unit in (it is tested as written + k < capacity).
    const std::size_t written = utf16_to_utf8(out, &source, units, bytes + 1);
    out[written] = 0;
    v.data = reinterpret_cast<const char*>(out);
    v.length = static_cast<std::uint32_t>(written);
    v.owned = 1;
    return v;
}

void str_value_t::borrow(const char* text) {
    const std::uint8_t kept = keep_own_bytes(data, owned, text);
    free_data();
    data = text;
    length = text != nullptr ? static_cast<std::uint32_t>(std::strlen(text)) : 0;
    owned = kept;
}

void str_value_t::free_data() {
    if (owned) kvd_free(const_cast<char*>(data));
    data = nullptr;
    owned = 0;
}

int str_value_t::compare(const str_value_t& a, const str_value_t& b) {
    if (a.data == b.data) return 0;
    if (a.data == nullptr) return -1;
    if (b.data == nullptr) return 1;
    const auto* pa = reinterpret_cast<const std::uint8_t*>(a.data);
    const auto* pb = reinterpret_cast<const std::uint8_t*>(b.data);
    // a's zero byte takes part, so a proper prefix sorts first; b's zero stops the walk too.
    for (std::uint32_t i = 0; i <= a.length; ++i) {
        const std::uint8_t ca = i < a.length ? pa[i] : 0;
        const std::uint8_t cb = i < b.length ? pb[i] : 0;
        if (ca != cb) return static_cast<int>(ca) - static_cast<int>(cb);
        if (i >= b.length) break;
    }
    return 0;
}

// --- blob_handle_t ---

void blob_handle_t::assign(const void* bytes, std::uint32_t length, arena_t* arena, bool deep) {
    if (deep) {
        // The bytes may be this slot's own: they are copied before they are freed.
        std::uint8_t copy_owned = 0;
        std::uint8_t* copy = slot_copy_bytes(bytes, length, arena, copy_owned);
        free_data();
        stored = 0;
        size = length;
        data = copy;
        owned = copy_owned;
        return;
    }
    const std::uint8_t kept = keep_own_bytes(data, owned, bytes);
    free_data();
    stored = 0;
    size = length;
    data = static_cast<std::uint8_t*>(const_cast<void*>(bytes));
    owned = kept;
}

void blob_handle_t::copy(const blob_handle_t& source, arena_t* arena, bool deep) {
    if (&source == this) return;
    if (!deep) {
        const std::uint8_t kept = keep_own_bytes(data, owned, source.data);
        free_data();
        pages = source.pages;
        size = source.size;
        data = source.data;
        stored = source.stored;
        owned = kept;
        return;
    }
    // Refused before anything changes: freed, the slot would hold no bytes and read its stale
    // page reference as a value stored in pages.
    if (source.data == nullptr) throw_engine_error("can not copy blob handle");
    // The source may share this slot's own bytes (a shallow view of it): they are copied before
    // they are freed.
    std::uint8_t copy_owned = 0;
    std::uint8_t* copy = slot_copy_bytes(source.data, source.size, arena, copy_owned);
    free_data();
    size = source.size;
    stored = 0;
    data = copy;
    owned = copy_owned;
}

void blob_handle_t::copy_to_arena(const blob_handle_t& source, arena_t* arena) {
    if (&source == this) return;
    // Copied before this slot's own bytes are freed: the source may be a shallow view of them.
    std::uint8_t copy_owned = 0;
    std::uint8_t* copy = !source.stored && source.data != nullptr
                             ? arena_copy_bytes(source.data, source.size, arena, copy_owned)
                             : nullptr;
    free_data();
    size = source.size;
    stored = source.stored;
    if (source.stored) {
        pages = source.pages;
        data = nullptr;
        return;
    }
    data = copy;
    owned = copy_owned;
}

bool blob_handle_t::read_all(storage* store, server_trx_t* trx, std::uint8_t** out, std::uint32_t* out_length,
                             arena_t* arena) const {
    const std::size_t room = std::size_t{size} + 1;
    auto* buffer = static_cast<std::uint8_t*>(arena != nullptr ? arena->alloc(room) : kvd_alloc(room));
    if (buffer == nullptr) throw_engine_error("out of memory");
    if (stored || data == nullptr) {
        blob_chain_reader_t reader = chain_reader.load();
        if (reader == nullptr || !reader(store, trx, pages, size, buffer)) {
            if (arena == nullptr) kvd_free(buffer);
            throw_engine_error("blob reading failed");
        }
    } else if (size != 0) {
        std::memcpy(buffer, data, size);
    }
    buffer[size] = 0;
    *out = buffer;
    *out_length = size;
    return true;
}

blobio_t* blob_handle_t::open_stream(cursor_registry_t& schema, page_cache_t& cache, server_trx_t* trx) const {
    // Made whole before it is registered, so that a failure leaves nothing in the schema.
    auto stream = std::make_unique<blobio_t>(cache, trx);
    if (stored || data == nullptr)
        stream->set_pages(pages.first_page, pages.last_page, pages.start_offset, size);
    else
        stream->set_inline(ravel::blob_t(data, size));
    schema.register_cursor(stream.get());
    return stream.release();
}

void blob_handle_t::free_data() {
    if (owned) kvd_free(data);
    data = nullptr;
    owned = 0;
}

// --- raster_handle_t ---

void raster_handle_t::init() {
    std::memset(this, 0, sizeof *this);
    coded_opacity_size = -1;
}

void raster_handle_t::assign(const std::int32_t words[8], std::uint8_t* pixels, std::uint32_t pixels_length,
                             std::uint8_t* opacity_bytes, std::uint32_t opacity_length) {
    // The words and pixels may be this slot's own (its header, the bytes it owns): both are taken
    // before the slot is cleared, and owned pixels stay owned.
    std::int32_t taken[8];
    std::memcpy(taken, words, sizeof taken);
    const std::uint8_t kept = keep_own_bytes(data, owned, pixels);
    clear();
    std::memcpy(header, taken, sizeof header);
    data = pixels;
    owned = kept;
    pixel_size = pixels_length;
    opacity = opacity_bytes;
    raw_opacity_size = opacity_length;
    total_size = pixels_length + opacity_length;
    coded_opacity_size = -1;
}

void raster_handle_t::assign(const raster_t& raster) {
    const raster_t::word_t first = raster_t::word_width;
    // The slot shares the raster's buffers without owning them (as a shallow copy does).
    assign(&raster.words()[first], const_cast<std::uint8_t*>(raster.pixels().data()),
           static_cast<std::uint32_t>(raster.pixels().size()), const_cast<std::uint8_t*>(raster.alpha().data()),
           static_cast<std::uint32_t>(raster.alpha().size()));
}

bool raster_handle_t::decode(storage* store, server_trx_t* trx, raster_t& raster) const {
    std::array<std::int32_t, raster_t::word_count> words;
    std::memcpy(words.data(), header, sizeof header);
    raster.set_words(words);
    raster_part_reader_t reader = raster_part_reader.load();
    if (reader == nullptr || !reader(store, trx, *this, raster)) throw_engine_error("decompress Raster failed");
    return true;
}

void raster_handle_t::copy(const raster_handle_t& source, arena_t* arena, bool deep) {
    if (&source == this) return;
    if (!deep) {
        const std::uint8_t kept = keep_own_bytes(data, owned, source.data);
        clear();
        take_description(*this, source);
        pages = source.pages;
        data = source.data;
        opacity = source.opacity;
        owned = kept;
        return;
    }
    // A deep copy holds its value in memory; a value that lies only in pages has no bytes to
    // code here, so it is refused like a stored blob. Every refusal and failure leaves the slot
    // as it was: emptied, a row would lose its raster to a copy that never happened.
    if (source.data == nullptr) throw_engine_error("can not copy blob handle");
    raster_encoder_t encoder = raster_encoder.load();
    if (encoder == nullptr) throw_engine_error("raster encoder not built");
    // Coded into a slot of its own first: the source may share this slot's own bytes (a shallow
    // view of it), which are freed only once they are coded.
    raster_handle_t coded;
    coded.init();
    take_description(coded, source);
    coded.stored = 0;
    try {
        encoder(coded, source, arena);
    } catch (...) {
        coded.clear();
        throw;
    }
    clear();
    *this = coded;
}

void raster_handle_t::copy_to_arena(const raster_handle_t& source, arena_t* arena) {
    if (&source == this) return;
    // Built aside first: the source may be a shallow view of this slot's own bytes, which are
    // freed only once they are copied.
    raster_handle_t copied;
    copied.init();
    take_description(copied, source);
    if (source.stored) {
        copied.pages = source.pages;
    } else if (source.data != nullptr && source.coded_opacity_size >= 0) {
        // Pixel part and coded opacity part lie together in data.
        copied.data = arena_copy_bytes(source.data, source.total_size, arena, copied.owned);
    } else if (source.data != nullptr) {
        // Raw opacity lies in its own buffer: data holds the pixel part only, so copying the
        // total size from it would read past it. The opacity is copied right after the pixel
        // part, in the same block: on the heap it is freed with the data, and a copy without it
        // would count opacity bytes it does not hold.
        const std::uint32_t opacity_size = source.opacity != nullptr ? source.raw_opacity_size : 0;
        copied.data = copy_value_parts(source.data, source.pixel_size, source.opacity, opacity_size, arena,
                                       UINT32_MAX, copied.owned);
        if (source.opacity != nullptr) copied.opacity = copied.data + source.pixel_size;
    }
    clear();
    *this = copied;
}

void raster_handle_t::clear() {
    if (owned) kvd_free(data);
    init();
}

}  // namespace kvd
