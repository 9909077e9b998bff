/*
 * Checks how a buffer describes its 32-bit pixels through Rows(). Sizes and row order go into the
 * constructor, or a caller's bitmap is wrapped, and the tests compare the resulting first row and
 * stride with the memory that Pixels() reports.
 */
#include "gis/draw/pixel_buffer.h"

#include <gtest/gtest.h>

#include <cmath>

namespace Mirelon::Display {
namespace {

TEST(PixelBuffer, RowsOfItsOwnPixelsInBothOrders)
{
    // Fractions are cut off, not rounded: 3.9 x 2.2 gives 3 x 2, and 3 pixels of 4 bytes make the
    // stride of 12.
    PixelBuffer topDown(3.9f, 2.2f, false);
    PixelRows rows = topDown.Rows();
    EXPECT_EQ(rows.width, 3);
    EXPECT_EQ(rows.height, 2);
    EXPECT_EQ(rows.stride, 12);
    EXPECT_EQ(rows.firstRow, topDown.Pixels().pixels);
    EXPECT_TRUE(topDown.Pixels().ownsPixels);
    EXPECT_EQ(rows.firstRow[0], 0);  // zeroed

    PixelBuffer bottomUp(3, 2, true);
    rows = bottomUp.Rows();
    EXPECT_EQ(rows.stride, -12);
    EXPECT_EQ(rows.firstRow, bottomUp.Pixels().pixels + 12);  // the top row is last in memory

    EXPECT_EQ(bottomUp.GetClassId(), 4032);
    EXPECT_EQ(bottomUp.CastTo(4032), static_cast<PixelBufferSurface*>(&bottomUp));
    EXPECT_EQ(bottomUp.CastTo(4022), nullptr);
}

TEST(PixelBuffer, OverACallersBitmapWithoutOwningIt)
{
    // Bitmap takes its height first, so this is 5 pixels wide.
    Bitmap picture(4, 5, kBitmap32);
    const PixelBuffer buffer(picture);
    const PixelRows rows = buffer.Rows();
    EXPECT_EQ(rows.firstRow, picture.pixels);
    EXPECT_EQ(rows.width, 5);
    EXPECT_EQ(rows.height, 4);
    EXPECT_EQ(rows.stride, 20);
    EXPECT_FALSE(buffer.Pixels().ownsPixels);

    const Bitmap palette(4, 5, kBitmap8);
    EXPECT_EQ(PixelBuffer(palette).Rows().firstRow, nullptr);  // only 32-bit pictures
}

TEST(PixelBuffer, UnusableSizesGiveAnEmptyBuffer)
{
    for (float side : {0.0f, -3.0f, NAN, 1e12f}) {
        const PixelBuffer buffer(side, 4, false);
        EXPECT_EQ(buffer.Rows().firstRow, nullptr);
        EXPECT_EQ(buffer.Rows().width, 0);
    }
}

}  // namespace
}  // namespace Mirelon::Display
