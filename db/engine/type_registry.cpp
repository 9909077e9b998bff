/*
 * Implements the operations a variant needs for each type and enters them in tables indexed by
 * type code. ops<T> supplies copying, destroying and assigning for a C++ type, the compare
 * functions supply its order, and a specialisation of fill pairs both with a code and a visitor
 * operation. Building an int2type object runs the fill of its code, and value_type_tables() walks
 * these objects from the highest code down to 0 on its first call. The finished tables are
 * constant from then on.
 */
#include "db/engine/type_registry.h"

#include <cstring>
#include <new>

namespace kvd {
namespace {

// Operations of a value type T held in a variant.
template <class T> struct ops {
    static void* copy(void* place, const void* source)
    {
        // Placement new needs a real address, so a null place skips the construction and is
        // returned as it came.
        if (place)
            ::new (place) T(*static_cast<const T*>(source));
        return place;
    }
    // The same raw storage holds objects of different types over time; std::launder gives a
    // pointer to the object that lives there now.
    static void destroy(void* value) { std::launder(static_cast<T*>(value))->~T(); }
    static void assign(void* value, const void* source)
    {
        *std::launder(static_cast<T*>(value)) = *static_cast<const T*>(source);
    }
    static const T& at(const void* value) { return *std::launder(static_cast<const T*>(value)); }
};

// Rasters and blob streams have no order; neither has the empty value.
int compare_always_equal(const void*, const void*) { return 0; }

// Integers, reals, date and time values, shapes and blobs by their own order: equal gives 0,
// the left value smaller -1, otherwise 1 (so a NaN on either side gives 1).
template <class T> int compare_ordered(const void* left, const void* right)
{
    const T& a = ops<T>::at(left);
    const T& b = ops<T>::at(right);
    return a == b ? 0 : (a < b ? -1 : 1);
}

int compare_string(const void* left, const void* right)
{
    // compare() may give any positive or negative number; it is reduced to -1, 0 or 1, which is
    // what the compare table promises.
    const int c = ops<ravel::str_t>::at(left).compare(ops<ravel::str_t>::at(right), true);
    return c == 0 ? 0 : (c < 0 ? -1 : 1);
}

int compare_guid(const void* left, const void* right)
{
    // memcmp compares bytes as unsigned, beginning with byte 0, so a first byte of 0x80 sorts
    // after 0x7F.
    const int c = std::memcmp(ops<guid_t>::at(left).bytes, ops<guid_t>::at(right).bytes,
                              sizeof(guid_t::bytes));
    return c == 0 ? 0 : (c < 0 ? -1 : 1);
}

// Code is the type being replaced, and the new type is looked up at run time, so 13 functions
// serve all 169 pairs. The old value has to go first because both use the same storage, which
// means `source` must not lie inside it; kvd_variant_t::assign_value sees to that. If the copy
// throws, no value is left in the place.
template <int Code> void retype(void* value, kvd_value_type new_type, const void* source)
{
    const value_type_tables_t& tables = value_type_tables();
    tables.destroy[Code](value);
    tables.copy[new_type](value, source);
}

// The entries of a value type T: its copy, destroy and assignment, the given order, and the
// visitor operation that receives it.
template <class T, int Code, int (*Compare)(const void*, const void*),
          void (BaseVisitor::*Visit)(const T*)>
void fill_entries(value_type_tables_t& tables)
{
    tables.copy[Code] = &ops<T>::copy;
    tables.destroy[Code] = &ops<T>::destroy;
    tables.assign[Code] = &ops<T>::assign;
    tables.compare[Code] = Compare;
    // Visit is a template argument and not a capture, so the lambda converts to the plain function
    // pointer the table holds.
    tables.accept[Code] = [](const void* value, BaseVisitor& visitor) {
        (visitor.*Visit)(&ops<T>::at(value));
    };
}

// Has no general definition, so a type code without a specialisation does not build. The
// specialisations have to stand before the int2type constructor, which uses them.
template <int Code> void fill(value_type_tables_t& tables);

// The empty value has no storage of its own.
template <> void fill<kvd_empty>(value_type_tables_t& t)
{
    // Hands the place back untouched, so retyping a variant to empty amounts to destroying the old
    // value.
    t.copy[kvd_empty] = [](void* place, const void*) { return place; };
    t.destroy[kvd_empty] = [](void*) {};
    t.assign[kvd_empty] = [](void*, const void*) {};
    t.compare[kvd_empty] = &compare_always_equal;
    t.accept[kvd_empty] = [](const void* value, BaseVisitor& visitor) { visitor.visit_empty(value); };
}
template <> void fill<kvd_short>(value_type_tables_t& t)
{
    fill_entries<std::int16_t, kvd_short, &compare_ordered<std::int16_t>, &BaseVisitor::visit_short>(t);
}
template <> void fill<kvd_int>(value_type_tables_t& t)
{
    fill_entries<std::int32_t, kvd_int, &compare_ordered<std::int32_t>, &BaseVisitor::visit_int>(t);
}
template <> void fill<kvd_int64>(value_type_tables_t& t)
{
    fill_entries<std::int64_t, kvd_int64, &compare_ordered<std::int64_t>, &BaseVisitor::visit_int64>(t);
}
template <> void fill<kvd_float>(value_type_tables_t& t)
{
    fill_entries<float, kvd_float, &compare_ordered<float>, &BaseVisitor::visit_float>(t);
}
template <> void fill<kvd_double>(value_type_tables_t& t)
{
    fill_entries<double, kvd_double, &compare_ordered<double>, &BaseVisitor::visit_double>(t);
}
template <> void fill<kvd_string>(value_type_tables_t& t)
{
    fill_entries<ravel::str_t, kvd_string, &compare_string, &BaseVisitor::visit_string>(t);
}
template <> void fill<kvd_shape>(value_type_tables_t& t)
{
    fill_entries<ravel::shp_t, kvd_shape, &compare_ordered<ravel::shp_t>, &BaseVisitor::visit_shape>(t);
}
template <> void fill<kvd_blob>(value_type_tables_t& t)
{
    fill_entries<ravel::blob_t, kvd_blob, &compare_ordered<ravel::blob_t>, &BaseVisitor::visit_blob>(t);
}
template <> void fill<kvd_guid>(value_type_tables_t& t)
{
    fill_entries<guid_t, kvd_guid, &compare_guid, &BaseVisitor::visit_guid>(t);
}
template <> void fill<kvd_datetime>(value_type_tables_t& t)
{
    fill_entries<ravel::datetime_t, kvd_datetime, &compare_ordered<ravel::datetime_t>,
                 &BaseVisitor::visit_datetime>(t);
}
template <> void fill<kvd_raster>(value_type_tables_t& t)
{
    fill_entries<raster_t, kvd_raster, &compare_always_equal, &BaseVisitor::visit_raster>(t);
}
template <> void fill<kvd_blob_stream>(value_type_tables_t& t)
{
    fill_entries<blob_io_t, kvd_blob_stream, &compare_always_equal, &BaseVisitor::visit_blob_stream>(t);
}

}  // namespace

template <int Code> int2type<Code>::int2type(value_type_tables_t& tables) : tables_(&tables)
{
    static_assert(Code >= 0 && Code < value_type_count);
    // Objects of all codes are built in one buffer sized for int2type<0>, so none may be larger
    // than that.
    static_assert(sizeof(int2type<Code>) == sizeof(int2type<0>));
    fill<Code>(tables);
    tables.retype[Code] = &retype<Code>;
}

template <int Code> baseStruct* int2type<Code>::register_next()
{
    if constexpr (Code == 0) {
        return nullptr;
    } else {
        // Read before the destructor call, as the member is gone afterwards. From then on the
        // caller may use only the returned pointer.
        value_type_tables_t& tables = *tables_;
        void* room = this;
        this->~int2type();
        return ::new (room) int2type<Code - 1>(tables);
    }
}

const value_type_tables_t& value_type_tables()
{
    static const value_type_tables_t tables = [] {
        value_type_tables_t filled;
        // Room for one registration object; each rebuilds itself there as the next one.
        alignas(int2type<0>) unsigned char room[sizeof(int2type<0>)];
        // This construction already fills code 12; the loop then makes 13 calls, of which 12 fill
        // codes 11 to 0 and the last returns null.
        baseStruct* step = ::new (static_cast<void*>(room)) int2type<value_type_count - 1>(filled);
        while (baseStruct* next = step->register_next())
            step = next;
        // The null return leaves the object of code 0 alive. It sits in a local buffer, so its
        // destructor is called directly and nothing is freed.
        step->~baseStruct();
        return filled;
    }();
    return tables;
}

}  // namespace kvd
