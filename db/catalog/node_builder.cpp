#include "db/catalog/node_builder.h"

#include "db/catalog/btree_node_format.h"
#include "db/compress/compressor.h"
#include "db/engine/row.h"
#include "db/engine/row_layout.h"
#include "db/runtime/arena.h"
#include "db/runtime/error.h"
#include "db/storage/page_cache.h"
#include "db/storage/storage.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <string>

namespace kvd {
namespace {

constexpr char overflow_text[] = "bit stream overflow";
constexpr char too_large_text[] = "row too large for a node";
constexpr char broken_text[] = "B-tree build failed part way";
// Columns refusing the values of a node as it is encoded for writing. A text column's refusal
// goes with the row that brings it, which is refused alone. A shape column's grid, picked from
// the node's first values, may not hold a later value that a node of its own would: the node
// then ends before that value, which starts the next node.
constexpr char refused_text[] = "string column: texts too long";
constexpr char off_grid_text[] = "shape value does not fit the column's grid";

bool is_text(const char* text, const char* expected) { return text != nullptr && std::strcmp(text, expected) == 0; }

// A row on the engine heap, its slots released with it.
class owned_row_t {
public:
    owned_row_t(const row_layout_t& layout, const row_t& source, std::uint32_t columns) : layout_(layout)
    {
        // A view of the source's first columns: copying it copies nothing beyond them.
        row_t prefix;
        prefix.data = source.data;
        prefix.size = source.size;
        prefix.present = columns != 0 && columns < source.present ? static_cast<std::uint8_t>(columns) : source.present;
        prefix.flags = 0;
        row_.present = 0;
        try {
            layout_.copy_row(row_, prefix, nullptr, true);
        } catch (...) {
            prefix.data = nullptr;
            throw;
        }
        prefix.data = nullptr;
    }
    ~owned_row_t() { layout_.clear_row(row_); }
    owned_row_t(const owned_row_t&) = delete;
    owned_row_t& operator=(const owned_row_t&) = delete;
    const row_t& row() const { return row_; }

private:
    const row_layout_t& layout_;
    row_t row_;
};

}  // namespace

// The pending node of one level: its entries in an arena, the view and compressors over them.
struct node_builder::level_t {
    level_t(const row_layout_t& layout_, std::int32_t number_, const node_builder_options_t& options)
        : layout(layout_), number(number_)
    {
        const std::vector<std::int32_t>& forced = options.forced_indexes;
        view.layout = &layout;
        view.cache = options.cache;
        view.trx = options.trx;
        view.arena = &arena;
        view.leading_link = number > 0 ? 1 : 0;
        view.cache = options.cache;
        view.trx = options.trx;
        view.arena = &arena;
        set = layout.create_compressors(&view);
        for (std::uint32_t c = 0; c <= layout.count() && c < forced.size(); ++c)
            if (forced[c] != 0 && set[c] != nullptr)
                set[c]->switch_to(forced[c]);
    }
    ~level_t()
    {
        clear_entries();
        layout.free_compressors(&set);
    }

    bool interior() const { return number > 0; }
    std::uint32_t count() const { return static_cast<std::uint32_t>(rows.size()); }

    void clear_entries()
    {
        for (row_t* r : rows)
            layout.clear_row(*r);
        rows.clear();
        view.rows = nullptr;
        view.row_count = 0;
        first_key.reset();
        arena.free_all();
        for (std::uint32_t c = 0; c <= layout.count(); ++c)
            if (set[c] != nullptr)
                set[c]->clear();
    }

    // A new last entry: the row (none for the link entry of an interior node) and its child.
    void add_entry(const row_t* row, std::uint32_t child)
    {
        auto* e = static_cast<node_entry_t*>(arena.alloc(sizeof(node_entry_t)));
        if (e == nullptr)
            throw_engine_error("out of memory");
        new (e) node_entry_t();
        e->row.present = 0;
        if (row != nullptr)
            layout.copy_row(e->row, *row, &arena, true);
        else
            layout.init_row(e->row, &arena);
        e->child = child;
        rows.push_back(&e->row);
        view.rows = rows.data();
        view.row_count = count();
    }

