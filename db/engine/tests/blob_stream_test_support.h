// Blob streams over blob pages of a storage: values laid into page chains by hand, and a channel
// that answers a client stream's fetches from a server stream as the dispatcher does.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "db/engine/blob_server_stream.h"
#include "db/engine/blob_stream.h"
#include "db/engine/request.h"
#include "db/runtime/arena.h"
#include "db/storage/page_cache.h"
#include "db/storage/server_trx.h"
#include "db/storage/tests/page_cache_test_support.h"

namespace blob_stream_test {

inline std::vector<std::uint8_t> pattern(std::size_t n)
{
    std::vector<std::uint8_t> bytes(n);
    for (std::size_t i = 0; i < n; ++i)
        bytes[i] = static_cast<std::uint8_t>(i * 13 + 5);
    return bytes;
}

// Bytes that never repeat at a distance of 256, so that bytes read from the wrong offset show.
inline std::vector<std::uint8_t> aperiodic(std::size_t n)
{
    std::vector<std::uint8_t> bytes(n);
    for (std::size_t i = 0; i < n; ++i)
        bytes[i] = static_cast<std::uint8_t>(i * 13 + i / 256);
    return bytes;
}

// Serves a client stream from a server stream with the engine's in-process request objects, one
// request of code 29 per fetch, so both sides meet in the channel's tagged reply. What the
// server raises reaches the client, as through a connection.
class server_channel_t final : public kvd::blob_channel_t {
public:
    explicit server_channel_t(kvd::blobio_t& server) : server_(server) {}
    std::vector<std::uint32_t> lengths;  // asked per fetch
    std::vector<bool> firsts;

    kvd::blob_request_t* send_blob_request(std::uint32_t trx, std::uint32_t stream,
                                           std::uint32_t length, bool first) override
    {
        lengths.push_back(length);
        firsts.push_back(first);
        const kvd::item_t* list = kvd::arena_list(
            arena_, {kvd::request_read_blob, 0, arena_.box_int(static_cast<std::int32_t>(trx)),
                     arena_.box_int(static_cast<std::int32_t>(stream)),
                     arena_.box_int(static_cast<std::int32_t>(length)), arena_.box_int(first ? 1 : 0)});
        auto request = std::make_unique<kvd::inproc_request_t>(list, nullptr, nullptr, nullptr);
        // What the server's dispatcher does for code 29.
        if (first)
            server_.rewind();
        server_.send(*request, length);
        request->rewind();
        return request.release();
    }
    void free_request(kvd::blob_request_t* request) override
    {
        delete static_cast<kvd::inproc_request_t*>(request);
    }

private:
    kvd::blobio_t& server_;
    kvd::arena_t arena_;
};

class BlobPagesTest : public page_cache_test::StorageWithCacheTest {
protected:
    static constexpr std::uint32_t data_bytes = 8160;  // 8192-byte pages less 16 + 16

    void SetUp() override
    {
        StorageWithCacheTest::SetUp();
        open();
    }

    // Writes `value` into a fresh chain of blob pages from `start_offset` in the first page;
    // returns the first and last page.
    std::pair<std::uint32_t, std::uint32_t> store_value(const std::vector<std::uint8_t>& value,
                                                        std::uint32_t start_offset)
    {
        kvd::server_trx_t trx(*cache_);
        std::vector<std::uint32_t> pages;
        std::vector<kvd::page_copy_t*> copies;
        std::size_t done = 0;
        std::uint32_t offset = start_offset;
        while (done < value.size()) {
            std::uint32_t id = 0;
            kvd::page_copy_t* page = cache_->new_page(&trx, id);
            std::memset(page->image(), 0, page->size());
            page->set_word(1, data_bytes);
            const std::size_t n = std::min<std::size_t>(data_bytes - offset, value.size() - done);
            std::memcpy(page->payload() + offset, value.data() + done, n);
            done += n;
            offset = 0;
            if (!copies.empty())
                copies.back()->set_word(2, id);
            pages.push_back(id);
            copies.push_back(page);
        }
        for (kvd::page_copy_t* page : copies)
            cache_->unpin_page(page, &trx, false);
        EXPECT_TRUE(kvd::server_trx_t::commit(&trx));
        return {pages.front(), pages.back()};
    }

    // The page after `page` in its chain.
    std::uint32_t next_page(std::uint32_t page)
    {
        kvd::page_copy_t* copy = cache_->pin_page(nullptr, page);
        const std::uint32_t next = copy->word(2);
        cache_->unpin_page(copy, nullptr, false);
        return next;
    }

    // Sets the used and next words of a page.
    void set_words(std::uint32_t page, std::uint32_t used, std::uint32_t next)
    {
        kvd::page_copy_t* writable = cache_->modify_page(page, nullptr);
        writable->set_word(1, used);
        writable->set_word(2, next);
        cache_->unpin_page(writable, nullptr, true);
    }
};

}  // namespace blob_stream_test
