/*
 * Checks the plain value records that drawing code passes around: pens, brushes, fonts, bitmaps,
 * rectangles and colours. The first tests fix the default values and show that copies are
 * independent of their source. The bitmap tests then follow pixel memory through sizing,
 * allocation, deep copying, borrowing and release, with ownsPixels telling whether a record must
 * free its pixels. The rectangle tests pin down edge rules, where an empty rectangle and one of
 * zero size are different things. No canvas or device is needed, and no state passes from one test
 * to another.
 */
#include "gis/draw/drawing_records.h"

#include <gtest/gtest.h>

#include <cstring>

namespace Mirelon::Display {
namespace {

TEST(DrawingRecords, ConstructionValues)
{
    const Pen pen;
    EXPECT_EQ(pen.style, kPenSolid);
    EXPECT_EQ(pen.colour, 0xff000000u);
    EXPECT_EQ(pen.width, 1.0f);
    EXPECT_EQ(pen.cap, 1);
    EXPECT_EQ(pen.join, 1);
    EXPECT_EQ(pen.pattern, nullptr);
    EXPECT_EQ(pen.offset, 0.0f);
    EXPECT_TRUE(pen.dashes.empty());
    EXPECT_EQ(Pen(true).style, kPenNoLine);

    EXPECT_EQ(NoLinePen().style, kPenNoLine);
    EXPECT_EQ(NoLinePen().colour, 0xff000000u);
    // Comparing addresses shows that each call returns the same shared object, not an equal copy.
    EXPECT_EQ(&NoLinePen(), &NoLinePen());
    const Brush& none = NullBrush();
    EXPECT_EQ(none.style, kBrushNone);
    EXPECT_EQ(none.colour, 0xffffffffu);
    EXPECT_EQ(none.secondColour, 0xff000000u);
    EXPECT_EQ(none.pattern, nullptr);
    const Brush brush;
    EXPECT_EQ(brush.style, kBrushSolid);
    EXPECT_EQ(brush.colour, 0xffffffffu);

    const Font font;
    EXPECT_TRUE(font.face == u"Arial");
    EXPECT_EQ(font.charset, 0);
    EXPECT_EQ(font.colour, 0xff000000u);
    EXPECT_EQ(font.haloColour, 0xff000000u);
    EXPECT_EQ(font.style, 0);
    EXPECT_EQ(font.angle, 0.0);
    EXPECT_TRUE(font.transparent);
    EXPECT_EQ(font.verticalAlign, 0);
    EXPECT_EQ(font.horizontalAlign, 0);

    const Bitmap empty;
    EXPECT_EQ(empty.pixels, nullptr);
    EXPECT_EQ(empty.width, 0u);
    EXPECT_EQ(empty.format, kBitmap32);
    EXPECT_FALSE(empty.ownsPixels);

    EXPECT_EQ(PointF().x, 0.0f);
    // The first argument lands in the lowest byte and the alpha byte is filled with 0xff.
    EXPECT_EQ(MakeColour(0x11, 0x22, 0x33), 0xff332211u);  // 0xAABBGGRR
}

TEST(DrawingRecords, CopiesOfPenAndFontCarryEveryField)
{
    Pen pen;
    pen.style = kPenDashDot;
    pen.width = 3.5f;
    pen.dashes = {4, 2, 1, 2};
    Pen copy = pen;
    // Changing the source after the copy exposes shared dash storage: the copy would then start
    // with 9 instead of 4.
    pen.dashes[0] = 9;
    EXPECT_EQ(copy.style, kPenDashDot);
    EXPECT_EQ(copy.width, 3.5f);
    EXPECT_EQ(copy.dashes, (std::vector<float>{4, 2, 1, 2}));

    Font font;
    font.face = u"DejaVu Sans";
    font.size = 14.755f;
    font.haloWidth = 1;
    font.angle = 30;
    Font other;
    other = font;
    EXPECT_TRUE(other.face == u"DejaVu Sans");
    EXPECT_EQ(other.size, 14.755f);
    EXPECT_EQ(other.haloWidth, 1.0f);
    EXPECT_EQ(other.angle, 30.0);
}

TEST(Bitmap, RowsArePaddedTo32Bits)
{
    // Expected row sizes are the row's bits rounded up to whole 32-bit words. For 33 pixels of 1
    // bit that is (33 + 31) / 32 = 2 words, so 8 bytes. Unknown formats expect 0 for every derived
    // value.
    struct Case {
        int32_t format;
        uint32_t width;
        size_t rowBytes;
        int bits;
        int paletteSize;
    } cases[] = {
        {kBitmap1, 33, 8, 1, 2},     // 33 bits -> 64
        {kBitmap1, 32, 4, 1, 2},
        {kBitmap4, 9, 8, 4, 16},     // 36 bits -> 64
        {kBitmap8, 5, 8, 8, 256},
        {kBitmap16a, 3, 8, 16, 0},
        {kBitmap16d, 2, 4, 16, 0},
        {kBitmap24, 3, 12, 24, 0},   // 72 bits -> 96
        {kBitmap24, 1, 4, 24, 0},
        {kBitmap32, 3, 12, 32, 0},
        {9, 10, 0, 0, 0},            // unknown code
        {-1, 10, 0, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.format);
        EXPECT_EQ(Bitmap::RowBytes(c.width, c.format), c.rowBytes);
        EXPECT_EQ(Bitmap::BitsPerPixel(c.format), c.bits);
        // The constructor takes the height first: 4 rows of c.width pixels.
        const Bitmap b(4, c.width, c.format);
        if (c.bits == 0) {
            EXPECT_EQ(b.pixels, nullptr);
            EXPECT_FALSE(b.ownsPixels);
            continue;
        }
        EXPECT_NE(b.pixels, nullptr);
        EXPECT_TRUE(b.ownsPixels);
        EXPECT_EQ(b.width, c.width);
        EXPECT_EQ(b.height, 4u);
        // Only formats with a palette allocate one, and a new palette starts out opaque black in
        // each entry. With a paletteSize of 0 the loop below never touches the null pointer.
        EXPECT_EQ(b.palette != nullptr, c.paletteSize > 0);
        for (int i = 0; i < c.paletteSize; ++i)
            EXPECT_EQ(b.palette[i], 0xff000000u);
    }
}

TEST(Bitmap, CopiesAreDeepForEveryFormat)
{
    // Walks the format codes as consecutive integers, so each value between the two ends must be a
    // valid format, or the writes below would go through a null pointer.
    for (int32_t format = kBitmap1; format <= kBitmap32; ++format) {
        SCOPED_TRACE(format);
        Bitmap source(3, 7, format);
        // Uses the padded row size, so the comparison further down covers the padding bytes as
        // well as the visible pixels.
        const size_t bytes = source.RowBytes() * 3;
        for (size_t i = 0; i < bytes; ++i)
            source.pixels[i] = uint8_t(i * 7 + 1);
        for (int i = 0; i < Bitmap::PaletteSize(format); ++i)
            source.palette[i] = 0x01020300u + uint32_t(i);

        Bitmap constructed(source);
        // Starts with pixels of another size and format, so the assignment has to replace an
        // existing allocation and not just fill an empty record.
        Bitmap assigned(1, 1, kBitmap32);
        assigned = source;
        for (const Bitmap* copy : {&constructed, &assigned}) {
            ASSERT_NE(copy->pixels, nullptr);
            EXPECT_NE(copy->pixels, source.pixels);
            EXPECT_TRUE(copy->ownsPixels);
            EXPECT_EQ(copy->width, 7u);
            EXPECT_EQ(copy->height, 3u);
            EXPECT_EQ(copy->format, format);
            EXPECT_EQ(std::memcmp(copy->pixels, source.pixels, bytes), 0);
            // Comparing the last entry, such as 255 for 8 bits, catches a palette copy that stops
            // short.
            if (Bitmap::PaletteSize(format) > 0) {
                ASSERT_NE(copy->palette, nullptr);
                EXPECT_NE(copy->palette, source.palette);
                EXPECT_EQ(copy->palette[Bitmap::PaletteSize(format) - 1],
                          source.palette[Bitmap::PaletteSize(format) - 1]);
            } else {
                EXPECT_EQ(copy->palette, nullptr);
            }
        }
        // Flipping every bit guarantees a changed byte, here 1 to 0xfe, so equality could only
        // mean shared pixels.
        source.pixels[0] ^= 0xff;
        EXPECT_NE(constructed.pixels[0], source.pixels[0]);
    }
}

// A one-row record over the caller's pixels, not owning them.
Bitmap Borrowed(uint8_t* pixels, uint32_t width, int32_t format)
{
    Bitmap b;
    b.pixels = pixels;
    b.width = width;
    b.height = 1;
    b.format = format;
    return b;
}

TEST(Bitmap, CopyingABorrowedPictureOwnsACopy)
{
    // Eight bytes are exactly one row for both uses below: 2 pixels of 32 bits, or 8 pixels of 8
    // bits, neither needing padding.
    uint8_t pixels[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    Bitmap borrowed = Borrowed(pixels, 2, kBitmap32);
    const Bitmap copy(borrowed);
    EXPECT_TRUE(copy.ownsPixels);
    EXPECT_NE(copy.pixels, pixels);
    EXPECT_EQ(copy.pixels[7], 8);
    borrowed.pixels = nullptr;  // the record never owned them

    // A palette format lent without a palette gets the fresh one rather than a null read.
    Bitmap noPalette = Borrowed(pixels, 8, kBitmap8);
    const Bitmap withPalette(noPalette);
    ASSERT_NE(withPalette.palette, nullptr);
    EXPECT_EQ(withPalette.palette[255], 0xff000000u);
    noPalette.pixels = nullptr;
}

TEST(Bitmap, AssigningAnEmptyBitmapFreesThePixels)
{
    Bitmap b(2, 2, kBitmap32);
    // Assigning an empty record must also reset the width and the ownership flag, or the target
    // would describe pixels it no longer has.
    b = Bitmap();
    EXPECT_EQ(b.pixels, nullptr);
    EXPECT_FALSE(b.ownsPixels);
    EXPECT_EQ(b.width, 0u);

    Bitmap self(2, 2, kBitmap8);
    uint8_t* before = self.pixels;
    // Assigning through a const reference to the same object would read freed memory if the old
    // pixels were released before copying. The unchanged pointer shows that nothing was
    // reallocated.
    const Bitmap& alias = self;
    self = alias;
    EXPECT_EQ(self.pixels, before);
}

TEST(Bitmap, OversizedRequestsGiveNoPixels)
{
    // The size is 0x10000 * 4 * 0x10000 = 2^34 bytes, which wraps to 0 in 32-bit arithmetic. The
    // refused request leaves the width at 0 too, so the record reads as empty.
    const Bitmap huge(0x10000, 0x10000, kBitmap32);  // 16 GiB
    EXPECT_EQ(huge.pixels, nullptr);
    EXPECT_FALSE(huge.ownsPixels);
    EXPECT_EQ(huge.width, 0u);
}

TEST(RectF, EmptinessAndContainment)
{
    EXPECT_TRUE(RectF().IsEmpty());
    EXPECT_EQ(RectF(), RectF(0, 0, -1, -1));
    // Empty means that the right or bottom lies before the left or top. Equal edges are not empty,
    // yet contain no point because the right and bottom are excluded.
    const RectF point(5, 5, 5, 5);
    EXPECT_FALSE(point.IsEmpty());
    EXPECT_FALSE(point.Contains({5, 5}));

    const RectF r(0, 0, 10, 20);
    EXPECT_TRUE(r.Contains({0, 0}));        // left and top inside
    EXPECT_TRUE(r.Contains({9.99f, 19.99f}));
    EXPECT_FALSE(r.Contains({10, 5}));      // right outside
    EXPECT_FALSE(r.Contains({5, 20}));      // bottom outside
    EXPECT_FALSE(r.Contains({-0.01f, 5}));
}

TEST(RectF, IntersectsOnlyWithPositiveArea)
{
    const RectF a(0, 0, 10, 10);
    struct Case {
        RectF other;
        bool intersects;
    } cases[] = {
        {RectF(5, 5, 15, 15), true},
        {RectF(10, 0, 20, 10), false},  // shares the right edge
        {RectF(0, 10, 10, 20), false},  // shares the bottom edge
        {RectF(2, 2, 3, 3), true},
        {RectF(), false},
        {RectF(20, 20, 30, 30), false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(a.Intersects(c.other), c.intersects);
        // Swapping the operands checks that the answer does not depend on which rectangle is
        // asked.
        EXPECT_EQ(c.other.Intersects(a), c.intersects);
    }
    EXPECT_FALSE(RectF().Intersects(RectF()));
}

TEST(RectF, IntersectAndUnionInPlace)
{
    RectF r(0, 0, 10, 10);
    // Takes the larger left and top and the smaller right and bottom: max(0, 5) = 5, max(0, -5) =
    // 0, min(10, 15) = 10, min(10, 5) = 5.
    r.Intersect(RectF(5, -5, 15, 5));
    EXPECT_EQ(r, RectF(5, 0, 10, 5));

    RectF touching(0, 0, 10, 10);
    // Intersects is false for this same pair, so a result that is not empty does not prove a
    // shared area.
    touching.Intersect(RectF(10, 0, 20, 10));
    EXPECT_EQ(touching, RectF(10, 0, 10, 10));  // zero width, not empty
    EXPECT_FALSE(touching.IsEmpty());

    RectF apart(0, 0, 1, 1);
    apart.Intersect(RectF(5, 5, 6, 6));
    EXPECT_TRUE(apart.IsEmpty());

    RectF withEmpty(0, 0, 10, 10);
    withEmpty.Intersect(RectF());
    EXPECT_EQ(withEmpty, RectF());

    RectF self(1, 2, 3, 4);
    // The argument is the object being changed, so the result must hold even as its own edges are
    // written.
    self.Intersect(self);
    EXPECT_EQ(self, RectF(1, 2, 3, 4));

    RectF u;
    // An empty rectangle adds nothing to a union. Merging its corners as ordinary numbers would
    // pull the left and top to 0 and give (0, 0, 3, 4).
    u.Union(RectF(1, 2, 3, 4));
    EXPECT_EQ(u, RectF(1, 2, 3, 4));
    u.Union(RectF());
    EXPECT_EQ(u, RectF(1, 2, 3, 4));
    u.Union(RectF(-1, 3, 2, 9));
    EXPECT_EQ(u, RectF(-1, 2, 3, 9));
}

TEST(DoublesNearlyEqual, UsesASinglePrecisionTolerance)
{
    // The pairs bracket the tolerance on both sides of 1.0: a difference of 0.000009 still counts
    // as equal, one of 0.00001 does not.
    EXPECT_FALSE(DoublesNearlyEqual(1.0, 1.00001));
    EXPECT_TRUE(DoublesNearlyEqual(1.0, 1.000009));
    EXPECT_TRUE(DoublesNearlyEqual(1.0, 0.999991));
    EXPECT_FALSE(DoublesNearlyEqual(1.0, 0.99999));
    EXPECT_TRUE(DoublesNearlyEqual(-5, -5));
}

}  // namespace
}  // namespace Mirelon::Display
