/*
 * Reads number formats by locale name and through the user's settings. The override is
 * process-wide state, so the case that sets one clears it again before it ends.
 */
#include "platform/locale.h"

#include <gtest/gtest.h>

namespace {

TEST(NumberLocale, CLocaleHasPointAndNoGroupingOrCurrency)
{
    for (const char* name : {"C", "POSIX", "C.UTF-8"}) {
        const auto locale = platform::read_number_locale(name);
        ASSERT_TRUE(locale.has_value()) << name;
        EXPECT_EQ(locale->decimal_point, ".");
        EXPECT_EQ(locale->thousands_sep, "");
        EXPECT_TRUE(locale->grouping.empty());
        EXPECT_EQ(locale->currency_symbol, "");
        EXPECT_EQ(locale->frac_digits, -1);  // the C locale does not say
        EXPECT_EQ(locale->negative_sign, "-");
    }
}

// A missing locale gives an empty optional instead of C values, so a caller can tell the two
// apart.
TEST(NumberLocale, UnknownLocaleIsReportedAsMissing)
{
    EXPECT_FALSE(platform::read_number_locale("xx_NOWHERE.UTF-8").has_value());
}

TEST(NumberLocale, OverrideReplacesUserSettingsUntilCleared)
{
    // Taken before the override, because the user's decimal point differs between machines and the
    // last check needs it for comparison.
    const platform::number_locale_t before = platform::user_number_locale();
    platform::number_locale_t fixed;
    fixed.decimal_point = ",";
    // One separator of two bytes, the UTF-8 form of U+00A0; code that keeps only one char would
    // break it.
    fixed.thousands_sep = std::string("\xc2\xa0");
    fixed.grouping = {3};
    platform::set_number_locale_override(&fixed);
    const platform::number_locale_t now = platform::user_number_locale();
    EXPECT_EQ(now.decimal_point, ",");
    EXPECT_EQ(now.thousands_sep, "\xc2\xa0");
    EXPECT_EQ(now.grouping, std::vector<int>{3});
    platform::set_number_locale_override(nullptr);
    EXPECT_EQ(platform::user_number_locale().decimal_point, before.decimal_point);
}

}  // namespace
