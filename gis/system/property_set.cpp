#include "gis/system/property_set.h"

#include "gis/system/gis_exception.h"
#include "gis/system/serial_stream.h"
#include "gis/system/variant_stream.h"

namespace Mirelon::System {

namespace {

// The fewest bytes a saved property takes: an empty name (one count byte) and an empty value
// (one type byte).
constexpr uint64_t kMinimumPropertyBytes = 2;

}  // namespace

bool PropertySet::Has(const ravel::str_t& name) const
{
    return properties_.find(name) != properties_.end();
}

const kvd_variant_t& PropertySet::Get(const ravel::str_t& name) const
{
    const auto it = properties_.find(name);
    if (it == properties_.end())
        throw GisNotExistsException();
    return it->second;
}

kvd_variant_t& PropertySet::Get(const ravel::str_t& name)
{
    const auto it = properties_.find(name);
    if (it == properties_.end())
        throw GisNotExistsException();
    return it->second;
}

void PropertySet::Set(const ravel::str_t& name, const kvd_variant_t& value)
{
    properties_[name] = value;
}

bool PropertySet::ExtTypeIs(const kvd_variant_t& value) const
{
    const auto it = properties_.find(ravel::str_t(u"EXTTYPE"));
    return it != properties_.end() && it->second.type() == value.type() && it->second.Compare(value) == 0;
}

void PropertySet::Save(BinaryStream& stream) const
{
    SectionWriter section(stream);
    WriteVarUInt(stream, static_cast<uint32_t>(properties_.size()));
    for (const auto& [name, value] : properties_) {
        WriteString(stream, name);
        WriteVariant(stream, value);
    }
}

void PropertySet::Load(BinaryStream& stream)
{
    const SectionHeader header = ReadSectionHeader(stream);
    const uint32_t count = ReadVarUInt(stream);
    if (count > stream.Remaining() / kMinimumPropertyBytes)
        throw GisException(u"Stream count exceeds the remaining bytes");
    // Into a copy, taken over only once the whole section has been read: a damaged stream
    // leaves the set as it was, without the properties read before the damage.
    std::map<ravel::str_t, kvd_variant_t> loaded = properties_;
    for (uint32_t i = 0; i < count; ++i) {
        const ravel::str_t name = ReadString(stream);
        loaded[name] = ReadVariant(stream);
    }
    SkipSection(header);
    properties_.swap(loaded);
}

}  // namespace Mirelon::System
