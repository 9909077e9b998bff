#include "db/engine/request.h"

#include "core/format.h"
#include "db/engine/inproc_channel.h"
#include "db/engine/server_interface.h"
#include "db/runtime/error.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <limits>
#include <new>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace kvd {
namespace {

// Little-endian fields of 2, 4 or 8 bytes: one copy on a little-endian host (every reply value
// goes through these).
void put_le(std::uint8_t* out, std::uint64_t value, int bytes)
{
    if constexpr (std::endian::native == std::endian::little) {
        std::memcpy(out, &value, static_cast<std::size_t>(bytes));
    } else {
        for (int i = 0; i < bytes; ++i)
            out[i] = static_cast<std::uint8_t>(value >> (8 * i));
    }
}

std::uint64_t get_le(const std::uint8_t* in, int bytes)
{
    std::uint64_t value = 0;
    if constexpr (std::endian::native == std::endian::little) {
        std::memcpy(&value, in, static_cast<std::size_t>(bytes));
    } else {
        for (int i = 0; i < bytes; ++i)
            value |= static_cast<std::uint64_t>(in[i]) << (8 * i);
    }
    return value;
}

// n UTF-16 units, two little-endian bytes each.
void put_units(std::uint8_t* out, const char16_t* text, std::size_t n)
{
    if constexpr (std::endian::native == std::endian::little) {
        if (n != 0)
            std::memcpy(out, text, 2 * n);
    } else {
        for (std::size_t i = 0; i < n; ++i)
            put_le(out + 2 * i, text[i], 2);
    }
}

std::size_t text_length(const char16_t* text)
{
    std::size_t n = 0;
    if (text != nullptr) {
        while (text[n] != 0)
            ++n;
    }
    return n;
}

// Writes the n bytes as little-endian 16-bit units to `units`; false when a byte is 0 or
// above 0x7F (what was written then is garbage).
bool widen_ascii(std::uint8_t* units, const std::uint8_t* bytes, std::size_t n)
{
#if defined(__SSE2__)
    if (n >= 8) {
        // Eight bytes at a time: a byte that is zero or has its high bit set marks the mask;
        // each byte is interleaved with a zero byte into its unit.
        const __m128i zero = _mm_setzero_si128();
        int bad = 0;
        const auto widen_eight = [&](std::size_t at) {
            const __m128i eight = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(bytes + at));
            bad |= _mm_movemask_epi8(_mm_or_si128(_mm_cmpeq_epi8(eight, zero), eight)) & 0xFF;
            _mm_storeu_si128(reinterpret_cast<__m128i*>(units + 2 * at), _mm_unpacklo_epi8(eight, zero));
        };
        std::size_t i = 0;
        for (; i + 8 <= n; i += 8)
            widen_eight(i);
        if (i < n)
            widen_eight(n - 8);  // the last eight bytes, overlapping what is done
        return bad == 0;
    }
#endif
    bool good = true;
    for (std::size_t i = 0; i < n; ++i) {
        good &= bytes[i] != 0 && bytes[i] < 0x80;
        units[2 * i] = bytes[i];
        units[2 * i + 1] = 0;
    }
    return good;
}

}  // namespace

fixed_request_t::fixed_request_t(std::initializer_list<std::int32_t> items)
{
    const std::size_t n = std::min(items.size(), max_items);
    list_.header = static_cast<std::uint32_t>(tag_list) << 24 | static_cast<std::uint32_t>(n * sizeof(item_t));
    for (boxed_t& box : boxes_)
        box.header = static_cast<std::uint32_t>(tag_int) << 24 | sizeof(std::int32_t);
    std::size_t i = 0;
    for (const std::int32_t item : items) {
        if (i < n)
            set(i++, item);
    }
}

void fixed_request_t::set(std::size_t i, std::int32_t value)
{
    if (i >= max_items)
        return;
    if (value >= immediate_int_min && value <= immediate_int_max) {
        list_.items[i] = value;
        return;
    }
    boxes_[i].value = value;
    list_.items[i] = reinterpret_cast<item_t>(&boxes_[i].value);
}

