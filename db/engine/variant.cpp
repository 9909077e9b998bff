#include "db/engine/variant.h"

#include <functional>

#include "db/runtime/error.h"
#include "db/engine/type_registry.h"

namespace kvd {

void throw_invalid_variant_type()
{
    throw_engine_error("kvd_variant_t::Get() Invalid variant type");
}

}  // namespace kvd

kvd_variant_t::kvd_variant_t(const kvd_variant_t& other)
{
    kvd::value_type_tables().copy[other.type_](value_, other.value_);
    type_ = other.type_;
}

kvd_variant_t::~kvd_variant_t()
{
    if (!holds_plain_value())
        kvd::value_type_tables().destroy[type_](value_);
}

void kvd_variant_t::clear_value()
{
    const kvd_value_type old = type_;
    type_ = kvd_empty;
    if (old > kvd_double)
        kvd::value_type_tables().destroy[old](value_);
}

kvd_variant_t& kvd_variant_t::operator=(const kvd_variant_t& other)
{
    assign_value(other.type_, other.value_);
    return *this;
}

void kvd_variant_t::assign_value(kvd_value_type code, const void* source)
{
    const kvd::value_type_tables_t& tables = kvd::value_type_tables();
    if (type_ == code) {
        tables.assign[code](value_, source);
        return;
    }
    // A source inside the held value (a raster's buffer, a blob stream's local blob) goes when
    // that value is destroyed: take it into a variant of its own first.
    const std::less<const void*> before;
    if (!before(source, value_) && before(source, value_ + sizeof value_)) {
        kvd_variant_t taken;
        taken.assign_value(code, source);
        assign_value(code, taken.value_);
        return;
    }
    // Empty while the storage is between two values, so a copy that throws leaves a variant
    // that destroys nothing twice.
    const kvd_value_type old = type_;
    type_ = kvd_empty;
    tables.retype[old](value_, code, source);
    type_ = code;
}

void kvd_variant_t::Accept(kvd::BaseVisitor& visitor) const
{
    kvd::value_type_tables().accept[type_](value_, visitor);
}

int kvd_variant_t::Compare(const kvd_variant_t& other) const
{
    if (type_ != other.type_)
        return type_ < other.type_ ? -1 : 1;
    return kvd::value_type_tables().compare[type_](value_, other.value_);
}
