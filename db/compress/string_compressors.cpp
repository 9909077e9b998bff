#include "db/compress/string_compressors.h"

#include "db/compress/bwt_compressor.h"

#include "db/compress/int_compressors.h"
#include "db/engine/row_layout.h"
#include "db/engine/slots.h"
#include "db/runtime/arena.h"
#include "db/runtime/bit_width.h"
#include "db/runtime/engine_heap.h"
#include "db/runtime/error.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <new>
#include <string>
#include <string_view>
#include <vector>

namespace kvd {
namespace {

constexpr std::array<bool, 256> make_delimiters() {
    std::array<bool, 256> table{};
    for (const unsigned char c : {'\0', ' ', '_', '.', ',', ';', '/', '\\', '-', '|'}) table[c] = true;
    return table;
}
constexpr std::array<bool, 256> delimiter = make_delimiters();

// A row's text without its zero byte (up to the first zero the slot holds).
std::string_view view_of(const str_value_t& slot) {
    return slot.data != nullptr ? std::string_view(slot.data, strnlen(slot.data, slot.length)) : std::string_view();
}

// Byte strings counted by value: open addressing over a power-of-two slot array, each key's
// bytes kept once in a pool. Entries stay in the order they were first seen.
class string_counts_t {
public:
    struct entry_t {
        std::uint64_t hash;
        std::size_t offset;   // of the key's bytes in the pool
        std::size_t length;
        std::int32_t count;   // times counted
        std::uint32_t ref;    // the reference an encoding gave it, no_ref before
    };
    static constexpr std::uint32_t no_ref = UINT32_MAX;

    entry_t& operator[](std::uint32_t index) { return entries_[index]; }
    // The index of the entry of `key` (in order of first appearance), added with count 0 the
    // first time.
    std::uint32_t index_of(std::string_view key) {
        if (2 * (entries_.size() + 1) > slots_.size()) grow();
        const std::uint64_t h = hash(key);
        const std::size_t mask = slots_.size() - 1;
        for (std::size_t i = static_cast<std::size_t>(h) & mask;; i = (i + 1) & mask) {
            const std::uint32_t slot = slots_[i];
            if (slot == 0) {
                entries_.push_back({h, pool_.size(), key.size(), 0, no_ref});
                pool_.append(key);
                slots_[i] = static_cast<std::uint32_t>(entries_.size());
                return slot_index(slots_[i]);
            }
            const entry_t& e = entries_[slot - 1];
            if (e.hash == h && e.length == key.size() &&
                (key.empty() || std::memcmp(pool_.data() + e.offset, key.data(), key.size()) == 0))
                return slot_index(slot);
        }
    }
    void clear() {
        std::fill(slots_.begin(), slots_.end(), 0);
        entries_.clear();
        pool_.clear();
    }

private:
    static std::uint32_t slot_index(std::uint32_t slot) { return slot - 1; }
    static std::uint64_t hash(std::string_view key) {
        const char* p = key.data();
        const std::size_t size = key.size();
        std::uint64_t h = 0x9E3779B97F4A7C15u ^ size;
        std::size_t i = 0;
        for (; i + 8 <= size; i += 8) {
            std::uint64_t w;
            std::memcpy(&w, p + i, 8);
            h = (h ^ w) * 0xFF51AFD7ED558CCDu;
            h ^= h >> 32;
        }
        // The last 0 to 7 bytes by fixed-size loads (overlapping when fewer than 8 are left).
        const std::size_t rest = size - i;
        std::uint64_t w = 0;
        if (rest >= 4) {
            std::uint32_t a, b;
            std::memcpy(&a, p + i, 4);
            std::memcpy(&b, p + size - 4, 4);
            w = a | std::uint64_t{b} << 32;
        } else if (rest != 0) {
            w = static_cast<unsigned char>(p[i]) | static_cast<std::uint64_t>(static_cast<unsigned char>(p[i + rest / 2])) << 8 |
                static_cast<std::uint64_t>(static_cast<unsigned char>(p[size - 1])) << 16;
        }
        h = (h ^ w) * 0xC4CEB9FE1A85EC53u;
        h ^= h >> 33;
        h *= 0xFF51AFD7ED558CCDu;
        return h ^ (h >> 33);
    }
    void grow() {
        slots_.assign(std::max<std::size_t>(64, 2 * slots_.size()), 0);
        const std::size_t mask = slots_.size() - 1;
        for (std::size_t k = 0; k < entries_.size(); ++k) {
            std::size_t i = static_cast<std::size_t>(entries_[k].hash) & mask;
            while (slots_[i] != 0) i = (i + 1) & mask;
            slots_[i] = static_cast<std::uint32_t>(k + 1);
        }
    }

