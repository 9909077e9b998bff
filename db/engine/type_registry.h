// The per-type operation tables behind kvd_variant_t.
//
// Six tables of functions, indexed by the type code of the value an operation starts from. They
// are filled once, at the first use, by a chain of registration objects: kvd::int2type<12>
// writes the entries of type 12 and its register_next rebuilds the same object as
// kvd::int2type<11>, and so on down to kvd::int2type<0>, whose register_next returns null.
#pragma once

#include <cstdint>

#include "db/engine/variant.h"

namespace kvd {

struct value_type_tables_t {
    // Calls the visitor's operation for the value's type with the value's address.
    using accept_fn = void (*)(const void* value, BaseVisitor& visitor);
    // Destroys the value (destroy table of its own type) and builds a value of `new_type` in
    // the same place, copied from `source` by the copy table of `new_type`.
    using retype_fn = void (*)(void* value, kvd_value_type new_type, const void* source);
    // Same-type assignment.
    using assign_fn = void (*)(void* value, const void* source);
    // -1, 0 or 1.
    using compare_fn = int (*)(const void* left, const void* right);
    using destroy_fn = void (*)(void* value);
    // Builds a copy of `source` at `place` and returns `place`; nothing when `place` is null.
    using copy_fn = void* (*)(void* place, const void* source);

    accept_fn accept[value_type_count] = {};
    retype_fn retype[value_type_count] = {};
    assign_fn assign[value_type_count] = {};
    compare_fn compare[value_type_count] = {};
    destroy_fn destroy[value_type_count] = {};
    copy_fn copy[value_type_count] = {};
};

// The filled tables (filled on the first call; safe from any thread).
const value_type_tables_t& value_type_tables();

// A registration object: writes its type's entries when it is built.
class baseStruct {
public:
    virtual ~baseStruct() = default;
    // Rebuilds this object as the registration object of the next lower type and returns it;
    // null after type 0.
    virtual baseStruct* register_next() = 0;
};

template <int Code> class int2type final : public baseStruct {
public:
    explicit int2type(value_type_tables_t& tables);
    baseStruct* register_next() override;

private:
    value_type_tables_t* tables_;
};

}  // namespace kvd
