// Request lists laid out in their owners, and the checked items of arena-built request lists. Header words are computed from the tagged-value layout: tag << 24 | payload
// bytes.
#include "db/engine/connection.h"

#include "db/runtime/request_items.h"

#include <gtest/gtest.h>

#include <string>

using namespace kvd;

namespace {

TEST(FixedRequest, ListsItsItemsAsAnArenaListWouldHoldThem)
{
    // Four integers make a list of four items with the request code first, so index 2 is the 70000
    // that needs boxing.
    fixed_request_t request{request_close_cursor, 0, 70000, -3};
    const item_t* list = request.list();
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(list) % 8, 0u);
    EXPECT_EQ(tagged_header(list), 0x21000020u) << "a list of four 8-byte items";
    EXPECT_EQ(list[0], 17);
    EXPECT_EQ(list[1], 0);
    EXPECT_EQ(list[3], -3) << "small integers are immediate";
    // 70000 is outside the immediate range: boxed, 4 payload bytes.
    const auto* boxed = reinterpret_cast<const std::int32_t*>(list[2]);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(boxed) % 8, 0u);
    EXPECT_EQ(tagged_header(boxed), 0x23000004u);
    EXPECT_EQ(*boxed, 70000);

    // Both edges of the immediate range for each sign: 9999 and -9999 fit in the item itself,
    // while 10000 and -10000 are boxed.
    const struct {
        std::int32_t value;
        bool immediate;
    } cases[] = {{9999, true}, {10000, false}, {-9999, true}, {-10000, false}, {INT32_MIN, false}, {0, true}};
    for (const auto& c : cases) {
        // The list pointer taken before the loop stays good: set changes item 2 in place as it
        // switches between boxed and immediate.
        request.set(2, c.value);
        EXPECT_EQ(request_item_int(list, 2), c.value);
        // A boxed item holds an address instead of the number, so it compares unequal to the
        // value; request_item_int reads both forms.
        EXPECT_EQ(list[2] == c.value, c.immediate) << c.value;
    }
    EXPECT_EQ(tagged_list_count(fixed_request_t{1, 2}.list()), 2u);
}

TEST(RequestItems, CopiesTextsAndListsAndRefusesLostValues)
{
    arena_t arena;
    const item_t text = request_text(arena, u"name");
    EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t*>(text)), u"name");
    // The low part 0x0A is 10 payload bytes: four characters and the terminator, 5 * 2.
    EXPECT_EQ(tagged_header(reinterpret_cast<const void*>(text)), 0x2500000Au);
    const item_t empty = request_text(arena, nullptr);
    EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t*>(empty)), u"") << "a null text goes as empty";
    const item_t items[] = {3, text};
    const item_t list = request_list(arena, items, 2);
    EXPECT_EQ(request_item_text(reinterpret_cast<const item_t*>(list), 1), std::u16string_view(u"name"));
    const char* raised = nullptr;
    try {
        // A null value is reported as an allocation that failed, thrown as a plain const char*.
        request_value(nullptr);
    } catch (const char* what) {
        raised = what;
    }
    ASSERT_NE(raised, nullptr);
    EXPECT_EQ(std::string(raised), "out of memory");
}

}  // namespace
