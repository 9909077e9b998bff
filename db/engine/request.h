// Request objects of the request channel: kvd::cli_request_t, the abstract request through
// which a client sends a request list and reads the reply, and kvd::inproc_request_t, its
// in-process form, whose reply is a stream of tagged values in memory.
//
// Request list: a tag 0x21 list in the caller's arena (arena.h):
//     item 0  request code (request_code_t)
//     item 1  session handle (boxed integer)
//     item 2  transaction handle (boxed integer)
//     items 3...  the request's arguments
//
// In-process reply: one tag byte, then the payload.
//     '(' 0x28  null                 no payload
//     '#' 0x23  32-bit integer       4 bytes, little-endian
//     '$' 0x24  64-bit integer       8 bytes, little-endian
//     '&' 0x26  double               8 bytes, IEEE 754, little-endian
//     '%' 0x25  wide string          unit count as a '#' value, then the UTF-16 units (2 bytes
//                                    each, little-endian, no terminator)
//     '6' 0x36  shape                4-byte little-endian index of the value held by the request
//     '0' 0x30  blob                 the same, for a blob
//     '1' 0x31  stored blob stream   the server stream handle (4 bytes), the blob's size (8 bytes)
//     '7' 0x37  raster               the same index form as a shape
// Words written by write_word and bytes written by write_raw carry no tag. Shapes, blobs and
// rasters stay counted values held by the request (freed with it); the reply carries only their
// index, so a reply that is never read leaks nothing. The reply exists only in memory.
#pragma once

#include "core/blob.h"
#include "core/shape.h"
#include "core/str.h"
#include "db/runtime/arena.h"
#include "db/engine/blob_stream.h"
#include "db/runtime/byte_stream.h"
#include "db/runtime/request_items.h"
#include "db/engine/raster_value.h"

#include <bit>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <vector>

namespace kvd {

class conn_impl_t;
struct itf_log_stub_t;
struct server_instance_t;
struct client_instance_t;

// Request codes: item 0 of a request list.
enum request_code_t : std::int32_t {
    request_connect = 1,
    request_disconnect = 2,
    request_begin_trx = 3,
    request_commit = 4,
    request_rollback = 5,
    request_enum_tables = 6,
    request_table_by_name = 7,
    request_create_table = 8,
    request_insert = 9,
    request_update = 10,
    request_delete = 11,
    request_select = 12,
    request_select_extent = 13,
    request_select_ids = 14,
    request_first_rows = 15,
    request_next_rows = 16,
    request_close_cursor = 17,
    request_create_index = 19,
    request_alter_column_meta = 20,
    request_set_table_text = 21,
    request_prepare = 22,
    request_enum_locators = 23,
    request_locator_by_name = 24,
    request_view_by_name = 26,
    request_create_view = 27,
    request_read_blob = 29,
};

// A request list of integer items laid out in its owner, room and all, for the requests that
// end something on the server (a cursor's close and a transaction's rollback when their objects
// are let go, a session's disconnect): building one needs no memory, so running out of memory
// cannot leave the server's side open until the session, or the database, ends. The items are
// the tagged values an arena would hold (a list, and a boxed integer for each item outside the
// immediate range), set before each send.
class fixed_request_t {
public:
    static constexpr std::size_t max_items = 4;

    // A list of these items (at most max_items).
    fixed_request_t(std::initializer_list<std::int32_t> items);
    fixed_request_t(const fixed_request_t&) = delete;
    fixed_request_t& operator=(const fixed_request_t&) = delete;

    void set(std::size_t i, std::int32_t value);
    const item_t* list() const { return list_.items; }

private:
    // A tagged value's header is the word right before its payload, which is 8-byte aligned.
    struct alignas(8) boxed_t {
        std::uint32_t unused;
        std::uint32_t header;
        std::int32_t value;
    };
    struct alignas(8) list_t {
        std::uint32_t unused;
        std::uint32_t header;
        item_t items[max_items];
    };

    list_t list_{};
    boxed_t boxes_[max_items]{};
};

// Reply tags.
enum reply_tag_t : std::uint8_t {
    reply_null = 0x28,
    reply_int = 0x23,
    reply_int64 = 0x24,
    reply_double = 0x26,
    reply_string = 0x25,
    reply_shape = 0x36,
    reply_blob = 0x30,
    reply_blob_stream = 0x31,
    reply_raster = 0x37,
};

class reply_stream_t;

class cli_request_t : public blob_request_t {
public:
    // The request list is the caller's and must outlive the request.
    explicit cli_request_t(const item_t* list);