    std::vector<std::uint32_t> slots_;  // 0 empty, else 1 + the entry's index
    std::vector<entry_t> entries_;
    std::string pool_;
};

// Calls fn(word, delimiter) for each word of a text (without its zero byte, which ends the last
// word).
template <typename Fn>
void for_each_word(std::string_view text, Fn fn) {
    std::size_t start = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (!delimiter[c]) continue;
        fn(text.substr(start, i - start), c);
        start = i + 1;
    }
    fn(text.substr(start), static_cast<unsigned char>(0));
}

}  // namespace

enum text_mode_t : std::uint32_t { marker_mode = 0, flat_mode = 1, escape_mode = 2 };

// What the dictionary coder counts over a node's texts, and the column size it gives. Rows are
// added one at a time; the size is worked out from the counts without touching the texts.
struct text_plan_t {
    std::array<std::int32_t, 256> byte_counts{};
    string_counts_t texts;  // keyed without the zero byte
    string_counts_t words_seen;
    std::string prev;  // the last non-null row's text, when has_prev
    bool has_prev = false;
    // While `record`: per non-null row its text's entry (repeat_row for a repeat of the row
    // before), and per word of each text's first appearance its entry (short_word for a word
    // of fewer than two bytes), so that an encoding need not look them up again.
    static constexpr std::uint32_t repeat_row = UINT32_MAX, short_word = UINT32_MAX;
    bool record = false;
    std::vector<std::uint32_t> row_texts, first_words;
    // Bytes the decoder rebuilds: every different text once, with its zero byte.
    std::uint64_t text_bytes = 0;
    std::int32_t distinct = 0, repeated_strings = 0, repeated_words = 0;
    std::int32_t words = 0, literal_bytes = 0, word_refs = 0, string_refs = 0, rows = 0;
    std::int32_t byte_width = 0, ref_width = 0, all_width = 0;
    text_mode_t mode = flat_mode;
    std::int64_t body_bits = 0;  // everything after the bitmap

