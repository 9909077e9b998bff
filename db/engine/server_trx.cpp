/*
 * Ends a transaction by making its page versions the committed ones or by discarding them. A page
 * can live at its page id or in an alternate page, and page_in_slot_b tells which of the two holds
 * the committed content. Committing a change to an existing page flips that flag; rollback leaves
 * it as it was. Both take the storage's lock, drain the list of touched entries, then settle the
 * roots and owners of the changed trees.
 */
#include "db/engine/server_trx.h"

#include <algorithm>

#include "core/lock.h"
#include "db/engine/storage.h"

namespace kvd {

server_trx_t::server_trx_t(page_cache_t& cache) : cache_(cache) {}

server_trx_t::~server_trx_t()
{
    if (touched_.in_list() || !trees_.empty())
        rollback(this);
    // Cleared last, because rollback does nothing for an object without the tag.
    tag_ = 0;
}

std::size_t server_trx_t::touched_count() const
{
    std::size_t n = 0;
    // The walk ends on coming back to the head, which is not counted itself.
    for (const page_entry_t* e = touched_.next; e != &touched_; e = e->next)
        ++n;
    return n;
}

void server_trx_t::add_cursor(cursor_t* cursor)
{
    if (std::find(cursors_.begin(), cursors_.end(), cursor) == cursors_.end())
        cursors_.push_back(cursor);
}

bool server_trx_t::remove_cursor(cursor_t* cursor)
{
    const auto it = std::find(cursors_.begin(), cursors_.end(), cursor);
    if (it == cursors_.end())
        return false;
    cursors_.erase(it);
    return true;
}

void server_trx_t::add_changed_tree(tree_descriptor_t* tree)
{
    // A null tree is dropped here, so commit and rollback can follow the listed pointers
    // unchecked.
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
            // Both registrations are looked up by the old root, so they are removed before root is
            // overwritten.
            if (tree->handle) {
                cache.unregister_tree(tree->handle, tree->root);
                cache.unregister_aggr(tree->handle->layout(), tree->root);
            }
            tree->root = tree->new_root;
            tree->new_root = 0;
        }
        tree->owner = nullptr;
    }
    trx->trees_.clear();
    return true;
}

void server_trx_t::commit_pages()
{
    storage& store = cache_.store();
    // Each pass unlinks the entry it took, which brings the next one to the front and ends the
    // loop.
    while (touched_.in_list()) {
        page_entry_t& e = *touched_.next;
        // Tested before page_modified, so a page changed and then deleted is freed without being
        // flushed.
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
                // For page 12 with alternate 40, the remap now leads from 12 to 40, and 12 stays
                // allocated for the next version. Committing that version takes the branch above,
                // which clears the remap and frees 40.
                store.set_remap(e.page_id, e.alternate);
                const std::int32_t a = e.slot_buffer[slot_a];
                if (a >= 0 && cache_.buffer(a)->pins == 0)
                    cache_.discard_buffer(a);
            }
        }
        // page_in_slot_b is left out of this mask: it must outlive the transaction to tell where
        // the committed content is.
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
        // A tree that has another owner by now keeps its root and owner and only leaves this list.
        if (tree->owner == trx) {
            if (tree->new_root != 0) {
                // The new root may not be registered, or not to this handle, so each registration
                // is compared before it is removed.
                if (tree->handle && cache.find_tree(tree->new_root) == tree->handle) {
                    cache.unregister_tree(tree->handle, tree->new_root);
                    if (cache.find_aggr(tree->new_root) == tree->handle->layout())
                        cache.unregister_aggr(tree->handle->layout(), tree->new_root);
                }
                tree->new_root = 0;
            }
            tree->owner = nullptr;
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
        // With the flag clear the committed content is at the page id, so a modified page 12 with
        // alternate 40 gives back 40. With it set, 40 is the committed copy and stays, and only
        // the buffer in slot a goes. A page that was merely deleted just loses its mark.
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
        // Read before the flags are cleared, as the test below still needs it.
        const bool created = e.has(page_new);
        e.flags &= ~std::uint32_t{page_new | page_modified | page_dirty | page_deleted};
        e.owner = nullptr;
        e.unlink();
        // The step above discards one slot at most, so a new page has whatever is left in either
        // slot dropped here.
        if (created) {
            for (std::int32_t slot : e.slot_buffer)
                if (slot >= 0)
                    cache_.discard_buffer(slot);
        }
        cache_.forget_entry_if_idle(e);
    }
}

}  // namespace kvd
