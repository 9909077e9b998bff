/*
 * Checks that exceptions carry their text as UTF-16 in Message and as UTF-8 in what().
 */
#include "gis/system/gis_exception.h"

#include <gtest/gtest.h>

namespace {

using Mirelon::GisException;

TEST(GisException, KindsCarryTheirFixedMessages)
{
    try {
        throw Mirelon::GisNotExistsException();
    } catch (const GisException& e) {
        EXPECT_TRUE(e.Message() == u"Not exists");
        EXPECT_STREQ(e.what(), "Not exists");
    }
    try {
        throw Mirelon::GisNotImplementedException();
    } catch (const std::exception& e) {
        EXPECT_STREQ(e.what(), "Not implemented");
    }
}

TEST(GisException, WhatGivesTheMessageAsUtf8)
{
    // U+00E9 becomes the two bytes C3 A9; cutting each unit to one byte would fail here.
    const GisException e(u"Stream damaged: \u00e9");
    EXPECT_STREQ(e.what(), "Stream damaged: \xc3\xa9");
}

}  // namespace
