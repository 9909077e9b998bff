// kvd_variant_t: the engine's tagged value, and kvd::BaseVisitor, through which other code acts
// on a variant's value by its type.
//
// A variant holds one value of thirteen types inline. Everything it does to its value (copy,
// assign, compare, destroy, visit, change of type) goes through the per-type tables of
// db/engine/type_registry.h. Reading is exact: Get<T> gives the value only when the variant
// holds exactly type T and raises "kvd_variant_t::Get() Invalid variant type" otherwise; a
// short is not read as an int, an int not as a double.
//
// Type codes are part of the engine's interfaces (record-set fields, parameters, serialised
// property values); the numbers never change.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <new>
#include <type_traits>

#include "core/blob.h"
#include "core/datetime.h"
#include "core/shape.h"
#include "core/str.h"
#include "db/engine/blob_stream.h"
#include "db/engine/raster_value.h"

enum kvd_value_type : std::int32_t {
    kvd_empty = 0,
    kvd_short = 1,         // std::int16_t
    kvd_int = 2,           // std::int32_t
    kvd_int64 = 3,         // std::int64_t
    kvd_float = 4,         // float
    kvd_double = 5,        // double
    kvd_string = 6,        // ravel::str_t
    kvd_shape = 7,         // ravel::shp_t
    kvd_blob = 8,          // ravel::blob_t
    kvd_guid = 9,          // kvd::guid_t
    kvd_datetime = 10,     // ravel::datetime_t
    kvd_raster = 11,       // kvd::raster_t
    kvd_blob_stream = 12,  // kvd::blob_io_t
};

namespace kvd {

inline constexpr std::int32_t value_type_count = 13;

// A GUID value: 16 bytes in storage order. Ordered as unsigned bytes, the first difference
// deciding.
struct guid_t {
    std::uint8_t bytes[16] = {};

    friend bool operator==(const guid_t& a, const guid_t& b)
    {
        return std::memcmp(a.bytes, b.bytes, sizeof a.bytes) == 0;
    }
};

// The rectangle a visitor can be handed: a state word, then x minimum, x maximum, y minimum,
// y maximum. No variant type carries it; visitors still offer the operation.
struct visit_rect_t {
    std::int32_t state = 0;
    double xmin = 0;
    double xmax = 0;
    double ymin = 0;
    double ymax = 0;
};

// Acts on a variant's value by type (kvd_variant_t::Accept). Each operation gets the address of
// the value; the order of the operations is the order of the interface.
class BaseVisitor {
public:
    virtual ~BaseVisitor() = default;

