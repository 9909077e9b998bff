#include "db/engine/request.h"

#include "core/format.h"
#include "db/engine/inproc_channel.h"
#include "db/engine/server_interface.h"

#include <cstring>
#include <limits>

namespace kvd {
namespace {

void put_le(std::uint8_t* out, std::uint64_t value, int bytes)
{
    for (int i = 0; i < bytes; ++i)
        out[i] = static_cast<std::uint8_t>(value >> (8 * i));
}

std::uint64_t get_le(const std::uint8_t* in, int bytes)
{
    std::uint64_t value = 0;
    for (int i = 0; i < bytes; ++i)
        value |= static_cast<std::uint64_t>(in[i]) << (8 * i);
    return value;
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

}  // namespace

cli_request_t::cli_request_t(const item_t* list)
    : list_(list), transaction_(static_cast<std::uint32_t>(request_item_int(list, 2)))
{
}

void cli_request_t::set_origin(std::uint32_t session, conn_impl_t* connection)
{
    session_ = session;
    connection_ = connection;
}

void cli_request_t::write_string(const ravel::str_t& text, sess_t* target)
{
    write_string(text.c_str(), target);
}

inproc_request_t::inproc_request_t(const item_t* list, client_instance_t* client, server_instance_t* server,
                                   itf_log_stub_t* log)
    : cli_request_t(list), client_(client), server_(server), log_(log)
{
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
    sess_t& to = out(target);
    to.write(&tag, 1);
    if (size != 0)
        to.write(payload, size);
}

void inproc_request_t::write_null(sess_t* target)
{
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
    std::uint8_t bytes[4];
    put_le(bytes, static_cast<std::uint32_t>(value), 4);
    put_tagged(reply_int, bytes, 4, target);
}

void inproc_request_t::write_int64(std::int64_t value, sess_t* target)
{
    std::uint8_t bytes[8];
    put_le(bytes, static_cast<std::uint64_t>(value), 8);
    put_tagged(reply_int64, bytes, 8, target);
}

void inproc_request_t::write_double(double value, sess_t* target)
{
    std::uint64_t bits;
    std::memcpy(&bits, &value, 8);
    std::uint8_t bytes[8];
    put_le(bytes, bits, 8);
    put_tagged(reply_double, bytes, 8, target);
}

void inproc_request_t::write_string(const char16_t* text, sess_t* target)
{
    const std::size_t n = text_length(text);
    put_tagged(reply_string, nullptr, 0, target);
    write_int(static_cast<std::int32_t>(n), target);
    std::vector<std::uint8_t> bytes(2 * n);
    for (std::size_t i = 0; i < n; ++i)
        put_le(&bytes[2 * i], text[i], 2);
    if (n != 0)
        out(target).write(bytes.data(), bytes.size());
}

void inproc_request_t::write_shape(const ravel::shp_t& shape, sess_t* target)
{
    shapes_.push_back(shape);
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
    reply_.seek_read(0);
}

bool inproc_request_t::read_raw(void* bytes, std::uint32_t count)
{
    return reply_.read(bytes, count) == count;
}

bool inproc_request_t::read_tag(std::uint8_t& tag)
{
    return reply_.read(&tag, 1) == 1 && tag != reply_null;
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
    std::uint8_t tag;
    std::uint32_t word;
    if (!read_tag(tag) || !read_word(word))
        return false;
    value = static_cast<std::int32_t>(word);
    return true;
}

bool inproc_request_t::read_int64(std::int64_t& value)
{
    std::uint8_t tag;
    std::uint8_t bytes[8];
    if (!read_tag(tag) || !read_raw(bytes, 8))
        return false;
    value = static_cast<std::int64_t>(get_le(bytes, 8));
    return true;
}

bool inproc_request_t::read_double(double& value)
{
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
    std::uint8_t tag;
    std::int32_t count;
    if (!read_tag(tag) || !read_int(count) || count < 0 || static_cast<std::uint64_t>(count) * 2 > reply_.available())
        return false;
    std::u16string units(static_cast<std::size_t>(count), u'\0');
    for (char16_t& unit : units) {
        std::uint8_t bytes[2];
        read_raw(bytes, 2);
        unit = static_cast<char16_t>(get_le(bytes, 2));
    }
    text = ravel::str_t(units.c_str(), count);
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
    for (std::int32_t i = 0; i < count; ++i) {
        std::uint8_t bytes[2];
        read_raw(bytes, 2);
        if (i < kept)
            buffer[i] = static_cast<char16_t>(get_le(bytes, 2));
    }
    buffer[kept] = 0;
    return true;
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
