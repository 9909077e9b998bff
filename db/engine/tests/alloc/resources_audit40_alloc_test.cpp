// The slot resources a plug-in reaches through the resource lookup, with each allocation failing
// in turn: they refuse with -1 and never raise into the plug-in's code, and a slot is either
// registered whole or not at all.
#include "db/engine/resources.h"
#include "db/storage/tests/alloc/alloc_sweep.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>

namespace {

using namespace kvd;

using register_slot_t = int (*)(const char16_t* a, const char16_t* b, void* value);
using unregister_slot_t = int (*)(const char16_t* a, const char16_t* b);

// Names longer than a short string's own room, so that every copy of them takes memory.
constexpr const char16_t* plugin_name = u"a plug-in of a long name";
constexpr const char16_t* slot = u"a slot of a long name";
constexpr const char16_t* slot_key = u"a plug-in of a long name$$a slot of a long name";

class ResourcesAudit40Alloc : public testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(resources_start(), 0); }
    void TearDown() override { resources_stop(); }
};

TEST_F(ResourcesAudit40Alloc, SlotResourcesRefuseInsteadOfRaisingWhenMemoryRunsOut)
{
    auto* register_slot = reinterpret_cast<register_slot_t>(resource_find(u"RegisterVMSlotResource"));
    auto* unregister_slot = reinterpret_cast<unregister_slot_t>(resource_find(u"UnregisterVMSlotResource"));
    ASSERT_NE(register_slot, nullptr);
    ASSERT_NE(unregister_slot, nullptr);
    int value = 0;
    alloc_sweep::sweep([&](std::int64_t n, const std::string& where, std::int64_t& used) {
        int result = 0;
        EXPECT_FALSE(alloc_sweep::ran_out(n, [&] { result = register_slot(plugin_name, slot, &value); }, used))
            << where;
        EXPECT_EQ(resource_find(slot_key), result == 0 ? &value : nullptr) << where;
        if (result != 0)
            return true;
        const std::int64_t registering = used;
        EXPECT_FALSE(alloc_sweep::ran_out(n, [&] { result = unregister_slot(plugin_name, slot); }, used)) << where;
        EXPECT_EQ(resource_find(slot_key), result == 0 ? nullptr : &value) << where;
        if (result != 0) {
            EXPECT_EQ(unregister_slot(plugin_name, slot), 0) << where;
        }
        used = std::max(used, registering);
        return result != 0;
    });
}

}  // namespace