    virtual void visit_blob_stream(const blob_io_t* value) = 0;
    virtual void visit_raster(const raster_t* value) = 0;
    virtual void visit_datetime(const ravel::datetime_t* value) = 0;
    virtual void visit_rect(const visit_rect_t* value) = 0;
    virtual void visit_guid(const guid_t* value) = 0;
    virtual void visit_int64(const std::int64_t* value) = 0;
    virtual void visit_blob(const ravel::blob_t* value) = 0;
    virtual void visit_shape(const ravel::shp_t* value) = 0;
    virtual void visit_string(const ravel::str_t* value) = 0;
    virtual void visit_double(const double* value) = 0;
    virtual void visit_float(const float* value) = 0;
    virtual void visit_int(const std::int32_t* value) = 0;
    virtual void visit_short(const std::int16_t* value) = 0;
    // The empty variant: value is the address of its (unused) storage.
    virtual void visit_empty(const void* value) = 0;
};

// The C++ type held for each type code, and the code of each held type.
template <kvd_value_type Code> struct value_of;
template <> struct value_of<kvd_short> { using type = std::int16_t; };
template <> struct value_of<kvd_int> { using type = std::int32_t; };
template <> struct value_of<kvd_int64> { using type = std::int64_t; };
template <> struct value_of<kvd_float> { using type = float; };
template <> struct value_of<kvd_double> { using type = double; };
template <> struct value_of<kvd_string> { using type = ravel::str_t; };
template <> struct value_of<kvd_shape> { using type = ravel::shp_t; };
template <> struct value_of<kvd_blob> { using type = ravel::blob_t; };
template <> struct value_of<kvd_guid> { using type = guid_t; };
template <> struct value_of<kvd_datetime> { using type = ravel::datetime_t; };
template <> struct value_of<kvd_raster> { using type = raster_t; };
template <> struct value_of<kvd_blob_stream> { using type = blob_io_t; };

template <class T> struct code_of;
template <> struct code_of<std::int16_t> { static constexpr kvd_value_type value = kvd_short; };
template <> struct code_of<std::int32_t> { static constexpr kvd_value_type value = kvd_int; };
template <> struct code_of<std::int64_t> { static constexpr kvd_value_type value = kvd_int64; };
template <> struct code_of<float> { static constexpr kvd_value_type value = kvd_float; };
template <> struct code_of<double> { static constexpr kvd_value_type value = kvd_double; };
template <> struct code_of<ravel::str_t> { static constexpr kvd_value_type value = kvd_string; };
template <> struct code_of<ravel::shp_t> { static constexpr kvd_value_type value = kvd_shape; };
template <> struct code_of<ravel::blob_t> { static constexpr kvd_value_type value = kvd_blob; };
template <> struct code_of<guid_t> { static constexpr kvd_value_type value = kvd_guid; };
template <> struct code_of<ravel::datetime_t> { static constexpr kvd_value_type value = kvd_datetime; };
template <> struct code_of<raster_t> { static constexpr kvd_value_type value = kvd_raster; };
template <> struct code_of<blob_io_t> { static constexpr kvd_value_type value = kvd_blob_stream; };

// Inline storage of a variant: room and alignment for every value type.
template <class... T> inline constexpr std::size_t largest_size_of = std::max({sizeof(T)...});
template <class... T> inline constexpr std::size_t largest_align_of = std::max({alignof(T)...});
inline constexpr std::size_t variant_storage_bytes =
    largest_size_of<std::int64_t, double, ravel::str_t, ravel::shp_t, ravel::blob_t, guid_t,
                    ravel::datetime_t, raster_t, blob_io_t>;
inline constexpr std::size_t variant_storage_align =
    largest_align_of<std::int64_t, double, ravel::str_t, ravel::shp_t, ravel::blob_t, guid_t,
                     ravel::datetime_t, raster_t, blob_io_t>;

// Raises "kvd_variant_t::Get() Invalid variant type".
[[noreturn]] void throw_invalid_variant_type();

}  // namespace kvd

class kvd_variant_t {
public:
    // An empty variant (type 0).
    kvd_variant_t() = default;
    kvd_variant_t(const kvd_variant_t& other);
    ~kvd_variant_t();

    // Each takes the type of the value and copies it.
    kvd_variant_t(std::int16_t value) { construct(value); }
    kvd_variant_t(std::int32_t value) { construct(value); }
    kvd_variant_t(std::int64_t value) { construct(value); }
    kvd_variant_t(float value) { construct(value); }
    kvd_variant_t(double value) { construct(value); }
    kvd_variant_t(const ravel::str_t& value) { construct(value); }
    kvd_variant_t(const ravel::shp_t& value) { construct(value); }
    kvd_variant_t(const ravel::blob_t& value) { construct(value); }
    kvd_variant_t(const kvd::guid_t& value) { construct(value); }
    kvd_variant_t(const ravel::datetime_t& value) { construct(value); }
    kvd_variant_t(const kvd::raster_t& value) { construct(value); }
    kvd_variant_t(const kvd::blob_io_t& value) { construct(value); }

    // Equal types assign in place; otherwise the old value is destroyed and the source's copied
    // into the same storage, and the type becomes the source's.
    kvd_variant_t& operator=(const kvd_variant_t& other);
    kvd_variant_t& operator=(std::int16_t value) { return set(value); }
    kvd_variant_t& operator=(std::int32_t value) { return set(value); }
    kvd_variant_t& operator=(std::int64_t value) { return set(value); }
    kvd_variant_t& operator=(float value) { return set(value); }
    kvd_variant_t& operator=(double value) { return set(value); }
    kvd_variant_t& operator=(const ravel::str_t& value) { return set(value); }
    // Takes the text's representation over (no reference counting on the way).
    kvd_variant_t& operator=(ravel::str_t&& value) noexcept
    {
        if (type_ == kvd_string) {
            *std::launder(reinterpret_cast<ravel::str_t*>(value_)) = std::move(value);
            return *this;
        }
        clear();
        ::new (static_cast<void*>(value_)) ravel::str_t(std::move(value));
        type_ = kvd_string;
        return *this;
    }
    kvd_variant_t& operator=(const ravel::shp_t& value) { return set(value); }
    kvd_variant_t& operator=(const ravel::blob_t& value) { return set(value); }
    kvd_variant_t& operator=(const kvd::guid_t& value) { return set(value); }
    kvd_variant_t& operator=(const ravel::datetime_t& value) { return set(value); }
    kvd_variant_t& operator=(const kvd::raster_t& value) { return set(value); }
    kvd_variant_t& operator=(const kvd::blob_io_t& value) { return set(value); }

