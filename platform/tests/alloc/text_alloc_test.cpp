// Texts drawn on a device context may come from maps, however long they are: these tests watch the
// largest single allocation while a long line is drawn where little or none of it can be seen.
#include "platform/device_context.h"
#include "platform/surface.h"
#include "platform/tests/drawing_support.h"

#include "core/tests/alloc_support/failing_new.h"

#include <gtest/gtest.h>

#include <string>

namespace platform {
namespace {

constexpr int kWidth = 64, kHeight = 24;

std::unique_ptr<DeviceContext> WhiteContext() {
    auto dc = test_support::WhiteContext(kWidth, kHeight);
    FontSpec spec;
    spec.faceName = u"Liberation Sans";
    spec.height = -14;
    dc->SelectFont(CreateFont(spec));
    return dc;
}

bool SamePixels(const DeviceContext& a, const DeviceContext& b) {
    for (int y = 0; y < kHeight; ++y)
        for (int x = 0; x < kWidth; ++x)
            if (a.GetPixel(x, y) != b.GetPixel(x, y)) return false;
    return true;
}

// 6000 glyphs of outline are some megabytes; what can be seen of them is a few glyphs.
TEST(TextAllocation, ALongLineMostlyOutOfSightKeepsOnlyWhatCanBeSeen) {
    constexpr std::size_t kGlyphs = 6000, kSeen = 4, kShort = 10;
    const std::u16string text(kGlyphs, u'W');
    Size one;
    auto expected = WhiteContext();
    ASSERT_TRUE(expected->MeasureText(u"W", &one));
    ASSERT_GT(one.width, 0);
    // The line's last glyphs land where a short line's do (a glyph may reach past its advance,
    // so the short line starts out of sight too).
    const int start = -one.width * int(kGlyphs - kSeen);
    ASSERT_TRUE(expected->TextOut(-one.width * int(kShort - kSeen), 4, std::u16string(kShort, u'W')));

    auto drawn = WhiteContext();
    alloc_test::reset_largest_allocation();
    ASSERT_TRUE(drawn->TextOut(start, 4, text));
    EXPECT_LT(alloc_test::largest_allocation(), std::size_t{1} << 20);
    EXPECT_TRUE(SamePixels(*drawn, *expected));

    // Wholly out of sight, in a box too.
    auto blank = WhiteContext();
    alloc_test::reset_largest_allocation();
    ASSERT_TRUE(blank->TextOut(kWidth + 1, 4, text));
    Rect box{-one.width * int(kGlyphs) - 10, 0, -10, kHeight};
    EXPECT_GT(blank->DrawTextBox(text, &box, 0), 0);
    EXPECT_LT(alloc_test::largest_allocation(), std::size_t{1} << 20);
    EXPECT_TRUE(SamePixels(*blank, *WhiteContext()));
}

// A line that starts in sight and runs out of it, along or across the surface: what is kept is
// what a short line at the same place draws.
TEST(TextAllocation, ALongLineRunningOutOfSightKeepsOnlyWhatCanBeSeen) {
    constexpr std::size_t kGlyphs = 6000, kShort = 10;
    const std::u16string text(kGlyphs, u'W');
    struct Case {
        int escapement;  // tenths of a degree
        Point at;
    } cases[] = {{0, {0, 4}}, {900, {20, 20}}, {2700, {40, 4}}};
    for (const Case& c : cases) {
        FontSpec spec;
        spec.faceName = u"Liberation Sans";
        spec.height = -14;
        spec.escapement = c.escapement;
        const auto font = CreateFont(spec);
        auto expected = WhiteContext(), drawn = WhiteContext();
        expected->SelectFont(font);
        drawn->SelectFont(font);
        ASSERT_TRUE(expected->TextOut(c.at.x, c.at.y, std::u16string(kShort, u'W')));
        alloc_test::reset_largest_allocation();
        ASSERT_TRUE(drawn->TextOut(c.at.x, c.at.y, text));
        EXPECT_LT(alloc_test::largest_allocation(), std::size_t{1} << 20) << c.escapement;
        EXPECT_TRUE(SamePixels(*drawn, *expected)) << c.escapement;
    }
}

}  // namespace
}  // namespace platform