cli_request_t::cli_request_t(const item_t* list)
    : list_(list), transaction_(static_cast<std::uint32_t>(request_item_int(list, 2)))
{
}

conn_impl_t* cli_request_t::connection() const
{
    return connection_anchor_.expired() ? nullptr : connection_;
}

void cli_request_t::set_origin(std::uint32_t session, conn_impl_t* connection)
{
    session_ = session;
    connection_ = connection;
    if (connection != nullptr)
        connection_anchor_ = connection->handle();
    else
        connection_anchor_.reset();
}

void cli_request_t::rebind(const item_t* list)
{
    list_ = list;
    transaction_ = static_cast<std::uint32_t>(request_item_int(list, 2));
    session_ = 0;
    connection_ = nullptr;
    connection_anchor_.reset();
}

void cli_request_t::write_string(const ravel::str_t& text, sess_t* target)
{
    write_string(text.c_str(), target);
}

bool reply_stream_t::put_ascii(const std::uint8_t* bytes, std::size_t n)
{
    std::uint8_t* units = put_text_head(n);
    if (widen_ascii(units, bytes, n))
        return true;
    size_ -= text_head + 2 * n;
    return false;
}

void reply_stream_t::reset()
{
    if (capacity_ > kept_capacity) {
        bytes_.reset();
        capacity_ = 0;
    }
    size_ = 0;
    position_ = 0;
}

void reply_stream_t::grow(std::size_t n)
{
    if (n > std::numeric_limits<std::size_t>::max() / 2 - size_)
        throw_engine_error("out of memory");
    const std::size_t wanted = std::max({size_ + n, 2 * capacity_, std::size_t{256}});
    std::unique_ptr<std::uint8_t[]> larger(new (std::nothrow) std::uint8_t[wanted]);
    if (!larger)
        throw_engine_error("out of memory");
    if (size_ != 0)
        std::memcpy(larger.get(), bytes_.get(), size_);
    bytes_ = std::move(larger);
    capacity_ = wanted;
}

std::size_t reply_stream_t::write(const void* bytes, std::size_t n)
{
    if (n != 0)
        std::memcpy(extend(n), bytes, n);
    return n;
}

std::size_t reply_stream_t::read(void* bytes, std::size_t n)
{
    const std::size_t piece = std::min(n, size_ - position_);
    if (piece != 0)
        std::memcpy(bytes, bytes_.get() + position_, piece);
    position_ += piece;
    return piece;
}

std::uint64_t reply_stream_t::copy_out(void* buffer, std::int64_t n) const
{
    const std::size_t count =
        n < 0 ? size_ : static_cast<std::size_t>(std::min<std::uint64_t>(static_cast<std::uint64_t>(n), size_));
    if (count != 0)
        std::memcpy(buffer, bytes_.get(), count);
    return count;
}

inproc_request_t::inproc_request_t(const item_t* list, client_instance_t* client, server_instance_t* server,
                                   itf_log_stub_t* log)
    : cli_request_t(list), client_(client), server_(server), log_(log)
{
}

void inproc_request_t::reuse(const item_t* list)
{
    reset_reply();
    rebind(list);
}

int inproc_request_t::dispatch()
{
    if (server_ == nullptr || server_->ops == nullptr || server_->ops->dispatch == nullptr)
        return -1;
    return server_->ops->dispatch(*server_, *this) ? 1 : 0;
}

void inproc_request_t::reset_reply()
{
    reply_.reset();
    shapes_.clear();
    blobs_.clear();
    rasters_.clear();
}

std::int64_t inproc_request_t::copy_from(sess_t& stream)
{
    std::uint8_t piece[copy_piece];
    std::int64_t total = 0;
    for (;;) {
        const std::size_t n = stream.read(piece, sizeof piece);
        if (n == 0)
            return total;
        reply_.write(piece, n);
        total += static_cast<std::int64_t>(n);
    }
}

// The bytes are appended as they are: the reply of a blob read is (integer n, n raw bytes).
void inproc_request_t::write_raw(const void* bytes, std::uint32_t count)
{
    if (bytes != nullptr && count != 0)
        reply_.write(bytes, count);
}

