// Parameter lists: the name=value;name=value; texts of tables, indexes, views and columns.
//
// Names and values in the text are URL-encoded UTF-8 (url_coding.h), so any character,
// "=" and ";" included, can appear in them. The last ";" may be missing on input.
#pragma once

#include <cstdint>

#include "db/runtime/arena.h"
#include "db/runtime/byte_stream.h"

namespace kvd {

class param_list_t {
public:
    param_list_t() = default;
    // Parses text when it is not null.
    explicit param_list_t(const char16_t* text);
    param_list_t(const param_list_t&) = delete;
    param_list_t& operator=(const param_list_t&) = delete;

    // Replaces the whole content by the pairs of the text. A part without "=" ends the parse;
    // the pairs before it stay.
    void parse(const char16_t* text);
    // The value of the newest pair whose name equals `name` exactly (case-sensitive); null when
    // there is none.
    const char16_t* value_of(const char16_t* name) const;
    // Gives every pair named `name` the new value; when none has the name, adds a pair in front.
    void set(const char16_t* name, const char16_t* value);

    // Count, then every pair (name, value) in list order, as engine integers and strings.
    void write(sess_t& stream) const;
    // Replaces the content by a list written with write. The pairs come back in front of each
    // other, so the list read back holds them in reverse order. Raises the engine error on a
    // damaged or short stream.
    void read(sess_t& stream);

    // The list as text, pairs in list order, each "name=value;" URL-encoded; a new wide text on
    // the engine heap (free it with kvd_free), or null for an empty list. Only ASCII characters.
    char16_t* to_text() const;

    std::uint32_t count() const { return count_; }

private:
    struct pair_t {
        const char16_t* name;   // tagged wide strings in arena_
        const char16_t* value;
    };

    void clear();
    void add_front(const char16_t* name, const char16_t* value);
    static const pair_t* pair_of(const list_cell_t* cell) { return reinterpret_cast<const pair_t*>(cell->item); }

    std::uint32_t count_ = 0;
    arena_t arena_;                   // holds every pair and every text
    list_cell_t* pairs_ = nullptr;    // newest first
};

}  // namespace kvd
