// A saveable dictionary from property names to database values: the metadata of a map
// database, extended types of objects ("EXTTYPE") and the like.
//
// Names are case-sensitive ("Name" and "NAME" are two properties) and kept in code-unit order,
// which is also the order in which they are saved:
//   section { count:varuint, then per property: name:string, value:variant }
#pragma once

#include "core/str.h"
#include "db/engine/variant.h"
#include "gis/system/class_registry.h"

#include <map>

namespace Mirelon::System {

// Shares the saveable base's class id (1002).
class PropertySet : public StreamSerialize {
public:
    PropertySet() = default;

    bool Has(const ravel::str_t& name) const;
    // The stored value; throws GisNotExistsException when the set has no such property.
    const kvd_variant_t& Get(const ravel::str_t& name) const;
    kvd_variant_t& Get(const ravel::str_t& name);
    // Stores a copy of the value, adding the name when it is new; the stored value takes the
    // value's type.
    void Set(const ravel::str_t& name, const kvd_variant_t& value);
    // True when "EXTTYPE" holds a value of the same type that compares equal to `value`.
    bool ExtTypeIs(const kvd_variant_t& value) const;

    size_t Count() const { return properties_.size(); }
    const std::map<ravel::str_t, kvd_variant_t>& Properties() const { return properties_; }

    void Save(BinaryStream& stream) const override;
    // Adds the saved properties to those already present, replacing any of the same name. A
    // damaged stream throws GisException and changes nothing.
    void Load(BinaryStream& stream) override;

private:
    std::map<ravel::str_t, kvd_variant_t> properties_;
};

}  // namespace Mirelon::System