void inproc_request_t::put_tagged(std::uint8_t tag, const void* payload, std::size_t size, sess_t* target)
{
    if (target == nullptr) {
        std::uint8_t* place = reply_.extend(1 + size);
        place[0] = tag;
        if (size != 0)
            std::memcpy(place + 1, payload, size);
        return;
    }
    // Tag and payload go out in one write: a row reply is made of many small values.
    std::uint8_t bytes[1 + max_tagged_payload];
    bytes[0] = tag;
    if (size != 0)
        std::memcpy(bytes + 1, payload, size);
    out(target).write(bytes, 1 + size);
}

void inproc_request_t::write_null(sess_t* target)
{
    if (target == nullptr)
        return reply_.put_null();
    put_tagged(reply_null, nullptr, 0, target);
}

void inproc_request_t::write_word(std::uint32_t value, sess_t* target)
{
    std::uint8_t bytes[4];
    put_le(bytes, value, 4);
    out(target).write(bytes, 4);
}

void inproc_request_t::write_int(std::int32_t value, sess_t* target)
{
    if (target == nullptr)
        return reply_.put_tagged32(reply_int, static_cast<std::uint32_t>(value));
    std::uint8_t bytes[4];
    put_le(bytes, static_cast<std::uint32_t>(value), 4);
    put_tagged(reply_int, bytes, 4, target);
}

void inproc_request_t::write_int64(std::int64_t value, sess_t* target)
{
    if (target == nullptr)
        return reply_.put_tagged64(reply_int64, static_cast<std::uint64_t>(value));
    std::uint8_t bytes[8];
    put_le(bytes, static_cast<std::uint64_t>(value), 8);
    put_tagged(reply_int64, bytes, 8, target);
}

void inproc_request_t::write_double(double value, sess_t* target)
{
    std::uint64_t bits;
    std::memcpy(&bits, &value, 8);
    if (target == nullptr)
        return reply_.put_tagged64(reply_double, bits);
    std::uint8_t bytes[8];
    put_le(bytes, bits, 8);
    put_tagged(reply_double, bytes, 8, target);
}

void inproc_request_t::write_string(const char16_t* text, sess_t* target)
{
    write_units(text, text_length(text), target);
}

void inproc_request_t::write_units(const char16_t* text, std::size_t n, sess_t* target)
{
    if (text == nullptr)
        n = 0;
    // '%', then the count as a '#' value, then the units: made in place at the reply's end, or
    // for another target in one buffer (on the stack up to short_text units) and one write.
    if (target == nullptr) {
        put_units(reply_.put_text_head(n), text, n);
        return;
    }
    constexpr std::size_t head = 6;
    std::uint8_t small[head + 2 * short_text];
    std::vector<std::uint8_t> large;
    std::uint8_t* bytes = small;
    if (n > short_text) {
        large.resize(head + 2 * n);
        bytes = large.data();
    }
    bytes[0] = reply_string;
    bytes[1] = reply_int;
    put_le(bytes + 2, static_cast<std::uint32_t>(n), 4);
    put_units(bytes + head, text, n);
    target->write(bytes, head + 2 * n);
}

void inproc_request_t::write_shape(const ravel::shp_t& shape, sess_t* target)
{
    // The reply owns a copy, as it does of blobs: a server's shape may borrow bytes the server
    // frees before the client is done (a cursor's decoding arena, emptied for a later value and
    // freed with the cursor), and the client keeps the values it reads.
    ravel::shp_t owned;
    owned.assign(shape.buffer(), shape.size());
    owned.update_info();
    shapes_.push_back(owned);
    std::uint8_t bytes[4];
    put_le(bytes, shapes_.size() - 1, 4);
    put_tagged(reply_shape, bytes, 4, target);
}

void inproc_request_t::write_blob(const ravel::blob_t& blob, sess_t* target)
{
    blobs_.push_back(blob);
    std::uint8_t bytes[4];
    put_le(bytes, blobs_.size() - 1, 4);
    put_tagged(reply_blob, bytes, 4, target);
}