    // Back to no rows, keeping the room the tables took.
    void clear() {
        byte_counts.fill(0);
        texts.clear();
        words_seen.clear();
        prev.clear();
        has_prev = false;
        row_texts.clear();
        first_words.clear();
        text_bytes = 0;
        distinct = repeated_strings = repeated_words = 0;
        words = literal_bytes = word_refs = string_refs = rows = 0;
        byte_width = ref_width = all_width = 0;
        mode = flat_mode;
        body_bits = 0;
    }
    void literal(unsigned char b) {
        if (byte_counts[b]++ == 0) distinct += 1;
        literal_bytes += 1;
    }
    // A non-null row's text (without its zero byte).
    void add_row(std::string_view text) {
        rows += 1;
        if (has_prev && text == prev) {
            if (record) row_texts.push_back(repeat_row);
            return;
        }
        add_text(text);
        prev.assign(text);
        has_prev = true;
    }
    void add_text(std::string_view text) {
        const std::uint32_t index = texts.index_of(text);
        if (record) row_texts.push_back(index);
        const std::int32_t count = ++texts[index].count;
        if (count >= 2) {
            string_refs += count == 2 ? 2 : 1;
            if (count == 2) repeated_strings += 1;
            return;
        }
        text_bytes += text.size() + 1;
        for_each_word(text, [&](std::string_view word, unsigned char delim) {
            words += 1;
            if (word.size() >= 2) {
                const std::uint32_t w = words_seen.index_of(word);
                if (record) first_words.push_back(w);
                const std::int32_t n = ++words_seen[w].count;
                if (n >= 2) {
                    word_refs += n == 2 ? 2 : 1;
                    if (n == 2) repeated_words += 1;
                } else {
                    for (const char c : word) literal(static_cast<unsigned char>(c));
                }
            } else {
                if (record) first_words.push_back(short_word);
                for (const char c : word) literal(static_cast<unsigned char>(c));
            }
            literal(delim);
        });
    }
    // Chooses the mode and works out the widths and body_bits from the counts so far.
    void finish() {
        byte_width = bit_width32(static_cast<std::uint32_t>(distinct));
        const auto refs = static_cast<std::uint32_t>(repeated_strings + repeated_words);
        ref_width = bit_width32(refs);
        all_width = bit_width32(static_cast<std::uint32_t>(distinct) + refs);
        const std::int64_t r = std::int64_t{word_refs} + string_refs;
        const std::int64_t l = literal_bytes;
        const std::int64_t flat = all_width * (r + l);
        const std::int64_t marker = string_refs + byte_width * l + words + ref_width * r;
        const std::int64_t escape = ref_width * r + byte_width * (r + l);
        const bool escape_allowed = distinct + 1 < (std::int32_t{1} << byte_width);
        mode = flat_mode;
        std::int64_t best = flat;
        if (marker < best) {
            mode = marker_mode;
            best = marker;
        }
        if (escape_allowed && escape < best) {
            mode = escape_mode;
            best = escape;
        }
        body_bits = best + 8 * std::int64_t{distinct} + varint_bits(static_cast<std::uint32_t>(repeated_words)) +
                    varint_bits(static_cast<std::uint32_t>(repeated_strings)) + 10 + rows;
    }
};

// --- common ---

void baseStringCompressor::set_column(std::uint32_t column) {
    column_ = column;
    presence_->column = column;
}

void baseStringCompressor::set_section(node_view_t* section) {
    // Statistics of another node's rows say nothing about this one's.
    if (section != section_ && presence_->count() != 0) mark_inexact();
    section_ = section;
    presence_->set_section(section);
}

void baseStringCompressor::reset_statistics() {
    presence_->reset();
    size_bits_ = empty_column_bits;
    exact_ = 1;
}

std::int32_t baseStringCompressor::count_row(std::uint32_t row) {
    return exact_ && is_next_row(row) ? count_next(row) : changed();
}

std::int32_t baseStringCompressor::count_next(std::uint32_t row) {
    const str_value_t* s = slot_of(row);
    presence_->add_bit(s != nullptr);
    count_text(s);
    return settle_size();
}

std::int32_t baseStringCompressor::fullReCalc() {
    reset_statistics();
    for (std::uint32_t r = section_->first_data_row(); r < section_->row_count; ++r) {
        const str_value_t* s = slot_of(r);
        presence_->add_bit(s != nullptr);
        count_text(s);
    }
    settle_size();
    exact_ = 1;
    return size_bits_;
}

std::int32_t baseStringCompressor::settle_size() {
    const std::int64_t bits = column_size();
    if (bits > INT32_MAX || texts_too_long()) {
        mark_inexact();
        throw_engine_error("string column: texts too long");
    }
    size_bits_ = static_cast<std::int32_t>(bits);
    return size_bits_;
}

str_value_t* baseStringCompressor::slot_of(std::uint32_t row) const {
    return static_cast<str_value_t*>(column_slot(*section_, row, column_));
}

