#include "db/storage/server_trx.h"

#include <algorithm>
#include <vector>

#include "core/lock.h"
#include "db/storage/server_session.h"
#include "db/storage/storage.h"

namespace kvd {

server_trx_t::server_trx_t(page_cache_t& cache) : cache_(cache) {}

server_trx_t::server_trx_t(trx_owner_t& schema, page_cache_t& cache, server_session_t* session)
    : schema_(&schema), cache_(cache)
{
    if (session) {
        session->add_transaction(this);
        session_ = session;
    }
}

server_trx_t::~server_trx_t()
{
    if (session_ && schema_ && schema_->is_session(session_))
        session_->remove_transaction(this);
    session_ = nullptr;
    close_cursors();
    if (touched_.in_list() || !trees_.empty())
        rollback(this);
    tag_ = 0;
}

bool server_trx_t::close(server_trx_t* trx, trx_owner_t& schema)
{
    if (!trx || !schema.is_trx(trx))
        return false;
    schema.remove_trx(trx);
    delete trx;
    return true;
}

void server_trx_t::close_cursors()
{
    while (cursor_t* cursor = first_cursor_) {
        unlink_cursor(cursor);
        // A cursor the schema no longer knows was deleted by its owner or belongs to no schema;
        // it only leaves the list.
        if (schema_ && schema_->has_cursor(cursor))
            cursor_t::close(cursor, *schema_);
    }
}

std::size_t server_trx_t::touched_count() const
{
    std::size_t n = 0;
    for (const page_entry_t* e = touched_.next; e != &touched_; e = e->next)
        ++n;
    return n;
}

std::size_t server_trx_t::cursor_count() const
{
    std::size_t n = 0;
    for (const cursor_t* c = first_cursor_; c; c = c->next_)
        ++n;
    return n;
}

void server_trx_t::add_cursor(cursor_t* cursor)
{
    if (!cursor || cursor->listed_in_ == this)
        return;
    if (cursor->listed_in_)
        cursor->listed_in_->unlink_cursor(cursor);
    cursor->listed_in_ = this;
    cursor->previous_ = last_cursor_;
    cursor->next_ = nullptr;
    (last_cursor_ ? last_cursor_->next_ : first_cursor_) = cursor;
    last_cursor_ = cursor;
}

void server_trx_t::unlink_cursor(cursor_t* cursor)
{
    (cursor->previous_ ? cursor->previous_->next_ : first_cursor_) = cursor->next_;
    (cursor->next_ ? cursor->next_->previous_ : last_cursor_) = cursor->previous_;
    cursor->next_ = cursor->previous_ = nullptr;
    cursor->listed_in_ = nullptr;
}

bool server_trx_t::remove_cursor(cursor_t* cursor)
{
    if (!lists_cursor(cursor) || (schema_ && !schema_->has_cursor(cursor)))
        return false;
    unlink_cursor(cursor);
    return true;
}

void server_trx_t::add_changed_tree(tree_descriptor_t* tree)
{
    if (tree && std::find(trees_.begin(), trees_.end(), tree) == trees_.end())
        trees_.push_back(tree);
}

bool server_trx_t::commit(server_trx_t* trx)
{
    if (!trx || !trx->has_tag())
        return false;
    ravel::scoped_lock_t guard(trx->cache_.store().lock());
    trx->commit_pages();
    page_cache_t& cache = trx->cache_;
    for (tree_descriptor_t* tree : trx->trees_) {
        if (tree->new_root != 0) {
            if (tree->handle) {
                // The handle registered under the old root may be another handle of this tree
                // (a reader's, opened while this transaction held the new root); whichever of
                // the tree's handles it is goes. A foreign one is refused.
                tree_handle_t* old = cache.find_tree(tree->root);
                if (!old || &old->descriptor() != tree)
                    old = tree->handle;
                cache.unregister_tree(old, tree->root);
                if (old->layout())
                    cache.unregister_aggr(old->layout(), tree->root);
            }
            tree->root = tree->new_root;
            tree->new_root = 0;
            if (tree_handle_t* now = cache.find_tree(tree->root); now && &now->descriptor() == tree)
                tree->handle = now;
        }
        tree->owner = nullptr;
        page_cache_t::store_section_roots(*tree);
    }
    trx->trees_.clear();
    return true;
}

void server_trx_t::commit_pages()
{
    storage& store = cache_.store();
    // Every version is written back before any becomes the committed one: a write that fails
    // (a full disk) then leaves the whole transaction uncommitted, to be rolled back or committed
    // again, instead of some of its pages committed and the rest not.
    for (page_entry_t* e = touched_.next; e != &touched_; e = e->next)
        if (e->has(page_modified) && !e->has(page_deleted))
            cache_.flush_entry(*e);
    // So are the remap pairs the commit adds (under the storage lock, no reader sees them early):
    // memory running out for one below would leave the transaction half committed.
    std::vector<std::uint32_t> added;
    try {
        for (page_entry_t* e = touched_.next; e != &touched_; e = e->next) {
            if (e->has(page_modified) && !e->has(page_deleted) && !e->has(page_new) &&
                !e->has(page_in_slot_b) && store.remap_table().count(e->page_id) == 0) {
                added.push_back(e->page_id);
                store.set_remap(e->page_id, e->alternate);
            }
        }
    } catch (...) {
        for (const std::uint32_t page : added)
            store.set_remap(page, 0);
        throw;
    }
    while (touched_.in_list()) {
        page_entry_t& e = *touched_.next;
        if (e.has(page_deleted)) {
            // The page and whatever alternate page it had go back to the free-page map.
            e.flags &= ~std::uint32_t{page_in_slot_b};
            store.set_remap(e.page_id, 0);
            store.release_page_number(e.page_id);
            if (e.alternate != 0)
                store.release_page_number(e.alternate);
            e.alternate = 0;
            for (std::int32_t slot : e.slot_buffer)
                if (slot >= 0)
                    cache_.discard_buffer(slot);
        } else if (e.has(page_modified)) {
            cache_.flush_entry(e);
            if (e.has(page_new)) {
                const std::int32_t a = e.slot_buffer[slot_a];
                if (a >= 0 && cache_.buffer(a)->node && cache_.buffer(a)->node->first_flag &&
                    cache_.buffer(a)->pins == 0)
                    cache_.discard_buffer(a);
                e.flags &= ~std::uint32_t{page_in_slot_b};
            } else if (e.has(page_in_slot_b)) {
                // The new version is at the page id: the alternate page is free again.
                e.flags &= ~std::uint32_t{page_in_slot_b};
                store.set_remap(e.page_id, 0);
                store.release_page_number(e.alternate);
                const std::int32_t b = e.slot_buffer[slot_b];
                if (b >= 0) {
                    cache_.move_to_tail(b);
                    cache_.discard_buffer(b);
                }
                e.slot_buffer[slot_b] = -1;
                e.alternate = 0;
            } else {
                // The new version is in the alternate page, which now holds the committed content.
                e.flags |= page_in_slot_b;
                store.set_remap(e.page_id, e.alternate);
                const std::int32_t a = e.slot_buffer[slot_a];
                if (a >= 0 && cache_.buffer(a)->pins == 0)
                    cache_.discard_buffer(a);
            }
        }
        e.flags &= ~std::uint32_t{page_new | page_modified | page_dirty | page_deleted};
        e.owner = nullptr;
        e.unlink();
        cache_.forget_entry_if_idle(e);
    }
}

bool server_trx_t::rollback(server_trx_t* trx)
{
    if (!trx || !trx->has_tag())
        return false;
    ravel::scoped_lock_t guard(trx->cache_.store().lock());
    trx->rollback_pages();
    // No tree keeps a root the rollback discarded: roots and owners go back to their committed
    // state, and nothing stays registered under a discarded root.
    page_cache_t& cache = trx->cache_;
    for (tree_descriptor_t* tree : trx->trees_) {
        if (tree->owner == trx) {
            if (tree->new_root != 0) {
                tree_handle_t* handle = tree->handle;
                if (handle && cache.find_tree(tree->new_root) == handle) {
                    cache.unregister_tree(handle, tree->new_root);
                    if (cache.find_aggr(tree->new_root) == handle->layout())
                        cache.unregister_aggr(handle->layout(), tree->new_root);
                    // The handle serves the committed root again, where the root change took it
                    // from.
                    if (tree->root != 0 && !cache.find_tree(tree->root)) {
                        cache.register_tree(handle, tree->root);
                        if (handle->layout() && !cache.find_aggr(tree->root))
                            cache.register_aggr(handle->layout(), tree->root);
                    }
                }
                tree->new_root = 0;
            }
            tree->owner = nullptr;
            page_cache_t::store_section_roots(*tree);
        }
    }
    trx->trees_.clear();
    return true;
}

void server_trx_t::rollback_pages()
{
    storage& store = cache_.store();
    while (touched_.in_list()) {
        page_entry_t& e = *touched_.next;
        // The slot that held this transaction's version; its buffer is discarded so that no
        // buffer keeps the version under the entry.
        int discarded = -1;
        if (!e.has(page_in_slot_b)) {
            if (e.has(page_new)) {
                store.release_page_number(e.page_id);
                discarded = slot_a;
            }
            if (e.has(page_modified) && e.alternate != 0) {
                store.release_page_number(e.alternate);
                discarded = slot_b;
            }
        } else if (e.has(page_modified)) {
            discarded = slot_a;  // the committed content stays in the alternate page
        }
        if (discarded >= 0 && e.slot_buffer[discarded] >= 0)
            cache_.discard_buffer(e.slot_buffer[discarded]);
        if (discarded == slot_b && !e.has(page_in_slot_b))
            e.alternate = 0;
        const bool created = e.has(page_new);
        e.flags &= ~std::uint32_t{page_new | page_modified | page_dirty | page_deleted};
        e.owner = nullptr;
        e.unlink();
        if (created) {
            for (std::int32_t slot : e.slot_buffer)
                if (slot >= 0)
                    cache_.discard_buffer(slot);
        }
        cache_.forget_entry_if_idle(e);
    }
}

}  // namespace kvd