void inproc_request_t::write_blob_stream(const blob_io_t& stream, sess_t* target)
{
    std::uint8_t bytes[12];
    put_le(bytes, stream.stream_handle(), 4);
    put_le(bytes + 4, stream.size(), 8);
    put_tagged(reply_blob_stream, bytes, 12, target);
}

void inproc_request_t::write_raster(const raster_t& raster, sess_t* target)
{
    rasters_.push_back(raster);
    std::uint8_t bytes[4];
    put_le(bytes, rasters_.size() - 1, 4);
    put_tagged(reply_raster, bytes, 4, target);
}

void inproc_request_t::rewind()
{
    reply_.rewind();
}

bool inproc_request_t::read_raw(void* bytes, std::uint32_t count)
{
    return reply_.read(bytes, count) == count;
}

bool inproc_request_t::read_tag(std::uint8_t& tag)
{
    return reply_.read_byte(tag) && tag != reply_null;
}

bool inproc_request_t::read_word(std::uint32_t& value)
{
    std::uint8_t bytes[4];
    if (!read_raw(bytes, 4))
        return false;
    value = static_cast<std::uint32_t>(get_le(bytes, 4));
    return true;
}

bool inproc_request_t::read_int(std::int32_t& value)
{
    // Tag and word at once when the reply holds both (a row reply is made of such values).
    if (std::uint32_t word; reply_.get_tagged32(word)) {
        value = static_cast<std::int32_t>(word);
        return true;
    }
    std::uint8_t tag;
    std::uint32_t word;
    if (!read_tag(tag) || !read_word(word))
        return false;
    value = static_cast<std::int32_t>(word);
    return true;
}

bool inproc_request_t::read_int64(std::int64_t& value)
{
    if (std::uint64_t bits; reply_.get_tagged64(bits)) {
        value = static_cast<std::int64_t>(bits);
        return true;
    }
    std::uint8_t tag;
    std::uint8_t bytes[8];
    if (!read_tag(tag) || !read_raw(bytes, 8))
        return false;
    value = static_cast<std::int64_t>(get_le(bytes, 8));
    return true;
}

bool inproc_request_t::read_double(double& value)
{
    if (std::uint64_t bits; reply_.get_tagged64(bits)) {
        std::memcpy(&value, &bits, 8);
        return true;
    }
    std::uint8_t tag;
    std::uint8_t bytes[8];
    if (!read_tag(tag) || !read_raw(bytes, 8))
        return false;
    const std::uint64_t bits = get_le(bytes, 8);
    std::memcpy(&value, &bits, 8);
    return true;
}

bool inproc_request_t::read_string(ravel::str_t& text)
{
    std::int32_t count;
    // The head (the tag, then the count as a '#' value) in one piece when the reply holds it
    // whole and neither is null: what read_tag and read_int would consume.
    if (const std::uint8_t* head = reply_.peek(reply_stream_t::text_head);
        head != nullptr && head[0] != reply_null && head[1] != reply_null) {
        count = static_cast<std::int32_t>(get_le(head + 2, 4));
        reply_.skip(reply_stream_t::text_head);
    } else if (std::uint8_t tag; !read_tag(tag) || !read_int(count)) {
        return false;
    }
    if (count < 0 || static_cast<std::uint64_t>(count) * 2 > reply_.available())
        return false;
    // The units are taken in one read (the count is checked against what the reply holds).
    const auto n = static_cast<std::size_t>(count);
    if (!text.empty()) {
        // A string that holds a text (a row value read again) takes the new one in its own
        // buffer: no allocation when it fits; a buffer shared with other strings is copied
        // away first, so they keep their text.
        char16_t* buffer = text.buffer_for(count);
        if (buffer == nullptr) {
            if (count > ravel::str_t::max_length)
                return false;
            throw std::bad_alloc();  // no room was had
        }
        read_units(buffer, n);
        buffer[n] = u'\0';
        return true;
    }
    char16_t small[short_text];
    std::u16string large;
    char16_t* units = small;
    if (n > short_text) {
        large.resize(n);
        units = large.data();
    }
    read_units(units, n);
    text = ravel::str_t(units, count);
    // A text cannot say it had no room: an empty one where units came is that (a text that
    // starts with a zero unit is empty as it stands).
    if (n > 0 && units[0] != u'\0' && text.empty())
        throw std::bad_alloc();
    return true;
}

