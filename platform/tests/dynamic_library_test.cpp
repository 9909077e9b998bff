/*
 * Checks that a library name without a folder, and a path with no file behind it, both fail to
 * open, leave an error text and give no symbols.
 */
#include "platform/dynamic_library.h"

#include <gtest/gtest.h>

namespace {

TEST(DynamicLibrary, RefusesANameThatWouldBeSearchedFor)
{
    platform::dynamic_library_t library;
    EXPECT_FALSE(library.open("libc.so.6"));
    EXPECT_FALSE(library.is_open());
    EXPECT_FALSE(library.error().empty());
}

TEST(DynamicLibrary, MissingFileFailsWithAReason)
{
    platform::dynamic_library_t library;
    EXPECT_FALSE(library.open("/nonexistent/folder/none.so"));
    EXPECT_FALSE(library.error().empty());
    EXPECT_EQ(library.symbol("anything"), nullptr);
}

}  // namespace