void baseStringCompressor::store_text(str_value_t& slot, const std::uint8_t* bytes, std::uint32_t length) const {
    if (slot.owned) slot.free_data();  // data it does not own is only pointed to
    arena_t* arena = section_->arena;
    auto* copy = static_cast<char*>(arena != nullptr ? arena->alloc_uninitialized(length + 1) : kvd_alloc(length + 1));
    if (copy == nullptr) throw_engine_error("out of memory");
    if (length != 0) std::memcpy(copy, bytes, length);
    copy[length] = 0;
    slot.data = copy;
    slot.length = length;
    slot.owned = arena == nullptr ? 1 : 0;
}

void baseStringCompressor::share_text(str_value_t& slot, const char* text, std::uint32_t length) {
    if (slot.owned) slot.free_data();  // data it does not own is only pointed to
    slot.data = const_cast<char*>(text);
    slot.length = length;
    slot.owned = 0;
}

const char* baseStringCompressor::texts_in_arena(arena_t& arena, const void* texts, std::size_t size) {
    auto* copy = static_cast<char*>(arena.alloc_uninitialized(size));
    if (copy == nullptr) throw_engine_error("out of memory");
    std::memcpy(copy, texts, size);
    return copy;
}

// --- stdStringCompressor ---

stdStringCompressor::stdStringCompressor() { settle_size(); }

void stdStringCompressor::reset_statistics() {
    baseStringCompressor::reset_statistics();
    text_bytes_ = 0;
    settle_size();
}

void stdStringCompressor::count_text(const str_value_t* slot) {
    if (slot != nullptr)
        text_bytes_ += static_cast<std::int64_t>(slot->data != nullptr ? strnlen(slot->data, slot->length) : 0) + 1;
}

std::int64_t stdStringCompressor::column_size() const {
    return written_presence_bits(*presence_.get()) + 8 * text_bytes_ + index_bits();
}

void stdStringCompressor::encode(bit_writer_t& writer) {
    fullReCalc();
    if (!presence_.write_with_index(writer)) return;
    for (std::uint32_t r = section_->first_data_row(); r < section_->row_count; ++r)
        if (const str_value_t* s = slot_of(r)) {
            const std::string_view t = view_of(*s);
            writer.put_bytes(t.data(), t.size());
            writer.put_bits(0, 8);
        }
}

void stdStringCompressor::decode(bit_reader_t& reader) {
    reset_statistics();
    mark_inexact();
    if (!presence_.read_plain_with_index(reader)) return;
    std::vector<std::uint8_t> text;
    for (std::uint32_t r = section_->first_data_row(); r < section_->row_count; ++r) {
        str_value_t* s = slot_of(r);
        if (s == nullptr) continue;
        text.clear();
        for (;;) {
            if (reader.bits_left() < 8) throw_engine_error("string column: text without its end");
            const auto b = static_cast<std::uint8_t>(reader.get_bits(8));
            if (b == 0) break;
            text.push_back(b);
        }
        store_text(*s, text.data(), static_cast<std::uint32_t>(text.size()));
    }
}

// --- huffStringCompressor ---

huffStringCompressor::huffStringCompressor() { settle_size(); }
huffStringCompressor::~huffStringCompressor() = default;

void huffStringCompressor::reset_statistics() {
    baseStringCompressor::reset_statistics();
    if (plan_) plan_->clear();
    settle_size();
}

void huffStringCompressor::count_text(const str_value_t* slot) {
    if (slot == nullptr) return;
    if (!plan_) plan_ = std::make_unique<text_plan_t>();
    plan_->add_row(view_of(*slot));
    plan_->finish();
}

std::int64_t huffStringCompressor::column_size() const {
    const std::int64_t presence_bits = written_presence_bits(*presence_.get());
    // Nothing follows the bitmap of a node without texts (every row null, or no rows at all).
    const std::int64_t body = plan_ && plan_->rows != 0 ? plan_->body_bits : 0;
    return presence_bits + body + index_bits();
}

bool huffStringCompressor::texts_too_long() const { return plan_ && plan_->text_bytes > text_limit_; }

