/*
 * Collects a page's output text and its named parameters, taking all memory from the arena given
 * to create. Output goes into one buffer that write moves to a larger piece when it is full;
 * parameters form a linked list that set_parameter and parameter search from the head. Both
 * allocation helpers turn a null result into an engine error, so their callers don't test for one.
 */
#include "db/engine/page_request.h"

#include "db/runtime/arena.h"
#include "db/runtime/error.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <type_traits>

namespace kvd {

// The arena frees the request's memory and nothing runs at its end.
static_assert(std::is_trivially_destructible_v<http_request_t>);

namespace {

void* arena_piece(arena_t& arena, std::size_t bytes)
{
    void* piece = arena.alloc(bytes);
    if (piece == nullptr)
        throw_engine_error("out of memory");
    return piece;
}

const char16_t* arena_text(arena_t& arena, const char16_t* text)
{
    const char16_t* copy = arena.dup_wide_string(text != nullptr ? text : u"");
    if (copy == nullptr)
        throw_engine_error("out of memory");
    return copy;
}

bool same_text(const char16_t* a, const char16_t* b)
{
    return std::u16string_view(a) == std::u16string_view(b);
}

}  // namespace

http_request_t* http_request_t::create(arena_t& arena)
{
    return new (arena_piece(arena, sizeof(http_request_t))) http_request_t(arena);
}

void http_request_t::write(std::u16string_view units)
{
    if (units.empty())
        return;
    // Subtracting keeps the test from overflowing, as count_ never exceeds the limit; it also
    // makes the narrowing below lossless.
    if (units.size() > max_output_units - count_)
        throw_engine_error("Page output too large");
    const auto needed = static_cast<std::uint32_t>(count_ + units.size());
    if (needed > capacity_) {
        // With 250 units held in a capacity of 256, writing 10 needs 260 and grows to 512.
        // Doubling stays within 32 bits because capacity_ is capped at the limit.
        const std::uint32_t grown = std::min(max_output_units, std::max({needed, 2 * capacity_, 256u}));
        // The arena zeroes the piece, so the terminator after the copied units is already there.
        auto* bigger = static_cast<char16_t*>(arena_piece(arena_, (std::size_t{grown} + 1) * sizeof(char16_t)));
        if (count_ != 0)
            std::memcpy(bigger, buffer_, std::size_t{count_} * sizeof(char16_t));
        buffer_ = bigger;
        capacity_ = grown;
    }
    std::memcpy(buffer_ + count_, units.data(), units.size() * sizeof(char16_t));
    count_ = needed;
    // In range even when count_ equals capacity_, thanks to the extra unit allocated.
    buffer_[count_] = 0;
}

void http_request_t::set_parameter(const char16_t* name, const char16_t* value)
{
    if (name == nullptr)
        return;
    for (parameter_t* p = parameters_; p != nullptr; p = p->next) {
        if (same_text(p->name, name)) {
            p->value = arena_text(arena_, value);
            return;
        }
    }
    auto* p = static_cast<parameter_t*>(arena_piece(arena_, sizeof(parameter_t)));
    p->name = arena_text(arena_, name);
    p->value = arena_text(arena_, value);
    p->next = parameters_;
    // Linked only after both texts are copied, so a failed allocation leaves the list as it was.
    parameters_ = p;
}

const char16_t* http_request_t::parameter(const char16_t* name) const
{
    if (name == nullptr)
        return nullptr;
    for (const parameter_t* p = parameters_; p != nullptr; p = p->next) {
        if (same_text(p->name, name))
            return p->value;
    }
    return nullptr;
}

}  // namespace kvd