bool inproc_request_t::read_string(char16_t* buffer, std::int32_t capacity)
{
    std::uint8_t tag;
    std::int32_t count;
    if (buffer == nullptr || capacity < 1 || !read_tag(tag) || !read_int(count) || count < 0 ||
        static_cast<std::uint64_t>(count) * 2 > reply_.available())
        return false;
    const std::int32_t kept = count < capacity ? count : capacity - 1;
    read_units(buffer, static_cast<std::size_t>(kept));
    for (std::int32_t i = kept; i < count; ++i) {
        std::uint8_t bytes[2];
        read_raw(bytes, 2);
    }
    buffer[kept] = 0;
    return true;
}

void inproc_request_t::read_units(char16_t* units, std::size_t n)
{
    // Stored little-endian, two bytes a unit: read straight into the units, then put each into
    // the host's order.
    const std::size_t got = reply_.read(units, 2 * n) / 2;
    std::fill(units + got, units + n, u'\0');
    if constexpr (std::endian::native != std::endian::little) {
        auto* bytes = reinterpret_cast<const std::uint8_t*>(units);
        for (std::size_t i = 0; i < got; ++i)
            units[i] = static_cast<char16_t>(bytes[2 * i] | bytes[2 * i + 1] << 8);
    }
}

bool inproc_request_t::read_index(std::size_t count, std::uint32_t& index)
{
    std::uint8_t tag;
    return read_tag(tag) && read_word(index) && index < count;
}

bool inproc_request_t::read_shape(ravel::shp_t& shape)
{
    std::uint32_t index;
    if (!read_index(shapes_.size(), index))
        return false;
    shape = shapes_[index];
    return true;
}

bool inproc_request_t::read_blob(ravel::blob_t& blob)
{
    std::uint32_t index;
    if (!read_index(blobs_.size(), index))
        return false;
    blob = blobs_[index];
    return true;
}

bool inproc_request_t::read_raster(raster_t& raster)
{
    std::uint32_t index;
    if (!read_index(rasters_.size(), index))
        return false;
    raster = rasters_[index];
    return true;
}

bool inproc_request_t::read_blob_stream(blob_io_t& stream)
{
    std::uint8_t tag;
    if (!read_tag(tag))
        return false;
    if (tag == reply_blob_stream) {
        std::uint32_t handle;
        std::uint8_t size[8];
        if (!read_word(handle) || !read_raw(size, 8))
            return false;
        stream.bind(nullptr, transaction(), handle, get_le(size, 8));
    } else if (tag == reply_blob) {
        std::uint32_t index;
        if (!read_word(index) || index >= blobs_.size())
            return false;
        stream.set_local(blobs_[index]);
    }
    stream.set_connection(connection(), transaction());
    return true;
}

void inproc_request_t::error_reply(int code, const char16_t* uri, const char16_t* message, const char16_t* reason)
{
    const char16_t* status = code == 100 ? u"Bad Request" : code == 101 ? u"Not Found" : u"";
    ravel::out_str_stream_count counter;
    ravel::format_to(counter, u"%ls %ls %ls %ls", status, message, uri, reason);
    std::u16string text(static_cast<std::size_t>(counter.count) + 1, u'\0');
    ravel::out_str_stream_buf buffer(text.data(), counter.count + 1);
    ravel::format_to(buffer, u"%ls %ls %ls %ls", status, message, uri, reason);
    text.resize(static_cast<std::size_t>(buffer.count));
    write_string(text.c_str());
    rewind();
}

std::unique_ptr<inproc_request_t> make_inproc_request(const item_t* list, client_instance_t* client,
                                                      server_instance_t* server, itf_log_stub_t* log)
{
    if (list == nullptr)
        return nullptr;
    return std::make_unique<inproc_request_t>(list, client, server, log);
}

}  // namespace kvd