void huffStringCompressor::encode(bit_writer_t& writer) {
    // The counting pass makes every entry afresh (references are given as texts and words come)
    // and records which entry each text and word is.
    if (!plan_) plan_ = std::make_unique<text_plan_t>();
    plan_->record = true;
    // A word reference of a few bits stands for a word of any length, so a node's bits do not
    // bound the texts it spells; what the decoder would refuse is not written (the count raises).
    try {
        fullReCalc();
    } catch (...) {
        plan_->record = false;
        throw;
    }
    plan_->record = false;
    if (!presence_.write_with_index(writer) || plan_->rows == 0) return;
    text_plan_t& plan = *plan_;
    std::vector<std::string_view> texts;  // per non-null row
    texts.reserve(static_cast<std::size_t>(plan.rows));
    for (std::uint32_t r = section_->first_data_row(); r < section_->row_count; ++r)
        if (const str_value_t* s = slot_of(r)) texts.push_back(view_of(*s));
    const auto d = static_cast<std::uint32_t>(plan.distinct);
    writer.put_bits(d & 0xFF, 8);
    writer.put_varint(static_cast<std::uint32_t>(plan.repeated_strings));
    writer.put_varint(static_cast<std::uint32_t>(plan.repeated_words));
    writer.put_bits(plan.mode, 2);
    std::array<std::uint32_t, 256> position{};
    std::uint32_t k = 0;
    for (std::uint32_t b = 0; b < 256; ++b)
        if (plan.byte_counts[b] != 0) {
            writer.put_bits(b, 8);
            position[b] = k++;
        }
    const std::int32_t literal_width = plan.mode == flat_mode ? plan.all_width : plan.byte_width;
    auto put_literal = [&](unsigned char b) { writer.put_bits(position[b], literal_width); };
    auto put_ref = [&](std::uint32_t n) {
        switch (plan.mode) {
        case marker_mode:
            writer.put_one();
            writer.put_bits(n, plan.ref_width);
            break;
        case flat_mode:
            writer.put_bits(d + n, plan.all_width);
            break;
        case escape_mode:
            writer.put_bits(d, plan.byte_width);
            writer.put_bits(n, plan.ref_width);
            break;
        }
    };
    std::uint32_t next_text = 0;
    std::uint32_t next_word = static_cast<std::uint32_t>(plan.repeated_strings);
    std::size_t next_first_word = 0;
    for (std::size_t i = 0; i < texts.size(); ++i) {
        const std::uint32_t text_index = plan.row_texts[i];
        if (text_index == text_plan_t::repeat_row) {
            writer.put_one();
            continue;
        }
        writer.put_zero();
        string_counts_t::entry_t& text = plan.texts[text_index];
        if (text.count >= 2) {
            if (text.ref != string_counts_t::no_ref) {
                put_ref(text.ref);
                continue;
            }
            text.ref = next_text++;
            put_ref(text.ref);
        }
        for_each_word(texts[i], [&](std::string_view word, unsigned char delim) {
            const std::uint32_t word_index = plan.first_words[next_first_word++];
            string_counts_t::entry_t* seen = word_index != text_plan_t::short_word ? &plan.words_seen[word_index] : nullptr;
            if (seen != nullptr && seen->count >= 2) {
                const bool fresh = seen->ref == string_counts_t::no_ref;
                if (fresh) seen->ref = next_word++;
                put_ref(seen->ref);
                if (fresh)
                    for (const char c : word) put_literal(static_cast<unsigned char>(c));
            } else {
                if (plan.mode == marker_mode) writer.put_zero();
                for (const char c : word) put_literal(static_cast<unsigned char>(c));
            }
            put_literal(delim);
        });
    }
}

namespace {

// The dictionary decoder's stream bits, kept in locals of its own so that the loops hold them in
// registers while they store text bytes (which may alias anything a pointer reaches): a word
// loaded from the buffer (zero past its end) and how many of its bits lie within the buffer. The
// reader moves once, when the column is done.
class text_bits_t {
public:
    explicit text_bits_t(const bit_reader_t& reader)
        : reader_(&reader), start_(reader.bit_position()), limit_(reader.bit_limit()) {}

