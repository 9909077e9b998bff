// kvd::http_request_t: the request of one server page while its statement runs. The page's
// output is collected in memory (there is no client stream to send it to) as one buffer of
// UTF-16 units, so every writer contributes characters and the reader gets back one consistent
// text. The request also answers the page's parameters by name.
//
// Everything the request holds lives in the arena it was made in (the running statement's),
// so a page left open when its statement ends is freed with that arena: the request has no
// destructor work, and "destroying" it is forgetting the pointer. Growing the output copies it
// into a larger arena piece (at least double), so the pieces left behind add up to less than
// the final buffer.
//
// Not locked: a page belongs to the statement (and the statements nested in it) on one thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace kvd {

class arena_t;

class http_request_t {
public:
    // Most UTF-16 units a page collects; writing more raises "Page output too large".
    static constexpr std::uint32_t max_output_units = std::uint32_t{1} << 26;

    // A new request in the arena, with no output and no parameters. Raises "out of memory".
    static http_request_t* create(arena_t& arena);

    http_request_t(const http_request_t&) = delete;
    http_request_t& operator=(const http_request_t&) = delete;

    // Appends units to the collected output. Raises "Page output too large" (and keeps the
    // output as it was) past max_output_units.
    void write(std::u16string_view units);
    void write(char16_t unit) { write(std::u16string_view(&unit, 1)); }

    // The collected output, zero-terminated; never null.
    const char16_t* collected() const { return buffer_ != nullptr ? buffer_ : u""; }
    std::uint32_t collected_count() const { return count_; }

    // Sets a parameter (names compare exactly); copies of both texts go into the arena. A null
    // value counts as the empty text.
    void set_parameter(const char16_t* name, const char16_t* value);
    // The value of the parameter called `name`, or null when the page has none.
    const char16_t* parameter(const char16_t* name) const;

private:
    struct parameter_t {
        const char16_t* name;
        const char16_t* value;
        parameter_t* next;
    };

    explicit http_request_t(arena_t& arena) : arena_(arena) {}

    arena_t& arena_;
    char16_t* buffer_ = nullptr;        // capacity_ + 1 units in the arena, zero-terminated
    std::uint32_t count_ = 0;
    std::uint32_t capacity_ = 0;
    parameter_t* parameters_ = nullptr; // newest first, in the arena
};

}  // namespace kvd
