// shape_box_t and blob_box_t: the values of shape and blob variables of the relational language.
// A box holds a 32-bit word the language keeps beside the value, and the value itself on the heap
// (owned), or nothing.
#pragma once

#include <cstdint>
#include <memory>

#include "core/blob.h"
#include "core/shape.h"

namespace kvd {

template <typename Value>
struct value_box_t {
    std::uint32_t word = 0;
    std::unique_ptr<Value> value;  // null: the variable holds no value

    value_box_t() = default;
    value_box_t(std::uint32_t w, std::unique_ptr<Value> v) : word(w), value(std::move(v)) {}
    // The word, and a heap copy of the value (or nothing).
    value_box_t(const value_box_t& other)
        : word(other.word), value(other.value ? std::make_unique<Value>(*other.value) : nullptr)
    {
    }
    value_box_t(value_box_t&&) noexcept = default;
    // The word; the value is assigned into the one this box holds (made when it has none), or
    // deleted when the source has none. A box assigned to itself keeps what it holds.
    value_box_t& operator=(const value_box_t& other)
    {
        word = other.word;
        if (!other.value)
            value.reset();
        else if (value)
            *value = *other.value;
        else
            value = std::make_unique<Value>(*other.value);
        return *this;
    }
    value_box_t& operator=(value_box_t&&) noexcept = default;
};

using shape_box_t = value_box_t<ravel::shp_t>;
using blob_box_t = value_box_t<ravel::blob_t>;

}  // namespace kvd
