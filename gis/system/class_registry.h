// Class-id objects, the saveable base class and the process-wide class registry.
//
// Every polymorphic class of the GIS engine and of the code above it answers two questions:
// which class it is (GetClassId) and whether it is, or contains, the class or interface of a
// given id (CastTo). Saveable classes derive from StreamSerialize; each of them writes one
// tagged section per class level (the derived class's section enclosing its base's) and skips
// to the end of its section after reading what it knows, so newer writers may append fields.
#pragma once

#include "gis/system/class_ids.h"

#include <cstdint>
#include <memory>

namespace Mirelon::System {

class BinaryStream;

class ClassIdObject {
public:
    virtual ~ClassIdObject() = default;

    // The part of this object that is the class or interface `id` names, converted to void*
    // from a pointer of that class (so ClassCast below may convert it back); null when the
    // object is not of that class and does not carry that interface.
    virtual void* CastTo(int32_t id) = 0;
    // The object's own class id; a constant of its class.
    virtual int32_t GetClassId() const = 0;
};

// CastTo for a class that names its id as T::kClassId.
template <class T>
T* ClassCast(ClassIdObject* object)
{
    return object ? static_cast<T*>(object->CastTo(T::kClassId)) : nullptr;
}

// The saveable base (class id 1002). It has no data of its own and writes nothing itself.
class StreamSerialize : public ClassIdObject {
public:
    static constexpr int32_t kClassId = ClassIds::StreamSerialize;

    void* CastTo(int32_t id) override { return id == kClassId ? this : nullptr; }
    int32_t GetClassId() const override { return kClassId; }

    // Writes the object to the stream.
    virtual void Save(BinaryStream& stream) const = 0;
    // Reads the object back into this existing object.
    virtual void Load(BinaryStream& stream) = 0;
};

// Builds a new object of one class with its defaults.
using ClassCreator = std::unique_ptr<StreamSerialize> (*)();

// The object made by the creator registered for id, or null when none is registered. The
// creator runs under the registry's lock. Readers that rebuild objects from a saved class id
// create the classes they know themselves and ask the registry only for other ids.
std::unique_ptr<StreamSerialize> CreateObjectByClassId(int32_t id);

// Extension point: the engine itself registers no creator, so the registry stays empty unless
// a program registers its own classes. Registering an id again replaces its creator; a null
// creator removes the id.
void RegisterClassCreator(int32_t id, ClassCreator creator);

}  // namespace Mirelon::System
