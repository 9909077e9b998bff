/*
 * Checks pictures from their stored bytes to the drawing calls of the marker, fill and line
 * symbols that use them. Sections are compared byte for byte, read back, and fed in damaged forms
 * that must raise. The symbol tests set a source picture, prepare or draw the symbol, and then
 * look at the prepared picture, at the calls on a RecordingCanvas or at the bounds. Pixel32 and
 * SetPixel32 translate between colour words and the bytes of a 32-bit picture, and Solid32 builds
 * one-coloured sources.
 */
#include "gis/map/picture_symbols.h"
#include "gis/map/tests/recording_canvas.h"
#include "gis/map/tests/symbol_test_support.h"
#include "gis/system/gis_exception.h"

#include <gtest/gtest.h>

#include <cmath>

namespace Mirelon::Mapping::test {
namespace {

using namespace System;

constexpr double kPi = 3.14159265358979323846;

// Colour word of pixel (x, memory row y) of a 32-bit picture.
Colour Pixel32(const Bitmap& b, int x, int y)
{
    // The bytes lie blue, green, red, alpha, while a colour word has red in its lowest byte, so
    // bytes 0 and 2 change places: blue, green, red, alpha of 00 00 ff ff read as 0xff0000ff.
    // Coordinates are not checked against the picture's size.
    const uint8_t* p = b.pixels + size_t(y) * b.RowBytes() + 4 * size_t(x);
    return Colour(p[2]) | Colour(p[1]) << 8 | Colour(p[0]) << 16 | Colour(p[3]) << 24;
}

void SetPixel32(Bitmap& b, int x, int y, Colour c)
{
    // The inverse of Pixel32: the same byte order and the same row counting, so a value set here
    // reads back unchanged there.
    uint8_t* p = b.pixels + size_t(y) * b.RowBytes() + 4 * size_t(x);
    p[0] = uint8_t(c >> 16);
    p[1] = uint8_t(c >> 8);
    p[2] = uint8_t(c);
    p[3] = uint8_t(c >> 24);
}

std::unique_ptr<Bitmap> Solid32(uint32_t w, uint32_t h, Colour c)
{
    // Bitmap takes the height before the width, the reverse of this function's parameters.
    // Swapping them would go unnoticed with square pictures but break the 40 x 20 and 3 x 2 ones.
    auto b = std::make_unique<Bitmap>(h, w, Display::kBitmap32);
    for (uint32_t y = 0; y < h; ++y)
        for (uint32_t x = 0; x < w; ++x)
            SetPixel32(*b, int(x), int(y), c);
    return b;
}

TEST(PictureSection, FourBitThreeByTwoHoldsTwoRowsOfFourBytesAndSixteenColours)
{
    Bitmap picture(2, 3, Display::kBitmap4);
    // Three 4-bit pixels need 12 bits, so each 4-byte row ends in 20 bits of padding. The padding
    // is not all zero here (the 3 and the 4 of the first row), which makes the test notice a
    // writer or reader that does not keep whole rows.
    const uint8_t rows[8] = {0x01, 0x23, 0x40, 0x00, 0x56, 0x78, 0x90, 0x00};
    std::copy(rows, rows + 8, picture.pixels);
    for (int i = 0; i < 16; ++i)
        picture.palette[i] = 0xff000000u | uint32_t(i * 0x111111);
    MemoryStream s;
    WritePicture(picture, s);
    std::string palette;
    for (int i = 0; i < 16; ++i) {
        char entry[16];
        // Each entry is spelled lowest byte first, so entry 1, the word 0xff111111, becomes
        // "111111ff".
        const uint32_t c = 0xff000000u | uint32_t(i * 0x111111);
        std::snprintf(entry, sizeof entry, "%02x%02x%02x%02x ", c & 0xff, (c >> 8) & 0xff,
                      (c >> 16) & 0xff, c >> 24);
        palette += entry;
    }
    const std::vector<uint8_t> expected = Hex(
        "01 55000000   # section: tag 1, length 85 (its own 4 bytes, 12 of header fields, 8 of\n"
        "              # rows, 64 of palette)\n"
        "03000000      # width 3\n"
        "02000000      # height 2\n"
        "01            # format 1: 4 bits per pixel\n"
        "01234000      # row 0: (4 x 3 + 31) / 32 x 4 = 4 bytes\n"
        "56789000      # row 1\n" +
        palette + "    # 16 palette colour words, little-endian\n");
    EXPECT_EQ(Bytes(s), expected);

    s.Seek(0, kSeekBegin);
    const std::unique_ptr<Bitmap> read = ReadPicture(s);
    ASSERT_NE(read, nullptr);
    EXPECT_EQ(read->width, 3u);
    EXPECT_EQ(read->height, 2u);
    EXPECT_EQ(read->format, Display::kBitmap4);
    EXPECT_TRUE(std::equal(rows, rows + 8, read->pixels));
    // The last entry is 15 x 0x111111 = 0xffffff with alpha ff. Finding it in place shows that the
    // palette was read to its end.
    EXPECT_EQ(read->palette[15], 0xffffffffu);
}

TEST(PictureSection, DamagedSectionsRaise)
{
    struct Case {
        const char* name;
        std::string hex;
        // The smallest length is 0d, 13 bytes: 4 for the length itself, 4 each for width and
        // height and 1 for the format. The case with rows has 0f, leaving 2 bytes where a row
        // needs 4. The palette case has 15, that is 21 bytes: 13, a row of 4 and one colour of 4,
        // where two colours need 8. The last case claims 64 bytes although the stream ends after
        // 13.
        bool throws;
    } cases[] = {
        {"empty picture", "01 0d000000 00000000 00000000 08", false},
        {"negative width", "01 0d000000 ffffffff 01000000 08", true},
        {"width 32768", "01 0d000000 00800000 01000000 08", true},
        {"height 32768", "01 0d000000 01000000 00800000 08", true},
        {"format 9", "01 0d000000 01000000 01000000 09", true},
        {"rows beyond the section", "01 0f000000 01000000 01000000 08 aabb", true},
        // One 1-bit row of 4 bytes but only one of the two palette colours.
        {"palette beyond the section", "01 15000000 01000000 01000000 00 00000000 000000ff", true},
        {"section beyond the stream", "01 40000000 01000000 01000000 08", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<uint8_t> bytes = Hex(c.hex);
        MemoryStream s(Blob(bytes));
        if (c.throws) {
            EXPECT_THROW(ReadPicture(s), GisException);
        } else {
            const std::unique_ptr<Bitmap> read = ReadPicture(s);
            ASSERT_NE(read, nullptr);
            // A picture of 0 x 0 is valid: the reader returns a Bitmap object, but one without
            // pixel memory, so callers must test pixels and not just the pointer.
            EXPECT_EQ(read->pixels, nullptr);
        }
    }
}

TEST(PictureMarker, OneBitPictureTakesTheSymbolsTwoColours)
{
    RecordingCanvas canvas;
    auto t = UnitTransformation();
    DrawContext context{&canvas, t.get()};
    auto bits = std::make_unique<Bitmap>(1, 2, Display::kBitmap1);
    // Bits count from the highest one: 0x40 is 01000000, so pixel 0 is clear and pixel 1 is set.
    // The clear bit takes the symbol's colour and the set bit the background colour.
    bits->pixels[0] = 0x40;  // pixel 0 is bit 0, pixel 1 is bit 1
    PictureMarkerSymbol marker;
    marker.SetSource(std::move(bits));
    marker.SetColor(0xff0000ff);                  // red
    marker.SetBackgroundColor(0xffffffff);        // white
    marker.SetTransparentColor(0xff00ff00);       // dropped for one-bit pictures
    Symbol::Prepare(marker, context);
    const Bitmap* prepared = marker.Prepared();
    ASSERT_NE(prepared, nullptr);
    EXPECT_EQ(prepared->format, Display::kBitmap32);
    EXPECT_EQ(Pixel32(*prepared, 0, 0), 0xff0000ffu);
    EXPECT_EQ(Pixel32(*prepared, 1, 0), 0xffffffffu);
    // Preparing the marker resets the setting itself to 0, so the green given above is gone from
    // the symbol afterwards.
    EXPECT_EQ(marker.TransparentColor(), 0u);
}

TEST(PictureMarker, TransparentColourInAThirtyTwoBitSourceItself)
{
    const Colour magenta = 0xffff00ff;
    struct Case {
        const char* name;
        Colour background;
        Colour expected;
    } cases[] = {
        {"background transparent: the pixel keeps its colour at alpha 0", 0x00000000, 0x00ff00ff},
        {"opaque background replaces it", 0xff123456, 0xff123456},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RecordingCanvas canvas;
        auto t = UnitTransformation();
        DrawContext context{&canvas, t.get()};
        auto source = Solid32(2, 2, 0xff00ff00);
        // One magenta pixel among green ones: it must change, while the pixel at (0, 0) shows that
        // other colours are left alone.
        SetPixel32(*source, 1, 0, magenta);
        PictureMarkerSymbol marker;
        marker.SetSource(std::move(source));
        marker.SetTransparentColor(magenta);
        marker.SetBackgroundColor(c.background);
        Symbol::Prepare(marker, context);
        // The replacement is written into the caller's picture, with no copy made. Once prepared,
        // the source no longer holds the original magenta pixel.
        ASSERT_EQ(marker.Prepared(), marker.Source());  // a 32-bit source is its own picture
        EXPECT_EQ(Pixel32(*marker.Source(), 1, 0), c.expected);
        EXPECT_EQ(Pixel32(*marker.Source(), 0, 0), 0xff00ff00u);
    }
}

TEST(PictureMarker, FitsTheSquareOfItsSizeKeepingTheAspectRatio)
{
    struct Case {
        const char* name;
        double sizeMm;
        size_t draws;
        // The factor is the smaller of 30 / 40 = 0.75 and 30 / 20 = 1.5, so the longer side fills
        // the square and the picture is drawn 30 x 15.
        double scale;
    } cases[] = {
        {"8 mm: s = 30, 40 x 20 at 0.75", 8.0, 2, 0.75},
        {"size 0 draws nothing", 0.0, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RecordingCanvas canvas;
        auto t = UnitTransformation();
        // The map's rotation differs from the marker's angle so that the expected sum shows both
        // took part.
        t->rotation = 10;
        DrawContext context{&canvas, t.get()};
        PictureMarkerSymbol marker;
        marker.SetSource(Solid32(40, 20, 0xff0000ff));
        marker.SetSize(c.sizeMm);
        marker.SetAngle(20);
        marker.SetOffset(1, 0);
        Symbol::Draw(marker, context, MakeShape(ravel::shape_general_multipoint, {{10, 90, 50, 50}}));
        // The multipoint has two points, hence two calls at 8 mm. A size of 0 must give none, and
        // the remaining checks would have no call to look at.
        ASSERT_EQ(canvas.calls.size(), c.draws);
        if (!c.draws)
            continue;
        EXPECT_EQ(marker.DeviceSize(), 30.0f);
        const Call& call = canvas.calls[0];
        EXPECT_EQ(call.op, "bitmapturned");
        EXPECT_DOUBLE_EQ(call.scale, c.scale);
        // The angles 10 and 20 add up to 30, and the sign flips for the device.
        EXPECT_DOUBLE_EQ(call.angle, -30);
        EXPECT_EQ(call.flags, 0);  // rows bottom-up
        EXPECT_NEAR(call.points[0].x, 10 + marker.DeviceOffset().x, 0.001);
        EXPECT_EQ(call.bitmap, marker.Prepared());
        RectF bounds;
        const PointF at{0, 0};
        const int32_t one = 1;
        marker.GetDeviceBounds(&at, &one, 1, context, bounds);
        // The 30 x 15 picture turned by 30 degrees is wider than the square of the size.
        EXPECT_NEAR(bounds.Width(), 30 * std::cos(kPi / 6) + 15 * std::sin(kPi / 6), 0.001);
        EXPECT_NEAR(bounds.Height(), 30, 0.001);
    }
}

TEST(PictureMarker, BoundsHoldTheTurnedPicture)
{
    // A square picture filling the 30 x 30 square: turned by 45 degrees its corners reach
    // 15 times the square root of two from the point, and by 90 degrees no farther than 15.
    struct Case {
        double angle;
        // The greatest distance from the point along either axis; for 45 degrees this is about
        // 21.2. The picture is square, so a quarter turn brings back the plain 15.
        double half;
    } cases[] = {{45, 15 * std::sqrt(2.0)}, {90, 15}, {0, 15}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.angle);
        RecordingCanvas canvas;
        auto t = UnitTransformation();
        DrawContext context{&canvas, t.get()};
        PictureMarkerSymbol marker;
        marker.SetSource(Solid32(40, 40, 0xff0000ff));
        marker.SetAngle(c.angle);
        Symbol::Prepare(marker, context);
        RectF bounds;
        const PointF at{50, 50};
        const int32_t one = 1;
        marker.GetDeviceBounds(&at, &one, 1, context, bounds);
        EXPECT_NEAR(bounds.x1, 50 - c.half, 0.001);
        EXPECT_NEAR(bounds.y1, 50 - c.half, 0.001);
        EXPECT_NEAR(bounds.x2, 50 + c.half, 0.001);
        EXPECT_NEAR(bounds.y2, 50 + c.half, 0.001);
    }
}

TEST(PictureFill, CannotDrawWithoutAPictureAndTilesThePreparedOne)
{
    RecordingCanvas canvas;
    auto t = UnitTransformation();
    DrawContext context{&canvas, t.get()};
    const ravel::shp_t square =
        MakeShape(ravel::shape_general_polygon, {{10, 10, 50, 10, 50, 50, 10, 10}});
    PictureFillSymbol fill;
    Symbol::Draw(fill, context, square);
    // Without a source the fill reports that it can't draw, and drawing it anyway is harmless: no
    // call is recorded.
    EXPECT_FALSE(fill.CanDraw(square));
    EXPECT_TRUE(canvas.calls.empty());

    fill.Pattern().SetSource(Solid32(4, 4, 0xff00ff00));
    fill.Pattern().SetScaleX(2);
    fill.Pattern().SetScaleY(0.5);
    Symbol::Draw(fill, context, square);
    ASSERT_EQ(canvas.calls.size(), 1u);
    const Call& c = canvas.calls[0];
    EXPECT_EQ(c.op, "polygon");
    // The fill draws no outline of its own; the picture comes in through the brush's pattern.
    EXPECT_EQ(c.pen.style, Display::kPenNoLine);
    EXPECT_EQ(c.brush.style, Display::kBrushPattern);
    ASSERT_NE(c.brush.pattern, nullptr);
    // The tile is scaled while it is prepared: 4 x 2 = 8 wide and 4 x 0.5 = 2 high. Unequal
    // factors reveal an exchange of the two axes.
    EXPECT_EQ(c.brush.pattern->width, 8u);
    EXPECT_EQ(c.brush.pattern->height, 2u);
}

TEST(PictureFill, OlderStreamsHoldThePatternInline)
{
    struct Case {
        uint8_t tag;
        // Tag 1 has no scales in the stream, so the symbol must come out with 1.0 for both.
        double scaleX, scaleY;  // expected
    } cases[] = {{2, 2.5, 0.5}, {1, 1.0, 1.0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(int(c.tag));
        MemoryStream s;
        {
            PictureFillSymbol base;
            base.SetColor(0xff0000ff);
            // The inner block ends the writer's life before the 77 is written, which keeps the
            // sentinel outside the section.
            SectionWriter section(s, c.tag);
            // The qualified call bypasses the virtual one, so just the FillSymbol part is written.
            // A plain Save would call the override and put the current layout inside the old
            // section.
            static_cast<const FillSymbol&>(base).FillSymbol::Save(s);
            WriteByte(s, 1);
            WritePicture(*Solid32(3, 2, 0xff00ff00), s);
            // The cast keeps the bits: the word goes through a signed integer and must read back
            // as the same colour. Foreground comes before transparent, and the two values differ
            // so that a swap shows.
            WriteInt32(s, int32_t(0xff111111));  // foreground
            WriteInt32(s, int32_t(0xff222222));  // transparent
            if (c.tag == 2) {
                WriteDouble(s, 2.5);
                WriteDouble(s, 0.5);
            }
        }
        WriteInt32(s, 77);
        s.Seek(0, kSeekBegin);
        PictureFillSymbol fill;
        fill.Load(s);
        // Reading 77 shows that Load stopped at the section's end for both tags, with or without
        // the 16 bytes of scales.
        EXPECT_EQ(ReadInt32(s), 77);
        EXPECT_EQ(fill.Color(), 0xff0000ffu);
        const PicturePattern& p = static_cast<const PictureFillSymbol&>(fill).Pattern();
        ASSERT_NE(p.Source(), nullptr);
        EXPECT_EQ(p.Source()->width, 3u);
        EXPECT_EQ(p.ForegroundColor(), 0xff111111u);
        EXPECT_EQ(p.TransparentColor(), 0xff222222u);
        EXPECT_EQ(p.ScaleX(), c.scaleX);
        EXPECT_EQ(p.ScaleY(), c.scaleY);
    }
}

TEST(PictureLine, StrokesWithThePreparedPicture)
{
    RecordingCanvas canvas;
    auto t = UnitTransformation();
    DrawContext context{&canvas, t.get()};
    PictureLineSymbol line;
    line.SetColor(0xff0000ff);
    line.SetWidth(2);
    line.Pattern().SetSource(Solid32(4, 4, 0xff00ff00));
    Symbol::Draw(line, context, Line({10, 10, 90, 10}));
    ASSERT_EQ(canvas.calls.size(), 1u);
    EXPECT_EQ(canvas.calls[0].op, "polyline");
    // The pointers are compared, not the pixels: the pen must refer to the very picture the
    // pattern holds. The next check rules out a match of two nulls.
    EXPECT_EQ(canvas.calls[0].pen.pattern, line.Pattern().Prepared());
    EXPECT_NE(line.Pattern().Prepared(), nullptr);
}

}  // namespace
}  // namespace Mirelon::Mapping::test