    // The next n bits (n from 1 to 32, mask 2^n - 1); "bit stream overrun" past the end.
    std::uint32_t get(std::int32_t n, std::uint64_t mask) {
        if (valid_ < n) load(n);
        const auto v = static_cast<std::uint32_t>(word_ & mask);
        word_ >>= n;
        valid_ -= n;
        return v;
    }
    std::uint32_t get(std::int32_t n) { return get(n, (std::uint64_t{1} << n) - 1); }
    // The stream bit the next get reads.
    std::uint64_t position() const { return start_ + static_cast<std::uint64_t>(loaded_ - valid_); }

private:
    void load(std::int32_t n) {
        start_ = position();
        word_ = reader_->load(start_);
        const std::uint64_t loaded = 64 - start_ % 8;
        const std::uint64_t left = limit_ - start_;
        valid_ = static_cast<std::int32_t>(loaded < left ? loaded : left);
        loaded_ = valid_;
        if (valid_ < n) throw_bit_stream_overrun();
    }

    const bit_reader_t* reader_;
    std::uint64_t start_;  // the stream bit at the start of the last load
    std::uint64_t limit_;
    std::uint64_t word_ = 0;
    std::int32_t valid_ = 0;   // bits of word_ left, all within the buffer
    std::int32_t loaded_ = 0;  // bits the last load gave
};

// The decoded texts of a column, back to back: bytes left as they are until written. Memory that
// cannot be had raises the engine's "out of memory", as a slot's copy would.
struct text_storage_t {
    explicit text_storage_t(std::size_t n) : bytes(new (std::nothrow) char[n]), size(n) {
        if (bytes == nullptr) throw_engine_error("out of memory");
    }
    char* data() const { return bytes.get(); }

    std::unique_ptr<char[]> bytes;
    std::size_t size;
};

// Makes room in `storage` for `more` bytes and a zero byte after the first `length` bytes of the
// text being built from `start`; the text's (possibly moved) start. Raises past `limit`, the most
// text of a column a decoder rebuilds: a word reference of a few bits can stand for a long word,
// so the bits of a damaged node do not bound what it spells. No text has a bound of its own
// below this one: the writer stores a text of any length in a few bits per repeated word.
char* grow_text(text_storage_t& storage, std::size_t start, std::size_t length, std::size_t more, std::size_t limit) {
    const std::size_t needed = start + length + more + 1;
    if (needed > limit) throw_engine_error("string column: texts too long");
    text_storage_t bigger(std::min(std::max(storage.size * 2, needed), limit));
    std::memcpy(bigger.data(), storage.data(), start + length);
    storage = std::move(bigger);
    return storage.data() + start;
}

}  // namespace

