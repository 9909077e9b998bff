/*
 * Tests the class registry and the casts by class id. A sample class answers its own id, hands out
 * an embedded member for a second id and passes the rest to its base; the tests register a creator
 * for it, create an object by id, and cast through a base pointer.
 */
#include "gis/system/class_registry.h"

#include <gtest/gtest.h>

namespace {

using Mirelon::System::ClassCast;
using Mirelon::System::ClassIdObject;
using Mirelon::System::CreateObjectByClassId;
using Mirelon::System::RegisterClassCreator;
using Mirelon::System::StreamSerialize;

// An interface carried inside an object rather than by inheritance of the object itself.
struct Holder {
    static constexpr int32_t kClassId = 1011;
    int payload = 42;
};

class Sample : public StreamSerialize {
public:
    static constexpr int32_t kClassId = 3999;  // an id no family uses
    void* CastTo(int32_t id) override
    {
        if (id == kClassId)
            return this;
        // Yields the address of the member, not of the object, so the pointer is only valid as a
        // Holder and only while the Sample lives.
        if (id == Holder::kClassId)
            return &holder;
        return StreamSerialize::CastTo(id);
    }
    int32_t GetClassId() const override { return kClassId; }
    void Save(Mirelon::System::BinaryStream&) const override {}
    void Load(Mirelon::System::BinaryStream&) override {}

    Holder holder;
};

TEST(ClassRegistry, IsEmptyWithoutRegistrations)
{
    // Holds only while nothing linked into the test program registers one of these ids.
    for (int32_t id : {0, 1000, 1002, 1004, 3000, 5001, -1})
        EXPECT_EQ(CreateObjectByClassId(id), nullptr) << id;
}

TEST(ClassRegistry, CreatesRegisteredClassAndForgetsItAgain)
{
    RegisterClassCreator(Sample::kClassId, [] { return std::unique_ptr<StreamSerialize>(new Sample); });
    auto object = CreateObjectByClassId(Sample::kClassId);
    ASSERT_NE(object, nullptr);
    EXPECT_EQ(object->GetClassId(), Sample::kClassId);
    EXPECT_EQ(CreateObjectByClassId(Sample::kClassId + 1), nullptr);
    // A null creator removes the entry, which also keeps this test from affecting others in the
    // same process.
    RegisterClassCreator(Sample::kClassId, nullptr);
    EXPECT_EQ(CreateObjectByClassId(Sample::kClassId), nullptr);
}

TEST(ClassIdObject, CastAnswersOwnIdBaseIdAndEmbeddedInterface)
{
    Sample sample;
    ClassIdObject* object = &sample;
    EXPECT_EQ(object->CastTo(Sample::kClassId), &sample);
    EXPECT_EQ(ClassCast<StreamSerialize>(object), static_cast<StreamSerialize*>(&sample));
    Holder* holder = ClassCast<Holder>(object);
    // Asserted, so that the payload is not read through a null or wrong pointer.
    ASSERT_EQ(holder, &sample.holder);
    EXPECT_EQ(holder->payload, 42);
    EXPECT_EQ(object->CastTo(1000), nullptr);
    EXPECT_EQ(object->CastTo(0), nullptr);
    EXPECT_EQ(ClassCast<Sample>(nullptr), nullptr);
}

}  // namespace
