#include "db/engine/blob_server_stream.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "db/storage/page_cache.h"
#include "db/storage/storage_format.h"
#include "db/engine/request.h"
#include "db/runtime/error.h"

namespace kvd {
namespace {

constexpr std::uint32_t page_header_bytes = 16;
constexpr std::uint32_t unused_tail_bytes = 16;  // end of a blob page's payload, never used

}  // namespace

std::uint32_t blob_page_data_bytes(std::uint32_t page_size)
{
    return page_size - page_header_bytes - unused_tail_bytes;
}

bool serve_blob_read(cursor_registry_t& registry, cursor_t* stream, cli_request_t& request)
{
    if (!stream || !registry.has_cursor(stream))
        return false;
    if (request_item_int(request.list(), blobio_t::first_read_item) != 0)
        stream->execute(request);
    stream->fetch(request);
    return true;
}

blobio_t::blobio_t(cursor_registry_t* registry, page_cache_t& cache, server_trx_t* trx)
    : cursor_t(registry, trx), cache_(cache)
{
}

blobio_t::~blobio_t() = default;

int blobio_t::execute(cli_request_t&)
{
    rewind();
    return 0;
}

int blobio_t::fetch(cli_request_t& request)
{
    const std::int32_t length = request_item_int(request.list(), length_item);
    send(request, length > 0 ? static_cast<std::uint32_t>(length) : 0);
    return 0;
}

void blobio_t::set_pages(std::uint32_t first_page, std::uint32_t last_page,
                         std::uint32_t start_offset, std::uint64_t size)
{
    const std::uint32_t data = blob_page_data_bytes(static_cast<std::uint32_t>(cache_.store().page_size()));
    inline_.reset();
    first_page_ = first_page;
    last_page_ = last_page;
    start_offset_ = std::min(start_offset, data);
    size_ = size;
    end_offset_ = static_cast<std::uint32_t>((start_offset_ + size) % data);
    rewind();
}

void blobio_t::set_inline(const ravel::blob_t& value)
{
    inline_ = value;
    size_ = value.size();
    first_page_ = last_page_ = 0;
    rewind();
}

void blobio_t::rewind()
{
    current_page_ = inline_ ? 0 : first_page_;
    page_offset_ = inline_ ? 0 : start_offset_;
    delivered_ = 0;
}

bool blobio_t::read_part(std::uint8_t* destination, std::uint32_t wanted, std::uint32_t& count)
{
    count = 0;
    // The size bounds every read, so a damaged chain (a loop, a wrong last page) cannot run on.
    const std::uint64_t left = size_ - std::min(size_, delivered_);
    wanted = static_cast<std::uint32_t>(std::min<std::uint64_t>(wanted, left));
    if (inline_) {
        if (wanted)
            std::memcpy(destination, inline_->data() + delivered_, wanted);
        count = wanted;
        delivered_ += wanted;
        return true;
    }
    const std::uint32_t data = blob_page_data_bytes(static_cast<std::uint32_t>(cache_.store().page_size()));
    while (count < wanted && current_page_ != 0) {
        const std::uint32_t limit = current_page_ == last_page_ && end_offset_ != 0 ? end_offset_ : data;
        page_copy_t* page = cache_.pin_page(trx(), current_page_);
        if (!page)
            return false;
        const std::uint32_t n = std::min(wanted - count, limit - std::min(page_offset_, limit));
        if (!blob_page_holds(page->word(storage_format::w_used), page_offset_, n)) {
            cache_.unpin_page(page, trx(), false);
            return false;
        }
        std::memcpy(destination + count, page->payload() + page_offset_, n);
        const std::uint32_t next = page->word(storage_format::w_next);
        cache_.unpin_page(page, trx(), false);
        count += n;
        page_offset_ += n;
        delivered_ += n;
        if (page_offset_ >= limit) {
            current_page_ = current_page_ == last_page_ ? 0 : next;
            page_offset_ = 0;
        }
    }
    // A sound chain ends on its last page just as the size is reached. One that ends before
    // (a next word of 0, its last page met early) or runs on past the size (a wrong last page,
    // a loop) is damaged; its bytes would be a cut or a wrong blob.
    if (count < wanted || (count > 0 && delivered_ == size_ && current_page_ != 0))
        return false;
    return true;
}

void blobio_t::send(blob_request_t& request, std::uint32_t length)
{
    request.reset_reply();
    std::vector<std::uint8_t> chunk(send_chunk_bytes);
    std::uint32_t remaining = length;
    while (remaining > 0) {
        std::uint32_t count = 0;
        // A damaged chain is an error, not the end of the value: a client would take a cut
        // value for the whole one.
        if (!read_part(chunk.data(), std::min(remaining, send_chunk_bytes), count))
            throw_engine_error("damaged blob: its pages do not hold its size");
        request.write_integer(static_cast<std::int32_t>(count));
        if (count == 0)
            break;
        request.write_raw(chunk.data(), count);
        remaining -= count;
    }
}

}  // namespace kvd