void huffStringCompressor::decode(bit_reader_t& reader) {
    reset_statistics();
    mark_inexact();
    if (!presence_.read_plain_with_index(reader)) return;
    std::uint32_t texts = 0;
    for (std::uint32_t r = section_->first_data_row(); r < section_->row_count; ++r)
        if (slot_of(r) != nullptr) ++texts;
    if (texts == 0) return;
    std::uint32_t d = reader.get_bits(8);
    if (d == 0) d = 256;
    const std::uint32_t rs = reader.get_varint();
    const std::uint32_t rw = reader.get_varint();
    // Every reference costs at least one bit of what follows; a text reference names the text
    // of a row.
    if (std::uint64_t{rs} + rw > reader.bits_left() || rs > texts)
        throw_engine_error("string column: bad reference count");
    const std::uint32_t mode = reader.get_bits(2);
    if (mode > escape_mode) throw_engine_error("string column: bad mode");
    reader.require(std::uint64_t{d} * 8);
    // The table is sized by the counts before any text is read, so they are held to what the
    // rest of the node can spell. Each reference is defined once, by its token (in every mode at
    // least as wide as the reference width), a word's (of two or more bytes) followed by its
    // bytes and delimiter, which no other definition shares. A literal takes at least one bit.
    const auto reference_bits = static_cast<std::uint64_t>(bit_width32(rs + rw));
    if (std::uint64_t{rs} * reference_bits + std::uint64_t{rw} * (reference_bits + 3) >
        reader.bits_left() - std::uint64_t{d} * 8)
        throw_engine_error("string column: bad reference count");
    // Per alphabet position its byte, with the delimiter flag for the delimiters, so that a
    // literal takes one test to tell a word's byte from its end. On the stack, and the invariants
    // below kept in locals: the loops then read them without going through memory they cannot
    // tell apart from the text they write.
    constexpr std::uint32_t delimiter_flag = 0x100;
    std::array<std::uint16_t, 256> alphabet{};
    for (std::uint32_t i = 0; i < d; ++i) {
        const std::uint32_t b = reader.get_bits(8);
        alphabet[i] = static_cast<std::uint16_t>(b | (delimiter[b] ? delimiter_flag : 0));
    }
    const std::int32_t byte_width = bit_width32(d);
    const std::int32_t ref_width = bit_width32(rs + rw);
    const std::int32_t all_width = bit_width32(d + rs + rw);
    const std::int32_t literal_width = mode == flat_mode ? all_width : byte_width;
    const std::int32_t token_width = mode == marker_mode ? 1 : literal_width;
    const std::uint64_t literal_mask = (std::uint64_t{1} << literal_width) - 1;
    const std::uint64_t token_mask = (std::uint64_t{1} << token_width) - 1;
    // The table: a text's bytes are where it was decoded (in `storage` below), the words' back
    // to back in one pool.
    struct defined_t {
        std::size_t offset = 0;  // in storage for a text, in pool for a word
        std::size_t length = 0;
        bool known = false;
    };
    std::vector<defined_t> table(std::size_t{rs} + rw);
    std::string pool;
    text_bits_t bits(reader);

    // A literal's byte and delimiter flag.
    auto literal = [d, &alphabet](std::uint32_t code) -> std::uint32_t {
        if (code >= d) throw_engine_error("string column: literal beyond the alphabet");
        return alphabet[code];
    };
    // The next token: a reference (true, its number) or, outside marker mode, a literal's code.
    auto read_token = [&](std::uint32_t& value) -> bool {
        const std::uint32_t code = bits.get(token_width, token_mask);
        if (mode == marker_mode) {
            if (code == 0) return false;
            value = bits.get(ref_width);
            return true;
        }
        if (code < d) {
            value = code;
            return false;
        }
        if (mode == flat_mode) {
            value = code - d;
        } else {
            if (code != d) throw_engine_error("string column: literal beyond the alphabet");
            value = bits.get(ref_width);
        }
        return true;
    };
    auto check_ref = [&](std::uint32_t n) {
        if (n >= table.size()) throw_engine_error("string column: reference beyond the table");
    };

    // Texts are built one after the other in `storage`, each with its zero byte, and the slots
    // get their copies at the end, all in one piece of the node's arena. A row repeating the row
    // before or naming a text decoded before shares that text's bytes: a bit or a reference per
    // row then cannot ask for a copy of a long text per row. The current text starts
    // at `start` (`text`), has `length` bytes and `room` for more: plain locals, so that the byte
    // stores cannot make the loops reload them.
    struct placed_t {
        str_value_t* slot;
        std::size_t offset;  // in storage
        std::uint32_t length;
    };
    std::vector<placed_t> placed;
    placed.reserve(section_->row_count);
    // Room at first for texts about four times the bytes left: words and texts referenced make
    // the texts longer than their codes.
    const std::size_t limit = text_limit_;
    text_storage_t storage(std::min<std::uint64_t>(std::clamp<std::uint64_t>(reader.bits_left() / 2, 1024, std::uint64_t{1} << 20), limit));
    std::size_t start = 0;
    char* text = storage.data();
    std::size_t room = storage.size;
    // Fresh rows whose every data row holds the column: the slots lie at a fixed stride.
    const node_view_t& view = *section_;
    std::uint8_t* const fresh = fresh_slots(presence_->absent() == 0);
    const std::size_t stride = view.fresh_stride;
    const std::uint32_t rows = view.row_count;
    for (std::uint32_t r = view.first_data_row(); r < rows; ++r) {
        str_value_t* s = fresh != nullptr ? reinterpret_cast<str_value_t*>(fresh + r * stride) : slot_of(r);
        if (s == nullptr) continue;
        if (bits.get(1) != 0) {
            if (placed.empty()) throw_engine_error("string column: repeat without a previous text");
            placed.push_back({s, placed.back().offset, placed.back().length});
            continue;
        }
        std::size_t length = 0;
        std::uint32_t value = 0;
        bool is_ref = read_token(value);
        std::int64_t new_text = -1;
        if (is_ref) {
            check_ref(value);
            if (value < rs) {
                if (table[value].known) {
                    placed.push_back({s, table[value].offset, static_cast<std::uint32_t>(table[value].length)});
                    continue;
                }
                new_text = value;
                is_ref = read_token(value);
            }
        }
        // Literals from the one given, up to and including a delimiter, onto the text; the
        // delimiter.
        auto literal_word = [&](std::uint32_t entry) -> unsigned char {
            while (!(entry & delimiter_flag)) {
                if (length == room) {
                    text = grow_text(storage, start, length, 1, limit);
                    room = storage.size - start;
                }
                text[length++] = static_cast<char>(entry);
                entry = literal(bits.get(literal_width, literal_mask));
            }
            return static_cast<unsigned char>(entry);
        };
        for (;;) {
            unsigned char delim = 0;
            if (is_ref) {
                check_ref(value);
                if (value < rs) throw_engine_error("string column: text reference inside a text");
                defined_t& word = table[value];
                if (word.known) {
                    if (word.length > room - length) {
                        text = grow_text(storage, start, length, word.length, limit);
                        room = storage.size - start;
                    }
                    std::memcpy(text + length, pool.data() + word.offset, word.length);
                    length += word.length;
                    const std::uint32_t entry = literal(bits.get(literal_width, literal_mask));
                    if (!(entry & delimiter_flag)) throw_engine_error("string column: word without its delimiter");
                    delim = static_cast<unsigned char>(entry);
                } else {
                    const std::size_t first = length;
                    delim = literal_word(literal(bits.get(literal_width, literal_mask)));
                    word = {pool.size(), length - first, true};
                    pool.append(text + first, length - first);
                }
            } else {
                delim = literal_word(literal(mode == marker_mode ? bits.get(literal_width, literal_mask) : value));
            }
            if (delim == 0) break;
            if (length == room) {
                text = grow_text(storage, start, length, 1, limit);
                room = storage.size - start;
            }
            text[length++] = static_cast<char>(delim);
            is_ref = read_token(value);
        }
        if (new_text >= 0) table[static_cast<std::size_t>(new_text)] = {start, length, true};
        if (length == room) {
            text = grow_text(storage, start, length, 0, limit);
            room = storage.size - start;
        }
        text[length] = 0;
        placed.push_back({s, start, static_cast<std::uint32_t>(length)});
        start += length + 1;
        text += length + 1;
        room -= length + 1;
    }
    reader.skip_to(bits.position());

    arena_t* arena = section_->arena;
    if (arena == nullptr) {
        for (const placed_t& p : placed)
            store_text(*p.slot, reinterpret_cast<const std::uint8_t*>(storage.data() + p.offset), p.length);
        return;
    }
    const char* copy = texts_in_arena(*arena, storage.data(), start);
    for (const placed_t& p : placed) share_text(*p.slot, copy + p.offset, p.length);
}

void register_string_compressors() {
    register_compressor<huffStringCompressor>(family_string, 1);
    register_compressor<stdStringCompressor>(family_string, 2);
    register_compressor<BWTCompressor>(family_string, 3);
}

}  // namespace kvd