    // Takes an entry back out, so that the node and its statistics are as they were before it
    // came: the last one when its counting was refused (a compressor that raised part way left the
    // columns before it counting one more row than the rest), or a leaf's first when no node can
    // hold it alone. The entry's arena bytes stay until the node is written.
    // Returns the node's estimated size in bits without it.
    std::int64_t drop_entry(std::size_t i)
    {
        layout.clear_row(*rows[i]);
        rows.erase(rows.begin() + static_cast<std::ptrdiff_t>(i));
        view.rows = rows.empty() ? nullptr : rows.data();
        view.row_count = count();
        if (rows.empty())
            first_key.reset();
        if (i == 0) {
            known_fit = 0;
            known_fit_length = 0;
        }
        return recount(count());
    }

    // Counts entry i in the compressors; returns the node's estimated size in bits.
    std::int64_t append(std::uint32_t i)
    {
        std::int64_t bits = 8 * static_cast<std::int64_t>(btree_format::header_bytes);
        for (std::uint32_t c = 0; c < layout.count(); ++c) {
            if (set[c] == nullptr)
                continue;
            bits += !interior() || i > 0 ? set[c]->append(i) : set[c]->size_bits();
        }
        if (interior())
            bits += set[layout.count()]->append(i);
        return bits;
    }

    // Statistics over entries [0, n) only, the view limited to them; returns the node's
    // estimated size in bits, as append did for the last of them.
    std::int64_t recount(std::uint32_t n)
    {
        for (std::uint32_t c = 0; c <= layout.count(); ++c)
            if (set[c] != nullptr)
                set[c]->clear();
        // Entry by entry, as they were added: a compressor that sizes its whole column on every
        // append then sees only the entries up to the one appended.
        std::int64_t bits = 8 * static_cast<std::int64_t>(btree_format::header_bytes);
        for (std::uint32_t i = 0; i < n; ++i) {
            view.row_count = i + 1;
            bits = append(i);
        }
        view.row_count = n;
        return bits;
    }