    const item_t* list() const { return list_; }
    std::int32_t code() const { return request_item_int(list_, 0); }
    std::uint32_t session() const { return session_; }
    std::uint32_t transaction() const { return transaction_; }
    // The implementation that made the request; null once it is gone (a request a caller still
    // held when its connection closed).
    conn_impl_t* connection() const;
    void set_origin(std::uint32_t session, conn_impl_t* connection);

    virtual std::int32_t number() const { return 0; }
    // Hands the request to its server; 1 handled, 0 not handled, -1 without a server.
    virtual int dispatch() = 0;
    void reset_reply() override = 0;
    // Takes the next piece of input of a transport; negative when nothing more arrives.
    virtual int next_input() = 0;
    // Appends everything the stream delivers; the byte count.
    virtual std::int64_t copy_from(sess_t& stream) = 0;

    // Writes go to `target` when it is given, else to the reply.
    void write_raw(const void* bytes, std::uint32_t count) override = 0;
    virtual void write_null(sess_t* target = nullptr) = 0;
    virtual void write_word(std::uint32_t value, sess_t* target = nullptr) = 0;
    virtual void write_int(std::int32_t value, sess_t* target = nullptr) = 0;
    virtual void write_int64(std::int64_t value, sess_t* target = nullptr) = 0;
    virtual void write_double(double value, sess_t* target = nullptr) = 0;
    // A null text is written as the empty string.
    virtual void write_string(const char16_t* text, sess_t* target = nullptr) = 0;
    // The same for a text of `count` units whose length the caller knows (no terminator needed).
    virtual void write_units(const char16_t* units, std::size_t count, sess_t* target = nullptr) = 0;
    virtual void write_shape(const ravel::shp_t& shape, sess_t* target = nullptr) = 0;
    virtual void write_blob(const ravel::blob_t& blob, sess_t* target = nullptr) = 0;
    virtual void write_blob_stream(const blob_io_t& stream, sess_t* target = nullptr) = 0;
    virtual void write_raster(const raster_t& raster, sess_t* target = nullptr) = 0;
    void write_integer(std::int32_t value) override { write_int(value); }
    void write_string(const ravel::str_t& text, sess_t* target = nullptr);

    // The reply when it is a stream of tagged values in memory (see reply_stream_t), which hot
    // paths may write and read directly, one value at a time, instead of through the calls
    // below; null for a request whose reply is not. Both give the same bytes.
    virtual reply_stream_t* memory_reply() { return nullptr; }

    // Positions reading at the start of the reply.
    virtual void rewind() = 0;
    // Reads return false on a null value and when the reply ends before the value does.
    bool read_raw(void* bytes, std::uint32_t count) override = 0;
    virtual bool read_word(std::uint32_t& value) = 0;
    virtual bool read_int(std::int32_t& value) = 0;
    virtual bool read_int64(std::int64_t& value) = 0;
    virtual bool read_double(double& value) = 0;
    // Raises std::bad_alloc when the text gets no room (it is never left empty for it).
    virtual bool read_string(ravel::str_t& text) = 0;
    // Reads at most capacity - 1 units, terminates them and skips the rest of the value.
    virtual bool read_string(char16_t* buffer, std::int32_t capacity) = 0;
    virtual bool read_shape(ravel::shp_t& shape) = 0;
    virtual bool read_blob(ravel::blob_t& blob) = 0;
    virtual bool read_blob_stream(blob_io_t& stream) = 0;
    virtual bool read_raster(raster_t& raster) = 0;
    bool read_integer(std::int32_t& value) override { return read_int(value); }

    // The kind of request object ("INPR" in memory order for the in-process one).
    virtual std::uint32_t kind() const = 0;
    // Answers with an error text: "<status> <message> <uri> <reason>".
    virtual void error_reply(int code, const char16_t* uri, const char16_t* message, const char16_t* reason) = 0;
    virtual int end() { return 0; }

protected:
    // Points the request at another list and forgets its origin: what a request object that is
    // used again starts from.
    void rebind(const item_t* list);

private:
    const item_t* list_;
    std::uint32_t session_ = 0;
    conn_impl_t* connection_ = nullptr;
    std::weak_ptr<blob_channel_t* const> connection_anchor_;  // expires with connection_
    std::uint32_t transaction_;
};

// The reply of an in-process request: one contiguous buffer, appended to by the server and read
// in order by the client. Reset keeps the buffer (up to kept_capacity bytes), so a request that
// is used again for the next row allocates nothing.
class reply_stream_t final : public sess_t {
public:
    // Largest buffer a reset keeps for the next reply.
    static constexpr std::size_t kept_capacity = 65536;
    // A wide string's head: its tag, then its unit count as a '#' value.
    static constexpr std::size_t text_head = 6;