    // The typed setters by name (the same as the assignments).
    kvd_variant_t& set_short(std::int16_t value) { return set(value); }
    kvd_variant_t& set_int(std::int32_t value) { return set(value); }
    kvd_variant_t& set_int64(std::int64_t value) { return set(value); }
    kvd_variant_t& set_float(float value) { return set(value); }
    kvd_variant_t& set_double(double value) { return set(value); }
    kvd_variant_t& set_string(const ravel::str_t& value) { return set(value); }
    kvd_variant_t& set_shape(const ravel::shp_t& value) { return set(value); }
    kvd_variant_t& set_blob(const ravel::blob_t& value) { return set(value); }
    kvd_variant_t& set_guid(const kvd::guid_t& value) { return set(value); }
    kvd_variant_t& set_datetime(const ravel::datetime_t& value) { return set(value); }
    kvd_variant_t& set_raster(const kvd::raster_t& value) { return set(value); }
    kvd_variant_t& set_blob_stream(const kvd::blob_io_t& value) { return set(value); }

    // Back to the empty variant, destroying the value.
    void clear()
    {
        if (holds_plain_value())
            type_ = kvd_empty;  // nothing to destroy (a record set clears several per row)
        else
            clear_value();
    }

    kvd_value_type type() const { return type_; }
    bool empty() const { return type_ == kvd_empty; }

    // The value when the variant holds exactly type T; otherwise raises
    // "kvd_variant_t::Get() Invalid variant type". T is one of the held types
    // (kvd::value_of<code>::type).
    template <class T> T& Get()
    {
        if (type_ != kvd::code_of<T>::value)
            kvd::throw_invalid_variant_type();
        return *std::launder(reinterpret_cast<T*>(value_));
    }
    template <class T> const T& Get() const
    {
        if (type_ != kvd::code_of<T>::value)
            kvd::throw_invalid_variant_type();
        return *std::launder(reinterpret_cast<const T*>(value_));
    }

    // Hands the value to the visitor's operation for the variant's type.
    void Accept(kvd::BaseVisitor& visitor) const;

    // -1, 0 or 1. Values of the same type compare by their type's order (reals: a NaN on
    // either side gives 1; rasters and blob streams are always equal); values of different
    // types are ordered by their type codes.
    int Compare(const kvd_variant_t& other) const;
    bool operator==(const kvd_variant_t& other) const { return Compare(other) == 0; }

    // The raw storage, for the per-type tables.
    void* storage() { return value_; }
    const void* storage() const { return value_; }

private:
    template <class T> void construct(const T& value)
    {
        ::new (static_cast<void*>(value_)) T(value);
        type_ = kvd::code_of<T>::value;
    }
    template <class T> kvd_variant_t& set(const T& value)
    {
        // Numbers over an empty or numeric value need no table: nothing to destroy, a plain
        // store (a record set sets several per row).
        if constexpr (std::is_arithmetic_v<T>) {
            if (holds_plain_value()) {
                ::new (static_cast<void*>(value_)) T(value);
                type_ = kvd::code_of<T>::value;
                return *this;
            }
        }
        assign_value(kvd::code_of<T>::value, &value);
        return *this;
    }
    // Empty or a number: storage without anything to destroy.
    bool holds_plain_value() const { return type_ <= kvd_double; }
    // Assigns a value of type `code` found at `source`.
    void assign_value(kvd_value_type code, const void* source);
    // clear for a value that needs its destroy.
    void clear_value();

    kvd_value_type type_ = kvd_empty;
    alignas(kvd::variant_storage_align) unsigned char value_[kvd::variant_storage_bytes];
};
