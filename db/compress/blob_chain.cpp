#include "db/compress/blob_chain.h"

#include <algorithm>
#include <cstring>
#include <unordered_set>
#include <vector>

#include "db/engine/blob_server_stream.h"
#include "db/runtime/error.h"
#include "db/storage/page_cache.h"
#include "db/storage/server_trx.h"
#include "db/storage/storage.h"

namespace kvd {
namespace {

constexpr std::uint32_t header_bytes = 16;
constexpr int size_word = 1;
constexpr int next_word = 2;

std::uint32_t load_word(const std::uint8_t* image, int i) {
    std::uint32_t w;
    std::memcpy(&w, image + 4 * i, 4);
    return w;
}

// Walks a value's chain, handing each page's image to `take` with the span of its data area
// that belongs to the value. `fetch(page, fn)` calls fn(image) for a readable page and returns
// false otherwise. Takes at most the pages the value spans and insists that the walk ends on
// the reference's last page.
template <typename Fetch, typename Take>
bool walk_chain(const page_ref_t& ref, std::uint32_t size, std::uint32_t c, std::uint64_t page_count,
                Fetch fetch, Take take) {
    if (!blob_ref_plausible(ref, size, c, page_count)) return false;
    std::uint32_t page = ref.first_page;
    std::uint32_t offset = ref.start_offset;
    std::uint32_t remaining = size;
    const std::uint64_t spanned = blob_chain_page_count(ref.start_offset, size, c);
    // A value never passes a page twice: a chain that loops back (even onto the reference's last
    // page) is damaged, and its pages would be read, or freed, twice.
    std::unordered_set<std::uint32_t> seen;
    for (std::uint64_t i = 0; i < spanned; ++i) {
        if (page == 0 || page >= page_count || (spanned > 1 && !seen.insert(page).second)) return false;
        const std::uint32_t n = std::min(c - offset, remaining);
        const bool last = n == remaining;
        if (last && page != ref.last_page) return false;
        std::uint32_t next = 0;
        bool used = true;
        const bool ok = fetch(page, [&](const std::uint8_t* image) {
            used = blob_page_holds(load_word(image, size_word), offset, n);
            if (!used) return;
            take(i, image + header_bytes + offset, n);
            next = load_word(image, next_word);
        });
        if (!ok || !used) return false;
        remaining -= n;
        offset = 0;
        page = next;
    }
    return remaining == 0;
}

// The fetch of walk_chain through the page cache: each page pinned for the transaction while it
// is looked at. The pages stay cached, so a value read again comes from memory.
auto cache_fetch(page_cache_t& cache, server_trx_t* trx) {
    return [&cache, trx](std::uint32_t id, auto&& fn) {
        page_copy_t* p = cache.pin_page(trx, id);
        if (p == nullptr) return false;
        fn(p->image());
        cache.unpin_page(p, trx, false);
        return true;
    };
}

}  // namespace

std::uint32_t blob_chain_data_bytes(std::uint32_t page_size) { return blob_page_data_bytes(page_size); }

std::uint32_t blob_inline_limit(std::uint32_t page_size) { return ((page_size - 16) >> 3) * 3; }

std::uint64_t blob_chain_page_count(std::uint32_t start_offset, std::uint32_t size, std::uint32_t data_bytes) {
    const std::uint64_t end = std::uint64_t{start_offset} + size;
    return end == 0 ? 0 : (end + data_bytes - 1) / data_bytes;
}

bool blob_ref_plausible(const page_ref_t& pages, std::uint32_t size, std::uint32_t data_bytes,
                        std::uint64_t page_count) {
    if (data_bytes == 0 || pages.start_offset >= data_bytes || pages.end_offset >= data_bytes) return false;
    if ((std::uint64_t{pages.start_offset} + size) % data_bytes != pages.end_offset) return false;
    if (pages.first_page == 0 || pages.first_page >= page_count) return false;
    if (pages.last_page == 0 || pages.last_page >= page_count) return false;
    return blob_chain_page_count(pages.start_offset, size, data_bytes) < page_count;
}

std::uint32_t blob_pages_t::page_size() const { return static_cast<std::uint32_t>(cache.store().page_size()); }

std::uint64_t blob_pages_t::page_count() const { return cache.store().free_map().size(); }

page_ref_t blob_pages_t::write(const std::uint8_t* bytes, std::uint32_t size, const page_ref_t* after) {
    const std::uint32_t c = data_bytes();
    page_ref_t ref{};
    std::uint32_t id = 0;
    std::uint32_t offset = 0;
    page_copy_t* page = nullptr;
    page_copy_t* pinned = nullptr;  // the copy pinned when appending to an existing page
    if (after != nullptr && after->end_offset != 0)
        offset = after->end_offset;
    // The pages this write takes: a write that fails part way (the file cannot grow) gives them
    // back, so nothing is left allocated that no value names. Their list has its room before the
    // first page is pinned, so that recording a page cannot run out of memory while it is held.
    std::vector<std::uint32_t> taken;
    taken.reserve(static_cast<std::size_t>(std::max<std::uint64_t>(1, blob_chain_page_count(offset, size, c))));
    if (after != nullptr && after->end_offset != 0) {
        id = after->last_page;
        pinned = cache.pin_page(trx, id);
        if (pinned == nullptr) throw_engine_error("blob reading failed");
        // The pin taken to read the page goes with any failure to change it (a page another
        // transaction changes, or one this transaction freed), or no later claim gets its buffer.
        try {
            page = cache.modify_page(id, trx);
            if (page == nullptr) throw_engine_error("blob page busy");
        } catch (...) {
            cache.unpin_page(pinned, trx, false);
            throw;
        }
    } else {
        page = cache.new_page(trx, id);
        if (page == nullptr) throw_engine_error("No buffers");
        std::memset(page->image() + header_bytes, 0, page->size() - header_bytes);
        page->set_word(next_word, 0);
    }
    ref.first_page = id;
    ref.start_offset = offset;
    if (pinned == nullptr) taken.push_back(id);
    std::uint32_t remaining = size;
    try {
        for (;;) {
            const std::uint32_t n = std::min(c - offset, remaining);
            std::memcpy(page->payload() + offset, bytes, n);
            bytes += n;
            remaining -= n;
            page->set_word(size_word, c);
            if (remaining == 0) break;
            std::uint32_t next_id = 0;
            page_copy_t* next = cache.new_page(trx, next_id);
            if (next == nullptr) throw_engine_error("No buffers");
            taken.push_back(next_id);
            std::memset(next->image() + header_bytes, 0, next->size() - header_bytes);
            next->set_word(next_word, 0);
            page->set_word(next_word, next_id);
            cache.unpin_page(page, trx, false);
            page = next;
            id = next_id;
            offset = 0;
        }
    } catch (...) {
        cache.unpin_page(page, trx, false);
        for (std::uint32_t n : taken) cache.free_page(n, trx);
        throw;
    }
    cache.unpin_page(page, trx, false);
    ref.last_page = id;
    ref.end_offset = static_cast<std::uint32_t>((std::uint64_t{ref.start_offset} + size) % c);
    return ref;
}

page_ref_t blob_pages_t::write_between(const std::uint8_t* bytes, std::uint32_t size, const page_ref_t* prev,
                                       const page_ref_t* next) {
    if (prev != nullptr && prev->end_offset == 0) prev = nullptr;
    if (next != nullptr && next->start_offset == 0) next = nullptr;
    // The rest of the previous value's last page is free unless the next value starts there;
    // then the value gets pages of its own rather than overwriting the next one's bytes. (Callers
    // move such a next value to a copy of the page first: a fresh chain here would leave prev and
    // next sharing a page with a value between them.)
    if (prev != nullptr && next != nullptr && prev->last_page == next->first_page) prev = nullptr;
    return write(bytes, size, prev);
}

void blob_pages_t::free_between(const page_ref_t& ref, std::uint32_t size, const page_ref_t* prev,
                                const page_ref_t* next) {
    const bool keep_first = prev != nullptr && prev->last_page == ref.first_page;
    const bool keep_last = next != nullptr && next->first_page == ref.last_page;
    free(ref, size, keep_first, keep_last);
}

void blob_pages_t::free(const page_ref_t& ref, std::uint32_t size, bool keep_first, bool keep_last) {
    std::vector<std::uint32_t> chain;
    const bool ok = walk_chain(
        ref, size, data_bytes(), page_count(),
        cache_fetch(cache, trx), [&](std::uint64_t, const std::uint8_t*, std::uint32_t) {});
    if (!ok) throw_engine_error("blob reading failed");
    // Pages in chain order, gathered by a second walk of the same (now known good) chain.
    std::uint32_t page = ref.first_page;
    const std::uint64_t spanned = blob_chain_page_count(ref.start_offset, size, data_bytes());
    for (std::uint64_t i = 0; i < spanned; ++i) {
        chain.push_back(page);
        if (i + 1 == spanned) break;
        page_copy_t* p = cache.pin_page(trx, page);
        if (p == nullptr) throw_engine_error("blob reading failed");
        page = p->word(next_word);
        cache.unpin_page(p, trx, false);
    }
    for (std::size_t i = 0; i < chain.size(); ++i) {
        const bool first = i == 0;
        const bool last = i + 1 == chain.size();
        if ((first && keep_first) || (last && keep_last)) continue;
        std::uint32_t id = chain[i];
        cache.free_page(id, trx);
    }
}

std::uint32_t blob_pages_t::copy_page(std::uint32_t id) {
    const std::uint32_t c = data_bytes();
    page_copy_t* old = cache.pin_page(trx, id);
    if (old == nullptr) throw_engine_error("blob reading failed");
    std::uint32_t copy_id = 0;
    page_copy_t* copy = nullptr;
    // The old page's pin goes with any failure to make the copy (a file that cannot grow raises),
    // or its buffer stays pinned for good.
    try {
        copy = cache.new_page(trx, copy_id);
        if (copy == nullptr) throw_engine_error("No buffers");
    } catch (...) {
        cache.unpin_page(old, trx, false);
        throw;
    }
    std::memset(copy->image(), 0, copy->size());
    std::memcpy(copy->image(), old->image(), header_bytes + c);
    copy->set_word(size_word, c);
    cache.unpin_page(copy, trx, false);
    cache.unpin_page(old, trx, false);
    return copy_id;
}

bool blob_pages_t::read(const page_ref_t& ref, std::uint32_t size, std::uint8_t* out) {
    return walk_chain(
        ref, size, data_bytes(), page_count(),
        cache_fetch(cache, trx),
        [&](std::uint64_t, const std::uint8_t* bytes, std::uint32_t n) {
            std::memcpy(out, bytes, n);
            out += n;
        });
}

std::vector<std::uint32_t> blob_pages_t::pages_of(const page_ref_t& ref, std::uint32_t size) {
    std::vector<std::uint32_t> out;
    auto fetch = cache_fetch(cache, trx);
    const bool ok = walk_chain(
        ref, size, data_bytes(), page_count(),
        [&](std::uint32_t id, auto&& fn) {
            out.push_back(id);
            return fetch(id, fn);
        },
        [](std::uint64_t, const std::uint8_t*, std::uint32_t) {});
    if (!ok) out.clear();
    return out;
}

void blob_read_state_t::start(const blob_handle_t& slot) {
    pages = slot.pages;
    size = slot.size;
    delivered = 0;
    if (slot.stored) {
        inline_bytes = nullptr;
        current_page = pages.first_page;
        page_offset = pages.start_offset;
    } else {
        inline_bytes = slot.data;
        current_page = 0;
        page_offset = 0;
    }
}

bool read_blob_part(blob_pages_t source, blob_read_state_t& state, std::uint8_t* destination,
                    std::uint32_t& wanted) {
    const std::uint32_t want = std::min(wanted, state.size - std::min(state.size, state.delivered));
    wanted = 0;
    if (state.inline_bytes != nullptr || want == 0) {
        if (want != 0) std::memcpy(destination, state.inline_bytes + state.delivered, want);
        state.delivered += want;
        wanted = want;
        return true;
    }
    const std::uint32_t c = source.data_bytes();
    // The chain is checked whole before the first bytes go out: a loop back onto the value's last
    // page would otherwise hand out a page's bytes twice, piece by piece.
    if (state.delivered == 0 &&
        !walk_chain(state.pages, state.size, c, source.page_count(), cache_fetch(source.cache, source.trx),
                    [](std::uint64_t, const std::uint8_t*, std::uint32_t) {}))
        return false;
    while (wanted < want) {
        const std::uint32_t page = state.current_page;
        if (page == 0 || page >= source.page_count() || state.page_offset >= c) return false;
        // The value's bytes in this page: up to the end offset on its last page.
        const std::uint32_t left = state.size - state.delivered;
        const std::uint32_t in_page = std::min(c - state.page_offset, left);
        if (in_page == left && page != state.pages.last_page) return false;
        const std::uint32_t n = std::min(want - wanted, in_page);
        page_copy_t* p = source.cache.pin_page(source.trx, page);
        if (p == nullptr) return false;
        if (!blob_page_holds(p->word(size_word), state.page_offset, n)) {
            source.cache.unpin_page(p, source.trx, false);
            return false;
        }
        std::memcpy(destination + wanted, p->payload() + state.page_offset, n);
        const std::uint32_t next = p->word(next_word);
        source.cache.unpin_page(p, source.trx, false);
        wanted += n;
        state.delivered += n;
        state.page_offset += n;
        if (state.delivered == state.size) {
            state.current_page = 0;
        } else if (state.page_offset == c) {
            state.current_page = next;
            state.page_offset = 0;
        }
    }
    return true;
}

bool read_blob_chain(storage* store, server_trx_t* trx, const page_ref_t& pages, std::uint32_t size,
                     std::uint8_t* out) {
    if (trx != nullptr) {
        if (store != nullptr && &trx->cache().store() != store) return false;
        return blob_pages_t{trx->cache(), trx}.read(pages, size, out);
    }
    if (store == nullptr) return false;
    const std::uint32_t page_size = static_cast<std::uint32_t>(store->page_size());
    std::vector<std::uint8_t> image(page_size);
    return walk_chain(
        pages, size, blob_chain_data_bytes(page_size), store->free_map().size(),
        [&](std::uint32_t id, auto&& fn) {
            if (store->read_page(id, image.data()) != 0) return false;
            fn(image.data());
            return true;
        },
        [&](std::uint64_t, const std::uint8_t* bytes, std::uint32_t n) {
            std::memcpy(out, bytes, n);
            out += n;
        });
}

}  // namespace kvd