    reply_stream_t() = default;

    void reset() override;
    std::size_t write(const void* bytes, std::size_t n) override;
    std::size_t read(void* bytes, std::size_t n) override;
    std::uint64_t available() const override { return size_ - position_; }

    // Appends n bytes for the caller to fill; the pointer is valid until the next write.
    std::uint8_t* extend(std::size_t n)
    {
        if (capacity_ - size_ < n)
            grow(n);
        std::uint8_t* place = bytes_.get() + size_;
        size_ += n;
        return place;
    }
    // The next n unread bytes without consuming them; null when fewer remain.
    const std::uint8_t* peek(std::size_t n) const { return size_ - position_ >= n ? bytes_.get() + position_ : nullptr; }
    // Consumes n bytes a peek of at least n returned.
    void skip(std::size_t n) { position_ += n; }
    // Reads one byte; false at the end.
    bool read_byte(std::uint8_t& byte)
    {
        if (position_ >= size_)
            return false;
        byte = bytes_[position_++];
        return true;
    }
    // A tagged value of 4 or 8 payload bytes (little-endian), or the null tag: what write_int,
    // write_int64, write_double and write_null of an in-process request append.
    void put_tagged32(std::uint8_t tag, std::uint32_t value) { put_tagged_le(tag, value, 4); }
    void put_tagged64(std::uint8_t tag, std::uint64_t value) { put_tagged_le(tag, value, 8); }
    void put_null() { *extend(1) = reply_null; }
    // Appends the head of a wide string of n units ('%', then n as a '#' value) and room for its
    // units; returns where the 2n bytes of the units (little-endian) go.
    std::uint8_t* put_text_head(std::size_t n)
    {
        std::uint8_t* place = extend(text_head + 2 * n);
        place[0] = reply_string;
        store_tagged_le(place + 1, reply_int, n, 4);
        return place + text_head;
    }
    // A wide string of n units whose values are the n bytes, when every byte is ASCII (1 to
    // 0x7F); false, with nothing appended, when one is not.
    bool put_ascii(const std::uint8_t* bytes, std::size_t n);
    // Room for up to n more bytes, for a writer that appends several values with one check:
    // it stores at the place returned, then tells the count with wrote. The place is valid until
    // the next write.
    std::uint8_t* room(std::size_t n)
    {
        if (capacity_ - size_ < n)
            grow(n);
        return bytes_.get() + size_;
    }
    // Counts n bytes stored at the place room returned (n not above what room made).
    void wrote(std::size_t n) { size_ += n; }
    // The tag, then the low `bytes` bytes of value, little-endian.
    static void store_tagged_le(std::uint8_t* place, std::uint8_t tag, std::uint64_t value, std::size_t bytes)
    {
        place[0] = tag;
        if constexpr (std::endian::native == std::endian::little) {
            std::memcpy(place + 1, &value, bytes);
        } else {
            for (std::size_t i = 0; i < bytes; ++i)
                place[1 + i] = static_cast<std::uint8_t>(value >> (8 * i));
        }
    }
    // Reads a tagged value of 4 or 8 payload bytes; false (nothing consumed) for a null and when
    // the reply ends before the value does. The tag itself is not compared, as read_int and the
    // others of an in-process request do.
    bool get_tagged32(std::uint32_t& value) { return get_tagged_le(value); }
    bool get_tagged64(std::uint64_t& value) { return get_tagged_le(value); }

    // Bytes written, read or not.
    std::uint64_t size() const { return size_; }
    // Copies the first n bytes (all when n is negative; never more than size()) into buffer,
    // regardless of what was read. Returns the count copied.
    std::uint64_t copy_out(void* buffer, std::int64_t n) const;
    // Rewinds reading to the start.
    void rewind() { position_ = 0; }

private:
    // Makes room for n more bytes (raises "out of memory" when none can be had).
    void grow(std::size_t n);

    void put_tagged_le(std::uint8_t tag, std::uint64_t value, std::size_t bytes)
    {
        store_tagged_le(extend(1 + bytes), tag, value, bytes);
    }
    template <class T> bool get_tagged_le(T& value)
    {
        const std::uint8_t* bytes = peek(1 + sizeof(T));
        if (bytes == nullptr || bytes[0] == reply_null)
            return false;
        if constexpr (std::endian::native == std::endian::little) {
            std::memcpy(&value, bytes + 1, sizeof(T));
        } else {
            value = 0;
            for (std::size_t i = 0; i < sizeof(T); ++i)
                value |= static_cast<T>(bytes[1 + i]) << (8 * i);
        }
        skip(1 + sizeof(T));
        return true;
    }