    const row_layout_t& layout;
    const std::int32_t number;
    arena_t arena;
    std::vector<row_t*> rows;
    node_view_t view;
    stdACompressor** set = nullptr;
    // The smallest key below the pending node (interior levels: the link entry stands for it).
    std::unique_ptr<owned_row_t> first_key;
    std::uint32_t written = 0;  // nodes written at this level
    // Where the running sizes proved too low (a node's first encode overflowed), the pending
    // node is encoded for real once it holds probe_at entries, and again a little later while it
    // fits; known_fit is the most entries such an encode found to fit (0: none).
    std::uint32_t probe_at = 0;
    std::uint32_t known_fit = 0;
    std::size_t known_fit_length = 0;  // the bytes known_fit entries took
    // The running sizes proved far too high: only real encodes size this level's nodes.
    bool estimate_high = false;
    // The node's estimated size in bits once a refused entry was taken out.
    std::int64_t estimate = 0;
};

node_builder::node_builder(const row_layout_t& layout, node_page_sink_t& sink, node_builder_options_t options)
    : layout_(layout), sink_(sink), options_(std::move(options))
{
    if (options_.max_entries == 0 || options_.max_entries > btree_format::max_built_entries)
        options_.max_entries = btree_format::max_built_entries;
    buffer_.resize(sink_.node_capacity());
}

node_builder::~node_builder() = default;

node_builder::level_t& node_builder::level(std::size_t i)
{
    if (i > static_cast<std::size_t>(btree_format::max_level))
        throw_engine_error("B-tree deeper than 32 levels");
    while (levels_.size() <= i)
        levels_.push_back(std::make_unique<level_t>(layout_, static_cast<std::int32_t>(levels_.size()), options_));
    return *levels_[i];
}

void node_builder::add(const row_t& row)
{
    if (finished_)
        throw_engine_error("node builder already finished");
    if (broken_)
        throw_engine_error(broken_text);
    level_t& leaf = level(0);
    tried_alone_ = false;
    try {
        push(0, row, 0, true);
    } catch (const char* text) {
        // Rows were lost past recovery: the caller must not take this for one refused row.
        if (broken_ && std::strcmp(text, too_large_text) == 0)
            throw_engine_error(broken_text);
        throw;
    }
    // A row alone in its node is checked at once, so that a row no node can hold is refused
    // before anything depends on it.
    if (leaf.count() == 1 && !tried_alone_) {
        std::size_t length = 0;
        bool fits = false;
        try {
            fits = encode(leaf, 1, length);
        } catch (...) {
            // A column that cannot write the row refuses it as a node too small would.
            leaf.clear_entries();
            throw;
        }
        if (!fits) {
            leaf.clear_entries();
            throw_engine_error(too_large_text);
        }
    }
    ++rows_;
}

void node_builder::push(std::size_t number, const row_t& row, std::uint32_t child, bool callers_row)
{
    level_t& lvl = level(number);
    // Room for the entry; decided again when a column refused a row on the way, since the node
    // is then one entry smaller.
    for (bool decided = false; !decided;) {
        try {
            make_room(number);
            decided = true;
        } catch (const char* text) {
            if (!take_out_refused(number, text))
                throw;
        }
    }
    if (lvl.interior() && lvl.count() == 0) {
        lvl.first_key = std::make_unique<owned_row_t>(layout_, row, 0);
        lvl.add_entry(nullptr, child);
    } else {
        lvl.add_entry(&row, child);
    }
    std::int64_t bits = 0;
    try {
        bits = lvl.append(lvl.count() - 1);
    } catch (...) {
        // A column refused the row ("string column: texts too long", out of memory): the node
        // goes on without it, as the caller is told.
        lvl.drop_entry(lvl.count() - 1);
        throw;
    }
    if (callers_row && lvl.count() > 1 && bits > 8 * static_cast<std::int64_t>(buffer_.size()) && !lvl.estimate_high) {
        // The row ends the node and starts the next one, where it would be tried alone: it is
        // tried now, so that a row refused alone goes before its values decided where the node
        // ends, and the node is as it would be had the row never come.
        bool fits = false;
        try {
            fits = fits_alone(row);
        } catch (...) {
            lvl.drop_entry(lvl.count() - 1);
            throw;
        }
        if (!fits) {
            lvl.drop_entry(lvl.count() - 1);
            throw_engine_error(too_large_text);
        }
        tried_alone_ = true;
    }
    while (lvl.count() > 1 && bits > 8 * static_cast<std::int64_t>(buffer_.size()) && !lvl.estimate_high) {
        try {
            emit(number, lvl.count() - 1);
            break;
        } catch (const char* text) {
            if (!take_out_refused(number, text))
                throw;
            // Decided again on the estimate of what is left, as the node would have been
            // without that row.
            bits = lvl.estimate;
        }
    }
}

bool node_builder::fits_alone(const row_t& row)
{
    if (!alone_)
        alone_ = std::make_unique<level_t>(layout_, 0, options_);
    level_t& scratch = *alone_;
    std::size_t length = 0;
    try {
        scratch.add_entry(&row, 0);
        const bool fits = encode(scratch, 1, length);
        scratch.clear_entries();
        return fits;
    } catch (...) {
        scratch.clear_entries();
        throw;
    }
}

void node_builder::make_room(std::size_t number)
{
    level_t& lvl = level(number);
    if (lvl.count() >= options_.max_entries) {
        emit(number);
    } else if (lvl.probe_at != 0 && lvl.count() >= lvl.probe_at) {
        std::size_t length = 0;
        if (encode(lvl, lvl.count(), length)) {
            lvl.known_fit = lvl.count();
            lvl.known_fit_length = length;
            lvl.probe_at = lvl.estimate_high ? next_probe(lvl.count(), length)
                                             : lvl.count() + std::max<std::uint32_t>(lvl.count() / 8, 1);
        } else {
            emit(number);
        }
    }
}

bool node_builder::take_out_refused(std::size_t number, const char* text)
{
    level_t& lvl = level(number);
    // Only a leaf's entries are rows of their own (an interior entry names a node written
    // already), and only a refusal of the values says anything about one row; any other failure
    // (memory, damage, a page not read or written) is raised on.
    if (broken_ || lvl.interior() || lvl.count() == 0 || !is_text(text, refused_text))
        return false;
    const std::string why = text;  // the raised text's buffer is reused by the tries below
    // The refusal comes with one entry: the first whose node, from the first entry up to it, is
    // refused. Nodes up to `fine` entries are not refused, up to `refused` entries they are.
    const auto is_refused = [&](std::uint32_t n) {
        std::size_t length = 0;
        try {
            encode(lvl, n, length, false);
        } catch (const char* raised) {
            if (!is_text(raised, why.c_str()))
                throw;
            return true;
        }
        return false;
    };
    std::uint32_t fine = 0;
    std::uint32_t refused = lvl.count();
    if (!is_refused(refused))
        return false;  // the refusal went with fewer entries only: no one entry brings it
    while (refused - fine > 1) {
        const std::uint32_t mid = fine + (refused - fine) / 2;
        (is_refused(mid) ? refused : fine) = mid;
    }
    lvl.estimate = lvl.drop_entry(refused - 1);
    note_refused(why.c_str());
    return true;
}

bool node_builder::refuses_row(const char* text)
{
    return is_text(text, too_large_text) || is_text(text, refused_text);
}

void node_builder::note_refused(const char* why)
{
    ++refused_;
    if (refusal_.empty())
        refusal_ = why;
}

std::uint32_t node_builder::next_probe(std::uint32_t count, std::size_t length) const
{
    // At least an eighth more; where the encode used less of the page, as many as its size per
    // entry suggests fill it (at most four times as many).
    const std::uint32_t step = std::max<std::uint32_t>(count / 8, 1);
    const std::uint64_t projected = length == 0 ? std::uint64_t{count} * 4
                                                : std::uint64_t{count} * buffer_.size() / length;
    const std::uint64_t capped = std::min<std::uint64_t>(projected, std::uint64_t{count} * 4);
    return static_cast<std::uint32_t>(std::max<std::uint64_t>(count + step, capped));
}

void node_builder::emit(std::size_t number) { emit(number, level(number).count()); }

void node_builder::emit(std::size_t number, std::uint32_t limit)
{
    level_t& lvl = level(number);
    std::uint32_t k = limit;
    std::size_t length = 0;
    const bool estimate_ended = limit < lvl.count();  // the running sizes ended the node
    bool overflowed = !encode(lvl, k, length, false);
    if (!overflowed && estimate_ended && !lvl.estimate_high && 2 * length < buffer_.size()) {
        // The running sizes count every value as kept in the node, but a column that moves its
        // values to page chains (paged shapes) leaves only their references there. A node the
        // estimate ends at less than half a page hints at that; when the entry the estimate
        // refused fits too, the node is not written yet, and the level's nodes are sized by real
        // encodes from now on, so that they (and their chains) fill up instead of ending at a
        // fraction of a page.
        std::size_t all_length = 0;
        bool all_fit = false;
        try {
            all_fit = encode(lvl, lvl.count(), all_length);
        } catch (const char* text) {
            // The refused entry's grid is not the node's: the node ends before it, as the
            // estimate ended it.
            if (!is_text(text, off_grid_text))
                throw;
        }
        if (all_fit) {
            lvl.estimate_high = true;
            lvl.known_fit = lvl.count();
            lvl.known_fit_length = all_length;
            lvl.probe_at = next_probe(lvl.count(), all_length);
            return;
        }
        // Else the node as the estimate ended it (encoded again: the buffer holds the try).
        overflowed = !encode(lvl, k, length, false);
    }
    if (overflowed) {
        // The running sizes promised more than fits: the most entries that do are found by
        // real encodes (a node's encoding grows with its entries). Each try is a full encode, so
        // the next count is guessed from the bytes per entry of the largest fit so far; a guess
        // that fails is followed by a halving step, which bounds the tries.
        std::uint32_t fits = std::min(lvl.known_fit, k - 1);  // known to fit (0: none yet)
        std::uint32_t fails = k;                               // known not to fit
        std::size_t fit_length = fits == lvl.known_fit ? lvl.known_fit_length : 0;
        bool halve = false;
        while (fails - fits > 1) {
            std::uint32_t mid = fits + (fails - fits) / 2;
            if (!halve && fits > 0 && fit_length > 0 && fit_length < buffer_.size()) {
                const std::uint64_t more = std::uint64_t{buffer_.size() - fit_length} * fits / fit_length;
                mid = static_cast<std::uint32_t>(std::clamp<std::uint64_t>(fits + more, fits + 1, fails - 1));
            }
            if (encode(lvl, mid, length, false)) {
                fits = mid;
                fit_length = length;
                halve = false;
            } else {
                fails = mid;
                halve = !halve;
            }
        }
        k = fits;
        if (k == 0 && !lvl.interior()) {
            // The first row cannot be stored even alone. It came in with others (it was re-added
            // after an earlier node, or its node was sized by real encodes) and was never tried
            // alone: it is refused here, alone, and the node fills on without it.
            lvl.drop_entry(0);
            note_refused(too_large_text);
            return;
        }
        if (k == 0 || !encode(lvl, k, length, false))
            throw_engine_error(too_large_text);
    }
    const std::uint32_t page = sink_.write_node(buffer_.data(), length);
    node_written();
    ++lvl.written;

    // The separator: the node's smallest key, cut to the columns separators keep.
    const row_t& smallest = lvl.interior() ? lvl.first_key->row() : *lvl.rows[0];
    owned_row_t separator(layout_, smallest, options_.separator_columns);
    std::vector<std::unique_ptr<owned_row_t>> rest;
    std::vector<std::uint32_t> rest_children;
    for (std::uint32_t i = k; i < lvl.count(); ++i) {
        rest.push_back(std::make_unique<owned_row_t>(layout_, *lvl.rows[i], 0));
        rest_children.push_back(node_entry_t::of(*lvl.rows[i]).child);
    }
    lvl.clear_entries();
    lvl.known_fit = 0;
    lvl.known_fit_length = 0;
    // The next node is probed from a little below this one's size on when its estimate failed.
    // A level sized by real encodes keeps probing (its estimate would end the node at once).
    lvl.probe_at = overflowed || lvl.estimate_high ? std::max<std::uint32_t>(k - k / 8, 1) : 0;
    try {
        push(number + 1, separator.row(), page);
        for (std::size_t i = 0; i < rest.size(); ++i)
            push(number, rest[i]->row(), rest_children[i]);
    } catch (...) {
        // The node is written but not named above, or rows it handed on are gone: nothing the
        // builder writes from now on is the whole tree.
        broken_ = true;
        throw;
    }
}

void node_builder::node_written()
{
    if (trial_pages_.empty() && last_pages_.empty())
        return;
    // A try may itself give back the pages of an earlier one (a shape column rewriting its
    // chain), and a later try may then get the same numbers again: only pages still allocated
    // and not named by the written node are freed, each once.
    const BitString& free_map = options_.cache->store().free_map();
    auto allocated = [&](std::uint32_t page) { return page >= free_map.size() || !free_map.test(page); };
    std::sort(last_pages_.begin(), last_pages_.end());
    last_pages_.erase(std::unique(last_pages_.begin(), last_pages_.end()), last_pages_.end());
    std::sort(trial_pages_.begin(), trial_pages_.end());
    trial_pages_.erase(std::unique(trial_pages_.begin(), trial_pages_.end()), trial_pages_.end());
    for (std::uint32_t page : trial_pages_)
        if (allocated(page) && !std::binary_search(last_pages_.begin(), last_pages_.end(), page))
            options_.cache->free_page(page, options_.trx);
    trial_pages_.clear();
    chain_pages_ += static_cast<std::uint64_t>(std::count_if(last_pages_.begin(), last_pages_.end(), allocated));
    last_pages_.clear();
}

bool node_builder::encode(level_t& lvl, std::uint32_t count, std::size_t& length, bool restore)
{
    trial_pages_.insert(trial_pages_.end(), last_pages_.begin(), last_pages_.end());
    last_pages_.clear();
    // Chain pages this try writes are logged, to be given back unless its node is written.
    struct page_log_t {
        page_cache_t* cache;
        page_log_t(page_cache_t* c, server_trx_t* trx, std::vector<std::uint32_t>& log) : cache(c) {
            if (cache != nullptr)
                cache->log_new_pages(trx, &log);
        }
        ~page_log_t() {
            if (cache != nullptr)
                cache->log_new_pages(nullptr, nullptr);
        }
    } log(options_.cache, options_.trx, last_pages_);
    lvl.recount(count);
    const std::size_t capacity = buffer_.size();
    bool fits = capacity >= btree_format::header_bytes;
    if (fits) {
        btree_format::write_header(buffer_.data(), static_cast<std::int32_t>(count), lvl.number);
        bit_writer_t writer(buffer_.data() + btree_format::stream_offset, capacity - btree_format::stream_offset);
        try {
            // The sizing passes settle each column's stored form before it is written: the
            // estimate codes what was appended (a text column makes its block of the texts), the
            // final pass the rest (a shape column picks its grid and moves large values to pages).
            for (std::uint32_t c = 0; c <= layout_.count(); ++c)
                if (lvl.set[c] != nullptr && (c < layout_.count() || lvl.interior())) {
                    lvl.set[c]->size_bits();
                    lvl.set[c]->final_size_bits();
                }
            for (std::uint32_t c = 0; c < layout_.count(); ++c)
                if (lvl.set[c] != nullptr)
                    write_stored(*lvl.set[c], writer);
            if (lvl.interior())
                write_stored(*lvl.set[layout_.count()], writer);
            length = btree_format::stream_offset + writer.finish();
        } catch (const char* text) {
            if (std::strcmp(text, overflow_text) != 0) {
                const std::string why = text;
                lvl.recount(lvl.count());
                throw_engine_error(why.c_str());
            }
            fits = false;
        }
    }
    // The statistics go back to every pending entry (writing may leave them in a final state),
    // unless the caller writes the node and lets them go anyway.
    if (restore)
        lvl.recount(lvl.count());
    return fits;
}

std::uint32_t node_builder::finish()
{
    if (finished_)
        throw_engine_error("node builder already finished");
    finished_ = true;
    if (broken_)
        throw_engine_error(broken_text);
    if (rows() == 0) {
        std::uint8_t empty[btree_format::header_bytes];
        btree_format::write_header(empty, 0, 0);
        return sink_.write_node(empty, sizeof empty);
    }
    for (std::size_t number = 0;; ++number) {
        level_t& lvl = level(number);
        const bool above_empty = number + 1 >= levels_.size() ||
                                 (levels_[number + 1]->count() == 0 && levels_[number + 1]->written == 0);
        // A column may refuse a row as the node is encoded: the row is taken out and the node
        // tried again without it.
        for (bool tried = false; !tried && lvl.written == 0 && above_empty;) {
            std::size_t length = 0;
            try {
                if (encode(lvl, lvl.count(), length)) {
                    const std::uint32_t root = sink_.write_node(buffer_.data(), length);
                    node_written();
                    return root;
                }
                tried = true;
            } catch (const char* text) {
                if (!take_out_refused(number, text))
                    throw;
            }
        }
        while (lvl.count() != 0) {
            try {
                emit(number);
            } catch (const char* text) {
                if (!take_out_refused(number, text))
                    throw;
            }
        }
    }
}

}  // namespace kvd
