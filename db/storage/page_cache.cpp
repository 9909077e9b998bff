#include "db/storage/page_cache.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "core/lock.h"
#include "db/runtime/error.h"
#include "db/storage/server_trx.h"
#include "db/storage/storage.h"

namespace kvd {
namespace {

constexpr std::size_t header_bytes = 16;
// Room a node may need beyond a page's payload while it is serialised (the excess is refused).
constexpr std::size_t serialize_slack = 512;
constexpr std::uint32_t node_page_flag = 0x80000000u;  // bit 31 of header word 0

std::uint32_t get_word(const std::uint8_t* image, int i)
{
    std::uint32_t v;
    std::memcpy(&v, image + 4 * i, 4);
    return v;
}

void put_word(std::uint8_t* image, int i, std::uint32_t v)
{
    std::memcpy(image + 4 * i, &v, 4);
}

// A page made without a transaction is committed at once: "new" would tell a transaction that
// changes or frees it later that the page is its own.
std::uint32_t new_page_flags(const server_trx_t* trx)
{
    return (trx ? std::uint32_t{page_new} : 0u) | page_modified | page_dirty;
}

}  // namespace

std::uint32_t page_copy_t::word(int i) const
{
    return get_word(image_.get(), i);
}

void page_copy_t::set_word(int i, std::uint32_t value)
{
    put_word(image_.get(), i, value);
}

int page_entry_t::visible_slot(const server_trx_t* trx) const
{
    if (owner == nullptr || trx != owner)
        return has(page_in_slot_b) ? slot_b : slot_a;
    // The owner's own version lies in the slot that does not hold the committed content; a page
    // it only deleted has no version of its own.
    return !has(page_new) && !has(page_in_slot_b) && alternate != 0 ? slot_b : slot_a;
}

void page_entry_t::unlink()
{
    previous->next = next;
    next->previous = previous;
    next = previous = this;
}

page_cache_t::page_cache_t(storage& store, std::int32_t size)
    : store_(store), page_size_(static_cast<std::size_t>(store.page_size()))
{
    const std::int32_t n = std::clamp<std::int32_t>(size, 1, max_buffers);
    buffers_.reserve(static_cast<std::size_t>(n));
    for (std::int32_t i = 0; i < n; ++i) {
        auto b = std::make_unique<page_buffer_t>();
        b->next = (i + 1) % n;
        b->previous = (i + n - 1) % n;
        buffers_.push_back(std::move(b));
    }
    tail_ = 0;
    // The cache holds its storage alive: whichever of the two its owners let go of first, the
    // storage goes only after the cache has written back and detached.
    store_.add_ref();
    store_.attach_buffers(this);
}

page_cache_t::~page_cache_t()
{
    // A destructor cannot pass an error on (the engine's, or memory running out); what cannot be
    // written is lost with the cache, as it would be with the process.
    try {
        if (store_.is_writable())
            flush_dirty();
    } catch (...) {
    }
    drop_all();
    store_.attach_buffers(nullptr);
    // Handles go before the layouts and section descriptors they refer to.
    trees_.clear();
    own_trees_.clear();
    layouts_.clear();
    for (const auto& [layout, maker] : own_layouts_)
        maker->unmake_layout(layout);
    own_layouts_.clear();
    section_trees_.clear();
    // Last: this may close and free the storage; what its close raises is lost as above.
    try {
        store_.release_or_drop();
    } catch (...) {
    }
}

// ---- buffers ----

page_copy_t& page_cache_t::copy_of(page_buffer_t& b)
{
    if (!b.copy)
        b.copy = std::make_unique<page_copy_t>(page_size_);
    return *b.copy;
}

void page_cache_t::clear_buffer(page_buffer_t& b)
{
    if (b.node) {
        node_bytes_ -= b.node_bytes;
        b.node->release();
        b.node = nullptr;
    }
    b.node_bytes = 0;
    b.copy.reset();
    b.entry = nullptr;
    b.page_number = 0;
    b.tree = nullptr;
}

void page_cache_t::discard_buffer(std::int32_t index)
{
    page_buffer_t& b = *buffer(index);
    if (b.entry) {
        for (std::int32_t& slot : b.entry->slot_buffer)
            if (slot == index)
                slot = -1;
        b.entry = nullptr;
    }
    // A buffer still pinned keeps its contents for the holder; only its binding goes.
    if (b.pins == 0)
        clear_buffer(b);
}

void page_cache_t::forget_entry_if_idle(page_entry_t& entry)
{
    if (entry.owner || entry.slot_buffer[slot_a] >= 0 || entry.slot_buffer[slot_b] >= 0)
        return;
    entry.unlink();
    entries_.erase(entry.page_id);
}

void page_cache_t::touch(std::int32_t index)
{
    page_buffer_t& b = *buffer(index);
    if (b.next == tail_)
        return;
    if (index == tail_) {
        tail_ = b.next;
        return;
    }
    buffer(b.previous)->next = b.next;
    buffer(b.next)->previous = b.previous;
    page_buffer_t& t = *buffer(tail_);
    b.previous = t.previous;
    b.next = tail_;
    buffer(t.previous)->next = index;
    t.previous = index;
}

void page_cache_t::move_to_tail(std::int32_t index)
{
    touch(index);
    tail_ = index;
}

void page_cache_t::grow()
{
    const std::int32_t n = size();
    const std::int64_t wanted = n >= 1000 ? std::int64_t{n} + 500 : std::int64_t{n} * 3 / 2;
    if (wanted <= n || wanted > max_buffers)
        return;
    const std::int32_t grown = static_cast<std::int32_t>(wanted);
    // The new buffers go in as one run just before the tail, and the first of them becomes the
    // tail: the next search meets them first.
    const std::int32_t before = buffer(tail_)->previous;
    for (std::int32_t i = n; i < grown; ++i) {
        auto b = std::make_unique<page_buffer_t>();
        b->previous = i == n ? before : i - 1;
        b->next = i + 1 == grown ? tail_ : i + 1;
        buffers_.push_back(std::move(b));
    }
    buffer(before)->next = n;
    buffer(tail_)->previous = grown - 1;
    tail_ = n;
}

std::int32_t page_cache_t::claim_buffer()
{
    std::int32_t found = -1;
    for (int pass = 0; pass < 2 && found < 0; ++pass) {
        if (pass == 1)
            grow();
        std::int32_t index = tail_;
        for (std::int32_t k = 0, n = size(); k < n; ++k) {
            const page_buffer_t& b = *buffer(index);
            if (b.pins == 0 && (!b.node || !b.node->first_flag)) {
                found = index;
                break;
            }
            index = b.next;
        }
    }
    if (found < 0)
        throw_engine_error("No buffers");

    page_buffer_t& b = *buffer(found);
    tail_ = b.next;
    if (page_entry_t* entry = b.entry) {
        if ((b.node || b.copy) && entry->has(page_dirty) && !entry->has(page_deleted) &&
            entry->slot_buffer[entry->visible_slot(entry->owner)] == found) {
            flush_buffer(*entry, found);
            entry->flags &= ~std::uint32_t{page_dirty};
        }
        for (std::int32_t& slot : entry->slot_buffer)
            if (slot == found)
                slot = -1;
        b.entry = nullptr;
        if (!entry->owner) {
            // An ownerless entry only records what is cached; it goes unless its other slot is
            // pinned by a reader, whose unpin must still find it.
            const std::int32_t other = std::max(entry->slot_buffer[slot_a], entry->slot_buffer[slot_b]);
            if (other < 0 || buffer(other)->pins == 0) {
                // The other buffer may hold a change made without a transaction; it goes with
                // the entry, so it is written first.
                flush_entry(*entry);
                if (other >= 0) {
                    buffer(other)->entry = nullptr;
                    buffer(other)->page_number = 0;
                }
                entry->slot_buffer[slot_a] = entry->slot_buffer[slot_b] = -1;
                forget_entry_if_idle(*entry);
            }
        }
    }
    b.page_number = 0;
    return found;
}

void page_cache_t::bind(page_entry_t& entry, int slot, std::int32_t index)
{
    const std::int32_t old = entry.slot_buffer[slot];
    if (old >= 0 && old != index)
        discard_buffer(old);
    page_buffer_t& b = *buffer(index);
    entry.slot_buffer[slot] = index;
    b.entry = &entry;
    b.page_number = entry.slot_page(slot);
    if (b.copy) {
        b.copy->page_id_ = entry.page_id;
        b.copy->buffer_index_ = index;
    }
    if (b.node)
        b.node->set_buffer_index(index);
}

// ---- entries ----

page_entry_t* page_cache_t::find_entry(std::uint32_t page_id) const
{
    const auto it = entries_.find(page_id);
    return it == entries_.end() ? nullptr : it->second.get();
}

void page_cache_t::drop_stale_entry(std::uint32_t page_id)
{
    // A newly allocated number has no committed content anywhere, so a remap pair naming it can
    // only come from a damaged table. Kept, it would send the new page's reads and writes to the
    // pair's alternate, some other live page, and a rollback would free that page.
    store_.set_remap(page_id, 0);
    // An entry left from a newly allocated page's earlier life describes nothing now.
    if (page_entry_t* stale = find_entry(page_id)) {
        for (std::int32_t slot : stale->slot_buffer)
            if (slot >= 0)
                discard_buffer(slot);
        stale->unlink();
        entries_.erase(page_id);
    }
}

void page_cache_t::bind_loaded(server_trx_t* trx, std::uint32_t page_id, std::int32_t index)
{
    try {
        page_entry_t& entry = entry_for(page_id);
        bind(entry, entry.visible_slot(trx), index);
    } catch (...) {
        // No entry could be made (out of memory): the buffer goes back empty. Left pinned, no
        // unpin could ever find it, and its node would outlive the tree it was read for.
        page_buffer_t& b = *buffer(index);
        b.pins = 0;
        clear_buffer(b);
        throw;
    }
}

page_entry_t& page_cache_t::entry_for(std::uint32_t page_id)
{
    if (page_entry_t* found = find_entry(page_id))
        return *found;
    page_entry_t* made = nullptr;
    if (!spare_entries_.empty()) {
        // A spare entry is new, never used, and its map node goes in without allocating.
        entry_map_t::node_type node = std::move(spare_entries_.back());
        spare_entries_.pop_back();
        node.key() = page_id;
        made = entries_.insert(std::move(node)).position->second.get();
    } else {
        made = entries_.emplace(page_id, std::make_unique<page_entry_t>()).first->second.get();
    }
    made->page_id = page_id;
    const auto& remap = store_.remap_table();
    if (const auto it = remap.find(page_id); it != remap.end()) {
        made->flags |= page_in_slot_b;
        made->alternate = it->second;
    }
    return *made;
}

void page_cache_t::reserve_entries(std::size_t count)
{
    ravel::scoped_lock_t guard(store_.lock());
    const std::size_t wanted = count > spare_entries_.size() ? count - spare_entries_.size() : 0;
    // Buckets for every entry that may be made, so that inserting one never rehashes.
    entries_.reserve(entries_.size() + spare_entries_.size() + wanted);
    spare_entries_.reserve(spare_entries_.size() + wanted);
    entry_map_t maker;
    for (std::size_t i = 0; i < wanted; ++i) {
        const auto made = maker.emplace(0, std::make_unique<page_entry_t>()).first;
        spare_entries_.push_back(maker.extract(made));
    }
}

void page_cache_t::join(page_entry_t& entry, server_trx_t* trx)
{
    entry.owner = trx;
    if (!trx || entry.in_list())
        return;
    page_entry_t& head = trx->touched_pages();
    entry.previous = head.previous;
    entry.next = &head;
    head.previous->next = &entry;
    head.previous = &entry;
}

// ---- page input and output ----

std::uint32_t page_cache_t::page_number_for(const server_trx_t* trx, std::uint32_t page_id) const
{
    if (const page_entry_t* entry = find_entry(page_id)) {
        const int slot = entry->visible_slot(trx);
        const std::int32_t index = entry->slot_buffer[slot];
        return index >= 0 ? buffers_[static_cast<std::size_t>(index)]->page_number
                          : entry->slot_page(slot);
    }
    const auto& remap = store_.remap_table();
    const auto it = remap.find(page_id);
    return it != remap.end() ? it->second : page_id;
}

int page_cache_t::read_page_for(server_trx_t* trx, std::uint32_t page_id, std::uint8_t* buffer_bytes)
{
    ravel::scoped_lock_t guard(store_.lock());
    const std::uint32_t number = page_number_for(trx, page_id);
    return number == 0 ? -1 : store_.read_page(number, buffer_bytes);
}

int page_cache_t::write_page_for(server_trx_t* trx, std::uint32_t page_id, const std::uint8_t* image)
{
    ravel::scoped_lock_t guard(store_.lock());
    const std::uint32_t number = page_number_for(trx, page_id);
    return number == 0 ? -1 : store_.write_page(number, image);
}

int page_cache_t::write_node_page(server_trx_t* trx, std::uint32_t page_id, bool flag,
                                  const std::uint8_t* bytes, std::size_t length)
{
    if (length > page_size_ - header_bytes)
        return -1;
    std::vector<std::uint8_t> page(page_size_, 0);
    put_word(page.data(), 0, flag ? node_page_flag : 0);
    put_word(page.data(), 1, static_cast<std::uint32_t>(length));
    if (length)
        std::memcpy(page.data() + header_bytes, bytes, length);
    return write_page_for(trx, page_id, page.data());
}

std::uint32_t page_cache_t::add_node_page(server_trx_t* trx, const std::uint8_t* bytes, std::size_t length)
{
    ravel::scoped_lock_t guard(store_.lock());
    if (length > page_size_ - header_bytes)
        throw_engine_error("storage::Can't write page");
    const std::uint32_t id = store_.alloc_page_number();
    try {
        drop_stale_entry(id);
        if (trx) {
            // Recorded as the transaction's new page, so its commit keeps it and its rollback
            // frees it.
            page_entry_t& entry = entry_for(id);
            entry.flags = page_new | page_modified;
            join(entry, trx);
        }
    } catch (...) {
        // No entry could be made (out of memory): nothing names the number yet, so it goes back
        // at once; kept, it would stay taken in the free-page map for good.
        store_.release_page_number(id);
        throw;
    }
    // A page that could not be written goes back at once, whether the write answered a failure
    // or raised: left in the transaction, a commit would keep it allocated with nothing naming it.
    int written = -1;
    try {
        written = write_node_page(trx, id, false, bytes, length);
    } catch (...) {
        std::uint32_t unwritten = id;
        free_page(unwritten, trx);
        throw;
    }
    if (written != 0) {
        std::uint32_t unwritten = id;
        free_page(unwritten, trx);
        throw_engine_error("storage::Can't write page");
    }
    return id;
}

void page_cache_t::flush_buffer(page_entry_t& entry, std::int32_t index)
{
    page_buffer_t& b = *buffer(index);
    int result = 0;
    if (b.node) {
        std::vector<std::uint8_t> scratch(page_size_ - header_bytes + serialize_slack);
        std::size_t length = 0;
        result = b.node->serialize(scratch.data(), scratch.size(), length);
        if (result == 0) {
            b.node->changed_flag = 0;
            result = write_node_page(entry.owner, entry.page_id, b.node->first_flag != 0,
                                     scratch.data(), length);
        }
    } else if (b.copy) {
        result = write_page_for(entry.owner, entry.page_id, b.copy->image());
    }
    // A version that cannot be written must not pass for a saved one.
    if (result != 0)
        throw_engine_error("storage::Can't write page");
}

void page_cache_t::flush_entry(page_entry_t& entry)
{
    ravel::scoped_lock_t guard(store_.lock());
    if (!entry.has(page_dirty) || entry.has(page_deleted))
        return;
    const std::int32_t index = entry.slot_buffer[entry.visible_slot(entry.owner)];
    if (index >= 0)
        flush_buffer(entry, index);
    entry.flags &= ~std::uint32_t{page_dirty};
}

void page_cache_t::flush_dirty()
{
    ravel::scoped_lock_t guard(store_.lock());
    for (std::int32_t i = 0, n = size(); i < n; ++i) {
        page_entry_t* entry = buffer(i)->entry;
        if (!entry || !entry->has(page_modified) || !entry->has(page_dirty) ||
            entry->has(page_deleted) || entry->slot_buffer[entry->visible_slot(entry->owner)] != i)
            continue;
        flush_buffer(*entry, i);
        entry->flags &= ~std::uint32_t{page_dirty};
    }
}

void page_cache_t::drop_all()
{
    ravel::scoped_lock_t guard(store_.lock());
    for (auto& b : buffers_) {
        clear_buffer(*b);
        b->pins = 0;
    }
    for (auto& [id, entry] : entries_)
        entry->unlink();
    entries_.clear();
}

std::vector<std::int32_t> page_cache_t::lru_order() const
{
    std::vector<std::int32_t> order;
    std::int32_t index = tail_;
    for (std::size_t k = 0; k < buffers_.size(); ++k) {
        order.push_back(index);
        index = buffers_[static_cast<std::size_t>(index)]->next;
    }
    return order;
}

// ---- pages ----

page_copy_t* page_cache_t::pin_page(server_trx_t* trx, std::uint32_t page_id)
{
    ravel::scoped_lock_t guard(store_.lock());
    if (page_entry_t* entry = find_entry(page_id)) {
        const std::int32_t index = entry->slot_buffer[entry->visible_slot(trx)];
        if (index >= 0 && buffer(index)->copy) {
            ++buffer(index)->pins;
            touch(index);
            return buffer(index)->copy.get();
        }
        if (index >= 0 && !leave_other_form(index))
            return nullptr;
    }
    const std::int32_t index = claim_buffer();
    page_buffer_t& b = *buffer(index);
    if (b.node) {
        node_bytes_ -= b.node_bytes;
        b.node->release();
        b.node = nullptr;
        b.node_bytes = 0;
    }
    page_copy_t& copy = copy_of(b);
    // An unreadable page gives nothing: the buffer goes back empty, so no stale image is
    // handed out and nothing stays pinned.
    if (read_page_for(trx, page_id, copy.image()) != 0) {
        clear_buffer(b);
        return nullptr;
    }
    b.pins = 1;
    bind_loaded(trx, page_id, index);
    return &copy;
}

int page_cache_t::unpin_page(page_copy_t* copy, server_trx_t* trx, bool release)
{
    (void)trx;
    ravel::scoped_lock_t guard(store_.lock());
    if (!copy || copy->buffer_index_ < 0 || copy->buffer_index_ >= size())
        return -1;
    const std::int32_t index = copy->buffer_index_;
    page_buffer_t& b = *buffer(index);
    if (b.pins > 0)
        --b.pins;
    page_entry_t* entry = b.entry;
    if (!entry) {
        if (b.pins == 0)
            clear_buffer(b);
        return -1;
    }
    if (entry->has(page_deleted))
        return -1;
    if (b.pins == 0 && release) {
        if (entry->slot_buffer[entry->visible_slot(entry->owner)] == index)
            flush_entry(*entry);
        discard_buffer(index);
        forget_entry_if_idle(*entry);
    }
    return 0;
}

page_copy_t* page_cache_t::new_page(server_trx_t* trx, std::uint32_t& page_id)
{
    ravel::scoped_lock_t guard(store_.lock());
    const std::int32_t index = claim_buffer();
    page_buffer_t& b = *buffer(index);
    clear_buffer(b);
    copy_of(b);
    const std::uint32_t id = store_.alloc_page_number();
    drop_stale_entry(id);
    page_entry_t* made = nullptr;
    try {
        made = &entry_for(id);
    } catch (...) {
        // Out of memory once the number is taken: nothing would ever name it, so it goes back.
        store_.release_page_number(id);
        throw;
    }
    page_entry_t& entry = *made;
    entry.flags = new_page_flags(trx);
    join(entry, trx);
    b.pins = 1;
    bind(entry, slot_a, index);
    page_id = id;
    if (new_page_log_ != nullptr && trx == new_page_log_trx_)
        new_page_log_->push_back(id);
    return b.copy.get();
}

void page_cache_t::log_new_pages(server_trx_t* trx, std::vector<std::uint32_t>* log)
{
    ravel::scoped_lock_t guard(store_.lock());
    new_page_log_ = log;
    new_page_log_trx_ = trx;
}

std::int32_t page_cache_t::buffer_for_version(page_entry_t& entry)
{
    // The slot the new version goes to: the one not holding the committed content.
    const std::int32_t index = entry.slot_buffer[entry.has(page_in_slot_b) ? slot_a : slot_b];
    return index >= 0 && buffer(index)->pins == 0 ? index : claim_buffer();
}

std::int32_t page_cache_t::writable_version(page_entry_t& entry, server_trx_t* trx, int& target)
{
    // The version the caller holds pinned is the committed one.
    const std::int32_t source = entry.slot_buffer[entry.visible_slot(trx)];
    if (source < 0 || buffer(source)->pins == 0)
        throw_engine_error("attempt to modify unpinned page");
    // A change made without a transaction and not yet written is part of the committed version;
    // from here on the dirty flag speaks of the transaction's version, so it is written now
    // (else a rollback would drop it).
    flush_entry(entry);
    // The alternate page is taken before the entry records the change: when it cannot be had
    // (memory or the disk running out), the entry says no version exists.
    if (entry.has(page_in_slot_b)) {
        target = slot_a;  // committed content in the alternate page; the new version at the page id
    } else {
        entry.alternate = store_.alloc_page_number();
        target = slot_b;
    }
    entry.flags |= page_modified | page_dirty;
    join(entry, trx);
    return source;
}

page_entry_t* page_cache_t::entry_to_change(std::uint32_t page_id, server_trx_t* trx,
                                            std::int32_t& index)
{
    store_.make_writable();
    index = -1;
    page_entry_t* entry = find_entry(page_id);
    if (!entry)
        return nullptr;
    if (entry->has(page_deleted))
        throw_engine_error("attempt to modrel deleted page");
    if (entry->owner && entry->owner != trx)
        return nullptr;
    if (!trx || entry->owner == trx) {
        // Changed in place: without a transaction the page itself, else the owner's version.
        entry->flags |= page_modified | page_dirty;
        index = entry->slot_buffer[entry->visible_slot(trx)];
        return nullptr;
    }
    return entry;
}

page_copy_t* page_cache_t::modify_page(std::uint32_t page_id, server_trx_t* trx)
{
    ravel::scoped_lock_t guard(store_.lock());
    std::int32_t index = -1;
    page_entry_t* entry = entry_to_change(page_id, trx, index);
    if (!entry)
        return index >= 0 ? buffer(index)->copy.get() : nullptr;

    int target = slot_a;
    index = buffer_for_version(*entry);
    // The copy the new version goes to is made before the entry changes: marked changed with no
    // version written, a commit would make an unwritten alternate page the committed content.
    copy_of(*buffer(index));
    const std::int32_t source = writable_version(*entry, trx, target);
    page_buffer_t& fresh = *buffer(index);
    if (fresh.node) {
        node_bytes_ -= fresh.node_bytes;
        fresh.node->release();
        fresh.node = nullptr;
        fresh.node_bytes = 0;
    }
    page_buffer_t& committed = *buffer(source);
    std::memcpy(copy_of(fresh).image(), copy_of(committed).image(), page_size_);
    // The caller's pin moves from the committed version to the new one.
    if (--committed.pins == 0 && committed.node)
        committed.node->attach(nullptr, nullptr, 0);
    fresh.pins = 1;
    bind(*entry, target, index);
    return fresh.copy.get();
}

int page_cache_t::free_page(std::uint32_t& page_id, server_trx_t* trx)
{
    ravel::scoped_lock_t guard(store_.lock());
    // Without a transaction the page is freed at once. A file that cannot be written refuses that
    // before anything changes: refused later, it left the page marked deleted (every later change
    // refused) and the caller's pinned copy destroyed under it, though nothing was freed.
    if (!trx)
        store_.make_writable();
    page_entry_t& entry = entry_for(page_id);
    // A page has one owner until its transaction ends; freeing it under the owner would give
    // its number out again while the owner's commit still writes or frees it.
    if (entry.owner && entry.owner != trx)
        throw_engine_error("attempt to free a page another transaction changes");
    // The transaction takes the page over: an unwritten change made without one belongs to the
    // committed version, which a rollback gives back.
    if (trx && !entry.owner)
        flush_entry(entry);
    const std::int32_t index = entry.slot_buffer[entry.visible_slot(trx)];
    if (index >= 0) {
        page_buffer_t& b = *buffer(index);
        if (b.pins > 0)
            --b.pins;
        if (b.pins == 0)
            discard_buffer(index);
    }
    if (!entry.owner && trx)
        join(entry, trx);
    entry.flags |= page_deleted;

    if (!trx) {
        // Freed at once. A page whose committed content was in its alternate page gives that
        // page back too, and its remap pair goes, so the number starts its next life clean.
        store_.release_page_number(page_id);
        if (entry.has(page_in_slot_b) && entry.alternate != 0) {
            store_.set_remap(page_id, 0);
            store_.release_page_number(entry.alternate);
        }
        if (!entry.owner) {
            for (std::int32_t slot : entry.slot_buffer)
                if (slot >= 0)
                    discard_buffer(slot);
            entry.flags = 0;
            entry.alternate = 0;
            forget_entry_if_idle(entry);
        }
    } else if (entry.owner == trx && entry.has(page_new)) {
        store_.release_page_number(page_id);
        entry.unlink();
        entry.owner = nullptr;
        entry.flags = 0;
        for (std::int32_t slot : entry.slot_buffer)
            if (slot >= 0)
                discard_buffer(slot);
        forget_entry_if_idle(entry);
    }
    page_id = 0;
    return 0;
}

// ---- nodes ----

std::int32_t page_cache_t::load_node(tree_handle_t* tree, server_trx_t* trx, std::uint32_t page_id,
                                     bool read)
{
    std::vector<std::uint8_t> scratch;
    if (read) {
        scratch.resize(page_size_);
        if (read_page_for(trx, page_id, scratch.data()) != 0) {
            std::printf("CANT READ %x\n", page_id);
            return -1;
        }
    }
    const std::int32_t index = claim_buffer();
    page_buffer_t& b = *buffer(index);
    b.copy.reset();
    if (b.node && b.tree == tree) {
        node_bytes_ -= b.node_bytes;
        b.node->clear_rows();
    } else {
        clear_buffer(b);
        b.node = tree->create_node(trx);
    }
    b.node_bytes = 0;
    btree_node_t& node = *b.node;
    node.attach(tree, trx, page_id);
    node.set_page_id(page_id);
    node.set_buffer_index(index);
    node.first_flag = node.changed_flag = 0;
    if (read) {
        const std::uint32_t word0 = get_word(scratch.data(), 0);
        node.first_flag = node.changed_flag = (word0 & node_page_flag) ? 1 : 0;
        const std::size_t used =
            std::min<std::size_t>(get_word(scratch.data(), 1), page_size_ - header_bytes);
        // A new tree's empty root has nothing to decode.
        if (!(used == 0 && tree->visible_root(trx) == page_id)) {
            try {
                b.node_bytes = tree->decode_node(node, scratch.data() + header_bytes, used);
            } catch (...) {
                clear_buffer(b);
                throw;
            }
            node_bytes_ += b.node_bytes;
        }
    }
    b.pins = 1;
    b.tree = tree;
    b.page_number = page_id;
    return index;
}

btree_node_t* page_cache_t::pin_node(tree_handle_t* tree, server_trx_t* trx, std::uint32_t page_id)
{
    ravel::scoped_lock_t guard(store_.lock());
    if (page_entry_t* entry = find_entry(page_id)) {
        const std::int32_t index = entry->slot_buffer[entry->visible_slot(trx)];
        if (index >= 0 && buffer(index)->node) {
            page_buffer_t& b = *buffer(index);
            if (b.pins == 0) {
                b.node->attach(tree, trx, page_id);
                b.tree = tree;
            }
            ++b.pins;
            touch(index);
            return b.node;
        }
        if (index >= 0 && !leave_other_form(index))
            return nullptr;
    }
    const std::int32_t index = load_node(tree, trx, page_id, true);
    if (index < 0)
        return nullptr;
    bind_loaded(trx, page_id, index);
    return buffer(index)->node;
}

int page_cache_t::unpin_node(btree_node_t* node, server_trx_t* trx, bool release)
{
    (void)trx;
    ravel::scoped_lock_t guard(store_.lock());
    if (!node || node->buffer_index() < 0 || node->buffer_index() >= size() ||
        buffer(node->buffer_index())->node != node)
        return -1;
    const std::int32_t index = node->buffer_index();
    page_buffer_t& b = *buffer(index);
    if (b.pins > 0)
        --b.pins;
    page_entry_t* entry = b.entry;
    if (b.pins == 0)
        node->attach(nullptr, nullptr, 0);
    if (!entry) {
        if (b.pins == 0 && release)
            clear_buffer(b);
        return -1;
    }
    if (entry->has(page_deleted))
        return -1;
    if (b.pins == 0 && release) {
        flush_entry(*entry);
        discard_buffer(index);
        forget_entry_if_idle(*entry);
    }
    return 0;
}

btree_node_t* page_cache_t::new_node(tree_handle_t* tree, server_trx_t* trx, std::uint32_t& page_id)
{
    ravel::scoped_lock_t guard(store_.lock());
    const std::int32_t index = load_node(tree, trx, 0, false);
    std::uint32_t id = 0;
    try {
        id = store_.alloc_page_number();
    } catch (...) {
        buffer(index)->pins = 0;
        clear_buffer(*buffer(index));
        throw;
    }
    drop_stale_entry(id);
    page_buffer_t& b = *buffer(index);
    b.node->attach(tree, trx, id);
    b.node->set_page_id(id);
    b.node->first_flag = 1;
    page_entry_t& entry = entry_for(id);
    entry.flags = new_page_flags(trx);
    join(entry, trx);
    bind(entry, slot_a, index);
    page_id = id;
    return b.node;
}

btree_node_t* page_cache_t::modify_node(std::uint32_t page_id, server_trx_t* trx)
{
    ravel::scoped_lock_t guard(store_.lock());
    std::int32_t index = -1;
    page_entry_t* entry = entry_to_change(page_id, trx, index);
    if (!entry)
        return index >= 0 ? buffer(index)->node : nullptr;

    const std::int32_t visible = entry->slot_buffer[entry->visible_slot(trx)];
    if (visible < 0 || !buffer(visible)->node)
        throw_engine_error("attempt to modify unpinned page");
    btree_node_t* clone = buffer(visible)->node->clone_for(trx);
    if (!clone)
        return nullptr;
    int target = slot_a;
    std::int32_t source = -1;
    try {
        index = buffer_for_version(*entry);
        source = writable_version(*entry, trx, target);
    } catch (...) {
        clone->release();
        throw;
    }
    page_buffer_t& fresh = *buffer(index);
    page_buffer_t& committed = *buffer(source);
    tree_handle_t* tree = committed.tree;
    clear_buffer(fresh);
    fresh.node = clone;
    fresh.tree = tree;
    clone->attach(tree, trx, page_id);
    clone->set_page_id(page_id);
    clone->changed_flag = 1;
    if (--committed.pins == 0)
        committed.node->attach(nullptr, nullptr, 0);
    fresh.pins = 1;
    bind(*entry, target, index);
    return clone;
}

void page_cache_t::empty_unpinned_buffer(std::int32_t index)
{
    page_entry_t* entry = buffer(index)->entry;
    if (entry && entry->slot_buffer[entry->visible_slot(entry->owner)] == index)
        flush_entry(*entry);
    discard_buffer(index);
    if (entry)
        forget_entry_if_idle(*entry);
}

bool page_cache_t::leave_other_form(std::int32_t index)
{
    // Only a damaged chain or node asks for a page in the form it is not held in. The version
    // the buffer holds may be unwritten: read again from the file and bound in its place, the
    // stale image would replace it, and the commit would store that. Written back first, the
    // reader gets the version as it stands; still in use, it cannot be read in two forms.
    if (buffer(index)->pins > 0)
        return false;
    empty_unpinned_buffer(index);
    return true;
}

void page_cache_t::drop_node_buffers()
{
    ravel::scoped_lock_t guard(store_.lock());
    std::int32_t unpinned = 0;
    for (const auto& b : buffers_)
        if (b->pins == 0)
            ++unpinned;
    std::int32_t index = tail_;
    for (std::int32_t seen = 0, n = size(); seen < n && unpinned > 0; ++seen) {
        page_buffer_t& b = *buffer(index);
        const std::int32_t next = b.next;
        if (b.pins == 0) {
            --unpinned;
            if (b.node && !b.node->first_flag)
                empty_unpinned_buffer(index);
        }
        index = next;
    }
}

// ---- trees ----

namespace {

// Root page -> object registries of trees and row layouts.
template <class T> void unregister_under(std::unordered_map<std::uint32_t, T*>& registry, T* object,
                                         std::uint32_t root, const char* mismatch)
{
    const auto it = registry.find(root);
    if (it == registry.end())
        return;
    if (it->second != object)
        throw_engine_error(mismatch);
    registry.erase(it);
}

template <class T> T* find_under(const std::unordered_map<std::uint32_t, T*>& registry, std::uint32_t root)
{
    const auto it = registry.find(root);
    return it == registry.end() ? nullptr : it->second;
}

}  // namespace

void page_cache_t::register_tree(tree_handle_t* handle, std::uint32_t root)
{
    ravel::scoped_lock_t guard(store_.lock());
    trees_[root] = handle;
}

void page_cache_t::unregister_tree(tree_handle_t* handle, std::uint32_t root)
{
    ravel::scoped_lock_t guard(store_.lock());
    unregister_under(trees_, handle, root, "mismatched tree in unregister");
}

tree_handle_t* page_cache_t::find_tree(std::uint32_t root) const
{
    ravel::scoped_lock_t guard(store_.lock());
    return find_under(trees_, root);
}

void page_cache_t::register_aggr(row_layout_t* layout, std::uint32_t root)
{
    ravel::scoped_lock_t guard(store_.lock());
    layouts_[root] = layout;
}

void page_cache_t::unregister_aggr(row_layout_t* layout, std::uint32_t root)
{
    ravel::scoped_lock_t guard(store_.lock());
    unregister_under(layouts_, layout, root, "mismatched aggr in unregister");
}

row_layout_t* page_cache_t::find_aggr(std::uint32_t root) const
{
    ravel::scoped_lock_t guard(store_.lock());
    return find_under(layouts_, root);
}

void page_cache_t::store_section_roots(const tree_descriptor_t& tree)
{
    if (section_t* section = tree.section) {
        section->root = tree.root;
        section->new_root = tree.new_root;
        section->owner_trx = tree.owner;
    }
}

void page_cache_t::set_tree_factory(tree_factory_t* factory)
{
    ravel::scoped_lock_t guard(store_.lock());
    factory_ = factory;
}

void page_cache_t::enrol_tree(tree_handle_t& handle, std::uint32_t root)
{
    ravel::scoped_lock_t guard(store_.lock());
    // Page 0 is never a root: trees without one are found through their descriptor, so that
    // empty trees do not share one registry key.
    if (root != 0) {
        if (find_under(trees_, root))
            throw_engine_error("Tree duplicate in ctor");
        trees_[root] = &handle;
    }
    handle.descriptor().handle = &handle;
}

tree_handle_t* page_cache_t::open_tree(server_trx_t* trx, tree_descriptor_t& tree,
                                       std::uint32_t column_count, const std::int32_t* column_types,
                                       std::int32_t compression_mode, section_t* section)
{
    const std::uint32_t root = kvd::visible_root(tree, trx);
    if (root != 0) {
        if (tree_handle_t* found = find_under(trees_, root))
            return found;
    } else if (tree.handle) {
        return tree.handle;
    }
    if (!factory_)
        throw_engine_error("No tree factory");

    row_layout_t* layout = root != 0 ? find_under(layouts_, root) : nullptr;
    if (!layout) {
        layout = factory_->make_layout(column_count, column_types,
                                       compression_mode != 0 ? compression_mode
                                                             : store_.default_compression_mode());
        try {
            own_layouts_.emplace(layout, factory_);
        } catch (...) {
            factory_->unmake_layout(layout);  // not yet the cache's to free at its close
            throw;
        }
        if (root != 0)
            layouts_[root] = layout;
    }
    std::unique_ptr<tree_handle_t> handle =
        section ? factory_->make_spatial_tree(trx, *this, tree, *layout, *section)
                : factory_->make_tree(trx, *this, tree, *layout);
    if (!handle)
        throw_engine_error("No tree factory");
    // Kept before it is registered: a handle registered and then dropped (no memory left to keep
    // it) would leave the registry naming a freed handle.
    tree_handle_t* result = handle.get();
    own_trees_.emplace(result, std::move(handle));
    try {
        enrol_tree(*result, root);
    } catch (...) {
        own_trees_.erase(result);
        throw;
    }
    return result;
}

tree_handle_t* page_cache_t::get_tree(server_trx_t* trx, tree_descriptor_t& tree,
                                      std::uint32_t column_count, const std::int32_t* column_types,
                                      std::int32_t compression_mode)
{
    ravel::scoped_lock_t guard(store_.lock());
    return open_tree(trx, tree, column_count, column_types, compression_mode, nullptr);
}

tree_handle_t* page_cache_t::get_spatial_tree(server_trx_t* trx, const char16_t* section_name,
                                              std::uint32_t column_count,
                                              const std::int32_t* column_types,
                                              std::int32_t compression_mode)
{
    ravel::scoped_lock_t guard(store_.lock());
    section_t* section = store_.find_section(section_name);
    if (!section)
        throw_engine_error("NO SECT");
    std::unique_ptr<tree_descriptor_t>& tree = section_trees_[section];
    if (!tree) {
        // The section's record keeps the roots; from here on the descriptor is the live copy,
        // written back into the record whenever a transaction ends.
        tree = std::make_unique<tree_descriptor_t>();
        tree->root = section->root;
        tree->new_root = section->new_root;
        tree->owner = section->owner_trx;
        tree->section = section;
    }
    return open_tree(trx, *tree, column_count, column_types, compression_mode, section);
}

tree_handle_t* page_cache_t::get_spatial_tree(server_trx_t* trx, tree_descriptor_t& tree,
                                              std::uint32_t column_count, const std::int32_t* column_types)
{
    ravel::scoped_lock_t guard(store_.lock());
    return open_tree(trx, tree, column_count, column_types, 0, tree.section);
}

void page_cache_t::forget_tree_buffers(tree_handle_t* handle)
{
    for (std::int32_t index = 0, n = size(); index < n; ++index) {
        page_buffer_t& b = *buffer(index);
        if (b.tree != handle)
            continue;
        if (b.pins > 0) {
            // Its holder keeps the node; the buffer just stops naming the handle.
            b.tree = nullptr;
            continue;
        }
        empty_unpinned_buffer(index);
    }
}

void page_cache_t::forget_registrations(tree_handle_t* handle)
{
    // While a transaction changes a tree, its handle can be registered under the committed root
    // and the new one; only one of them is the root the closing transaction sees.
    for (auto it = trees_.begin(); it != trees_.end();)
        it = it->second == handle ? trees_.erase(it) : std::next(it);
}

void page_cache_t::destroy_layout(row_layout_t* layout)
{
    if (!layout)
        return;
    for (auto it = layouts_.begin(); it != layouts_.end();)
        it = it->second == layout ? layouts_.erase(it) : std::next(it);
    const auto made = own_layouts_.find(layout);
    if (made == own_layouts_.end())
        return;
    tree_factory_t* maker = made->second;
    own_layouts_.erase(made);
    maker->unmake_layout(layout);
}

void page_cache_t::close_tree(tree_handle_t*& handle, server_trx_t* trx)
{
    ravel::scoped_lock_t guard(store_.lock());
    if (!handle)
        return;
    const std::uint32_t root = handle->visible_root(trx);
    if (root != 0)
        unregister_under(trees_, handle, root, "mismatched tree in unregister");
    forget_registrations(handle);
    forget_tree_buffers(handle);
    const auto it = own_trees_.find(handle);
    if (it != own_trees_.end())
        own_trees_.erase(it);  // destroys the handle
    else if (handle->descriptor().handle == handle)
        handle->descriptor().handle = nullptr;
    handle = nullptr;
}

void page_cache_t::free_pages(tree_handle_t* tree, server_trx_t* trx, const std::vector<std::uint32_t>& pages) noexcept
{
    ravel::scoped_lock_t guard(store_.lock());
    for (std::uint32_t page : pages) {
        try {
            const page_entry_t* entry = find_entry(page);
            const std::int32_t index = entry != nullptr ? entry->slot_buffer[entry->visible_slot(trx)] : -1;
            const page_buffer_t* held = index >= 0 ? buffer(index) : nullptr;
            if (held == nullptr || held->pins == 0) {
                free_page(page, trx);
                continue;
            }
            // Freeing lowers the pin of the page's buffer, so it must lower one of its own: the
            // reader that pins the node keeps it. The node is cached, so nothing is read.
            if (held->node == nullptr)
                continue;  // pinned as a raw page: no tree walk holds it, so it stays
            btree_node_t* node = pin_node(tree, trx, page);
            if (node == nullptr)
                continue;
            try {
                free_page(page, trx);
            } catch (...) {
                unpin_node(node, trx, false);
                throw;
            }
        } catch (...) {
            // The tree no longer names the page: it stays in use, unnamed, which costs space only.
        }
    }
    spare_entries_.clear();
}

void page_cache_t::drop_tree(tree_handle_t*& handle, server_trx_t* trx)
{
    ravel::scoped_lock_t guard(store_.lock());
    if (!handle)
        return;
    tree_descriptor_t& tree = handle->descriptor();
    row_layout_t* layout = handle->layout();
    const std::uint32_t committed = tree.root;
    const std::uint32_t changed = tree.new_root != committed ? tree.new_root : 0;
    const std::uint32_t roots[2] = {committed, changed};
    // Everything that may fail comes before the first page is freed: freed while the tree was
    // walked, a damaged node or memory running out halfway left the tree on pages partly free
    // (given out again, and still read through the handle).
    std::vector<std::uint32_t> pages;
    for (const std::uint32_t root : roots) {
        if (root == 0)
            continue;
        if (const tree_handle_t* other = find_under(trees_, root); other != nullptr && other != handle)
            throw_engine_error("mismatched tree in unregister");
        if (const row_layout_t* other = find_under(layouts_, root); other != nullptr && other != layout)
            throw_engine_error("mismatched aggr in unregister");
        const std::vector<std::uint32_t> below = handle->pages_below(trx, root);
        pages.insert(pages.end(), below.begin(), below.end());
        pages.push_back(root);
    }
    // The two roots' trees share the pages the transaction has not changed; each goes once.
    std::sort(pages.begin(), pages.end());
    pages.erase(std::unique(pages.begin(), pages.end()), pages.end());
    for (const std::uint32_t page : pages) {
        const page_entry_t* entry = find_entry(page);
        if (entry != nullptr && entry->owner != nullptr && entry->owner != trx)
            throw_engine_error("attempt to free a page another transaction changes");
    }
    if (!trx)
        store_.make_writable();
    reserve_entries(pages.size());
    free_pages(handle, trx, pages);
    for (const std::uint32_t root : roots) {
        if (root == 0)
            continue;
        unregister_under(trees_, handle, root, "mismatched tree in unregister");
        unregister_under(layouts_, layout, root, "mismatched aggr in unregister");
    }
    forget_registrations(handle);
    forget_tree_buffers(handle);
    section_t* section = tree.section;
    const auto it = own_trees_.find(handle);
    if (it != own_trees_.end())
        own_trees_.erase(it);  // destroys the handle
    else if (tree.handle == handle)
        tree.handle = nullptr;
    handle = nullptr;
    destroy_layout(layout);
    if (section)
        drop_section(*section);
}

void page_cache_t::drop_section(section_t& section)
{
    ravel::scoped_lock_t guard(store_.lock());
    if (const auto it = section_trees_.find(&section); it != section_trees_.end()) {
        if (tree_handle_t* handle = it->second->handle) {
            row_layout_t* layout = handle->layout();
            close_tree(handle, nullptr);
            destroy_layout(layout);
        }
        section_trees_.erase(it);
    }
    store_.drop_section(&section);
}

}  // namespace kvd