    std::unique_ptr<std::uint8_t[]> bytes_;
    std::size_t capacity_ = 0;  // bytes bytes_ holds
    std::size_t size_ = 0;      // bytes written
    std::size_t position_ = 0;  // bytes already read
};

class inproc_request_t final : public cli_request_t {
public:
    static constexpr std::uint32_t inproc_kind = four_chars('I', 'N', 'P', 'R');
    static constexpr std::uint32_t identification = four_chars('J', 'D', 'R', 'A');
    // Largest piece copy_from moves at once.
    static constexpr std::uint32_t copy_piece = 4088;

    // The instance blocks are the caller's and must outlive the request.
    inproc_request_t(const item_t* list, client_instance_t* client, server_instance_t* server, itf_log_stub_t* log);

    std::uint32_t id() const { return id_; }
    reply_stream_t& reply() { return reply_; }
    reply_stream_t* memory_reply() override { return &reply_; }
    itf_log_stub_t* log() const { return log_; }

    // Makes this object a new request over `list` (which must outlive it): the reply, the values
    // it held and the origin are dropped.
    void reuse(const item_t* list);
    // reuse for an object whose reply and values are already dropped (a connection's kept
    // request, which reuse (nullptr) emptied when it was given back).
    void reuse_emptied(const item_t* list) { rebind(list); }

    int dispatch() override;
    void reset_reply() override;
    int next_input() override { return -1; }
    std::int64_t copy_from(sess_t& stream) override;

    void write_raw(const void* bytes, std::uint32_t count) override;
    void write_null(sess_t* target = nullptr) override;
    void write_word(std::uint32_t value, sess_t* target = nullptr) override;
    void write_int(std::int32_t value, sess_t* target = nullptr) override;
    void write_int64(std::int64_t value, sess_t* target = nullptr) override;
    void write_double(double value, sess_t* target = nullptr) override;
    void write_string(const char16_t* text, sess_t* target = nullptr) override;
    using cli_request_t::write_string;
    void write_units(const char16_t* units, std::size_t count, sess_t* target = nullptr) override;
    void write_shape(const ravel::shp_t& shape, sess_t* target = nullptr) override;
    void write_blob(const ravel::blob_t& blob, sess_t* target = nullptr) override;
    void write_blob_stream(const blob_io_t& stream, sess_t* target = nullptr) override;
    void write_raster(const raster_t& raster, sess_t* target = nullptr) override;

    void rewind() override;
    bool read_raw(void* bytes, std::uint32_t count) override;
    bool read_word(std::uint32_t& value) override;
    bool read_int(std::int32_t& value) override;
    bool read_int64(std::int64_t& value) override;
    bool read_double(double& value) override;
    bool read_string(ravel::str_t& text) override;
    bool read_string(char16_t* buffer, std::int32_t capacity) override;
    bool read_shape(ravel::shp_t& shape) override;
    bool read_blob(ravel::blob_t& blob) override;
    bool read_blob_stream(blob_io_t& stream) override;
    bool read_raster(raster_t& raster) override;

    std::uint32_t kind() const override { return inproc_kind; }
    void error_reply(int code, const char16_t* uri, const char16_t* message, const char16_t* reason) override;

private:
    // Largest payload after a tag: a blob stream's handle and size.
    static constexpr std::size_t max_tagged_payload = 12;
    // Texts up to this many units are written and read through buffers on the stack.
    static constexpr std::size_t short_text = 256;

    sess_t& out(sess_t* target) { return target != nullptr ? *target : reply_; }
    // Reads n units of a wide string whose length was checked against the reply.
    void read_units(char16_t* units, std::size_t n);
    void put_tagged(std::uint8_t tag, const void* payload, std::size_t size, sess_t* target);
    // Reads the tag byte; false at the end or on a null value.
    bool read_tag(std::uint8_t& tag);
    // Reads the tag and the index of a held value, checked against `count`.
    bool read_index(std::size_t count, std::uint32_t& index);

    reply_stream_t reply_;
    std::uint32_t id_ = identification;
    client_instance_t* client_;
    server_instance_t* server_;
    itf_log_stub_t* log_;
    std::vector<ravel::shp_t> shapes_;
    std::vector<ravel::blob_t> blobs_;
    std::vector<raster_t> rasters_;
};

// A request object over the list and the three instance blocks, or null when none can be made.
std::unique_ptr<inproc_request_t> make_inproc_request(const item_t* list, client_instance_t* client,
                                                      server_instance_t* server, itf_log_stub_t* log);

}  // namespace kvd
