/*
 * Fixes how a device context keeps state, draws, clips and copies, by drawing on small surfaces
 * and comparing single pixels or whole rows and columns. RowPattern and ColumnPattern turn a run
 * of pixels into a string with # where the given colour is found, so an expected picture can be
 * read off the test. Tests share no context, but the object counts and the screen format override
 * outlive a single test: counts are therefore compared with a value taken at the start, and the
 * override is cleared as soon as it has served.
 */
#include "platform/device_context.h"

#include <gtest/gtest.h>

#include <climits>
#include <string>

#include "platform/object_counts.h"
#include "platform/tests/drawing_support.h"
#include "platform/png_file.h"
#include "platform/screen.h"

namespace platform {
namespace {

using namespace test_support;

TEST(DeviceContextState, NewContextHoldsTheDefaults) {
    auto dc = WhiteContext(4, 4);
    EXPECT_EQ(dc->CurrentPen()->Style(), PenStyle::Solid);
    EXPECT_EQ(dc->CurrentPen()->Colour(), kBlack);
    EXPECT_EQ(dc->CurrentBrush()->Colour(), kWhite);
    EXPECT_EQ(dc->GetTextColour(), kBlack);
    EXPECT_EQ(dc->GetBackgroundColour(), kWhite);
    EXPECT_EQ(dc->GetBackgroundMode(), BackgroundMode::Opaque);
    EXPECT_EQ(dc->GetDrawMode(), DrawMode::Copy);
    EXPECT_EQ(dc->GetPolyFillMode(), FillMode::Alternate);
    const DeviceCaps caps = dc->GetDeviceCaps();
    EXPECT_EQ(caps.technology, DeviceTechnology::RasterDisplay);
    EXPECT_EQ(caps.horizontalResolution, 4);
    EXPECT_EQ(caps.logicalPixelsPerInchX, 96);
    EXPECT_EQ(caps.logicalPixelsPerInchY, 96);
    Rect box;
    // ClipKind::None means that no clip is set, yet the box is still filled in, with the whole
    // surface.
    EXPECT_EQ(dc->GetClipBox(&box), ClipKind::None);
    EXPECT_EQ(box, (Rect{0, 0, 4, 4}));
}

TEST(DeviceContextState, CapabilitiesCanBeSetForPrinting) {
    auto dc = WhiteContext(4, 4);
    // The two values differ so that mixing up the axes would show.
    dc->SetLogicalPixelsPerInch(600, 300);
    dc->SetTechnology(DeviceTechnology::RasterPrinter);
    dc->SetLogicalPixelsPerInch(0, -1);  // ignored
    const DeviceCaps caps = dc->GetDeviceCaps();
    EXPECT_EQ(caps.logicalPixelsPerInchX, 600);
    EXPECT_EQ(caps.logicalPixelsPerInchY, 300);
    EXPECT_EQ(caps.technology, DeviceTechnology::RasterPrinter);
}

TEST(DeviceContextState, SaveAndRestoreBringBackTheWholeState) {
    auto dc = WhiteContext(10, 10);
    auto pen = CreatePen(PenStyle::Dash, 2, kRed);
    const int level = dc->SaveState();
    EXPECT_EQ(level, 1);
    dc->SelectPen(pen);
    dc->SetTextColour(kRed);
    dc->SetViewportOrigin({3, 4});
    dc->SetClipRect({1, 1, 5, 5});
    dc->SetDrawMode(DrawMode::Xor);
    dc->SetTextAlign({HorizontalAlign::Right, VerticalAlign::Baseline});
    dc->MoveTo(7, 7);
    // SaveState returns the depth after saving, so the nested save gives 2 where the first gave 1.
    EXPECT_EQ(dc->SaveState(), 2);
    dc->SetTextColour(kBlue);
    // A negative argument counts back from the latest save. This undoes only the second one, so
    // the text colour returns to the red that was set before it, not to the default.
    EXPECT_TRUE(dc->RestoreState(-1));
    EXPECT_EQ(dc->GetTextColour(), kRed);
    // A positive argument names a level as SaveState returned it. Restoring level 1 also uses it
    // up, which is why both forms of the call fail at the end of the test.
    EXPECT_TRUE(dc->RestoreState(level));
    EXPECT_EQ(dc->CurrentPen()->Style(), PenStyle::Solid);
    EXPECT_EQ(dc->GetTextColour(), kBlack);
    EXPECT_EQ(dc->GetViewportOrigin(), (Point{0, 0}));
    EXPECT_EQ(dc->GetDrawMode(), DrawMode::Copy);
    EXPECT_EQ(dc->GetTextAlign(), TextAlign{});
    EXPECT_EQ(dc->GetCurrentPosition(), (Point{0, 0}));
    Rect box;
    EXPECT_EQ(dc->GetClipBox(&box), ClipKind::None);
    EXPECT_FALSE(dc->RestoreState(1));  // nothing saved any more
    EXPECT_FALSE(dc->RestoreState(-1));
}

TEST(DrawObjects, CountsFollowCreateSelectAndDelete) {
    const long pens = GetObjectCounts(ObjectKind::Pen).live;
    const long created = GetObjectCounts(ObjectKind::Pen).created;
    // Made after the counts were taken, so the checks below also require that the pen it starts
    // with does not show up as a new one.
    auto dc = WhiteContext(4, 4);
    {
        auto pen = CreatePen(PenStyle::Solid, 1, kRed);
        auto original = dc->SelectPen(pen);
        EXPECT_EQ(GetObjectCounts(ObjectKind::Pen).live, pens + 1);
        pen.reset();  // deleted while selected: lives on in the context
        EXPECT_EQ(GetObjectCounts(ObjectKind::Pen).live, pens + 1);
        // Putting the first pen back makes the context let go of the red one. That was the last
        // reference, so the live count drops to its starting value while the created count stays
        // one higher.
        dc->SelectPen(original);
    }
    EXPECT_EQ(GetObjectCounts(ObjectKind::Pen).live, pens);
    EXPECT_EQ(GetObjectCounts(ObjectKind::Pen).created, created + 1);

    const long brushes = GetObjectCounts(ObjectKind::Brush).live;
    const long fonts = GetObjectCounts(ObjectKind::Font).live;
    const long regions = GetObjectCounts(ObjectKind::Region).live;
    // Read while dc already exists, so only the second context below can change it.
    const long contexts = GetObjectCounts(ObjectKind::DeviceContext).live;
    {
        auto brush = CreateSolidBrush(kRed);
        auto font = CreateFont(FontSpec{});
        auto region = CreateRectRegion({0, 0, 2, 2});
        auto other = DeviceContext::CreateCompatible(*dc);
        EXPECT_EQ(GetObjectCounts(ObjectKind::Brush).live, brushes + 1);
        EXPECT_EQ(GetObjectCounts(ObjectKind::Font).live, fonts + 1);
        EXPECT_EQ(GetObjectCounts(ObjectKind::Region).live, regions + 1);
        EXPECT_EQ(GetObjectCounts(ObjectKind::DeviceContext).live, contexts + 1);
        dc->SetClipRegion(region.get());  // the context keeps a copy, not the region
    }
    EXPECT_EQ(GetObjectCounts(ObjectKind::Brush).live, brushes);
    EXPECT_EQ(GetObjectCounts(ObjectKind::Font).live, fonts);
    // dc still has its clip set here; had it held on to the region object, this count would be one
    // too high.
    EXPECT_EQ(GetObjectCounts(ObjectKind::Region).live, regions);
    EXPECT_EQ(GetObjectCounts(ObjectKind::DeviceContext).live, contexts);
}

TEST(DrawObjects, FaceNamesAreCutTo31Units) {
    FontSpec spec;
    spec.faceName = std::u16string(40, u'A');
    EXPECT_EQ(CreateFont(spec)->Spec().faceName.size(), 31u);
    spec.faceName = std::u16string(30, u'A') + u"\U0001F600";  // the pair would straddle unit 31
    // The string has 32 units, the last two being one surrogate pair. Cutting at 31 would leave
    // half a pair, so the whole pair goes and 30 units remain.
    EXPECT_EQ(CreateFont(spec)->Spec().faceName, std::u16string(30, u'A'));
    EXPECT_FALSE(PenStyleFromCode(6));
    EXPECT_EQ(PenStyleFromCode(4), PenStyle::DashDotDot);
}

TEST(DrawObjects, InvalidRegionInputIsRefused) {
    const Point pts[] = {{0, 0}, {4, 0}, {4, 4}};
    const int negative[] = {-1};
    const int three[] = {3};
    EXPECT_FALSE(CreatePolyPolygonRegion(nullptr, three, 1, FillMode::Alternate));
    EXPECT_FALSE(CreatePolyPolygonRegion(pts, negative, 1, FillMode::Alternate));
    EXPECT_FALSE(CreatePolyPolygonRegion(pts, three, 0, FillMode::Alternate));
    // The same points and count as in the refused calls, now with nothing wrong, which shows that
    // the null pointer, the negative count and the ring count of 0 caused the refusals.
    EXPECT_TRUE(CreatePolyPolygonRegion(pts, three, 1, FillMode::Alternate));
}

TEST(DrawObjects, RegionWithVerticesAtTheIntLimitsContainsTheRightPoints) {
    // Edge differences here exceed int; the test runs under UBSan, so an int overflow fails it.
    // The hypotenuse runs along x + y = -1, so pixels with x + y < -2 lie inside.
    const Point pts[] = {{INT_MIN, INT_MIN}, {INT_MAX, INT_MIN}, {INT_MIN, INT_MAX}};
    const int three[] = {3};
    // A single ring that does not cross itself encloses the same points under either rule, so both
    // modes must agree.
    for (FillMode mode : {FillMode::Alternate, FillMode::Winding}) {
        auto region = CreatePolyPolygonRegion(pts, three, 1, mode);
        ASSERT_TRUE(region);
        EXPECT_TRUE(region->Contains(-10, -10));
        EXPECT_TRUE(region->Contains(INT_MIN, INT_MIN));
        // The sum INT_MAX - 2 + INT_MIN is -3, just inside the limit of -2.
        EXPECT_TRUE(region->Contains(INT_MAX - 2, INT_MIN));
        EXPECT_FALSE(region->Contains(10, 10));
        // The true sum is 2^32 - 4, far outside. Wrapped to 32 bits it would be -4 and look like a
        // point inside.
        EXPECT_FALSE(region->Contains(INT_MAX - 1, INT_MAX - 1));
        EXPECT_FALSE(region->Contains(0, 0));
    }
}

// --- Primitives

TEST(Primitives, RectangleExcludesRightAndBottomEdges) {
    auto dc = WhiteContext(12, 12);
    dc->SelectBrush(CreateSolidBrush(kBlue));
    dc->SelectPen(CreatePen(PenStyle::Solid, 1, kRed));
    dc->Rectangle(1, 2, 9, 8);
    // The box 1, 2, 9, 8 covers columns 1 to 8 and rows 2 to 7, so row 2 is the top edge and row 7
    // the bottom one.
    EXPECT_EQ(RowPattern(*dc, 2, 0, 12, kRed), ".########...");
    EXPECT_EQ(RowPattern(*dc, 7, 0, 12, kRed), ".########...");
    EXPECT_EQ(RowPattern(*dc, 4, 0, 12, kRed), ".#......#...");
    EXPECT_EQ(RowPattern(*dc, 4, 0, 12, kBlue), "..######....");
    EXPECT_EQ(ColumnPattern(*dc, 1, 0, 12, kRed), "..######....");
    // Column 9 and row 8 are the excluded edges, so these pixels keep the background.
    EXPECT_EQ(dc->GetPixel(9, 4), kWhite);
    EXPECT_EQ(dc->GetPixel(4, 8), kWhite);
}

TEST(Primitives, WidePenOutlinesRectangleFromInside) {
    auto dc = WhiteContext(12, 12);
    dc->SelectBrush(NullBrush());
    dc->SelectPen(CreatePen(PenStyle::Solid, 3, kRed));
    dc->Rectangle(0, 0, 10, 10);
    // The three pixels of pen width all lie within the box: columns 0 to 2 on the left and 7 to 9
    // on the right. A stroke centred on the edge would spill past it.
    EXPECT_EQ(RowPattern(*dc, 5, 0, 12, kRed), "###....###..");
    EXPECT_EQ(RowPattern(*dc, 1, 0, 12, kRed), "##########..");
}

TEST(Primitives, EllipseReachesItsBoxAtTheExtremePoints) {
    auto dc = WhiteContext(24, 24);
    dc->SelectBrush(CreateSolidBrush(kBlue));
    dc->SelectPen(CreatePen(PenStyle::Solid, 1, kRed));
    dc->Ellipse(2, 4, 21, 15);              // centre (11.5, 9.5), radii 9.5 x 5.5
    EXPECT_EQ(dc->GetPixel(2, 9), kRed);    // leftmost
    EXPECT_EQ(dc->GetPixel(20, 9), kRed);   // rightmost
    EXPECT_EQ(dc->GetPixel(11, 4), kRed);   // top
    EXPECT_EQ(dc->GetPixel(11, 14), kRed);  // bottom
    // One step beyond each extreme must stay white. The right and bottom edges, 21 and 15, are
    // exclusive, so the last column drawn is 20 and the last row 14.
    EXPECT_EQ(dc->GetPixel(1, 9), kWhite);
    EXPECT_EQ(dc->GetPixel(21, 9), kWhite);
    EXPECT_EQ(dc->GetPixel(11, 3), kWhite);
    EXPECT_EQ(dc->GetPixel(11, 15), kWhite);
    EXPECT_EQ(dc->GetPixel(11, 9), kBlue);  // interior
    EXPECT_EQ(dc->GetPixel(2, 4), kWhite);  // corner of the box is outside
}

TEST(Primitives, LineToExcludesTheEndPointAndMovesThePosition) {
    auto dc = WhiteContext(10, 10);
    dc->MoveTo(1, 1);
    dc->LineTo(6, 1);
    EXPECT_EQ(RowPattern(*dc, 1, 0, 10, kBlack), ".#####....");
    EXPECT_EQ(dc->GetCurrentPosition(), (Point{6, 1}));
    // Starts on (6, 1), the pixel the first line left out, so joined lines meet without a gap and
    // without drawing the corner twice.
    dc->LineTo(6, 6);
    EXPECT_EQ(ColumnPattern(*dc, 6, 0, 10, kBlack), ".#####....");
    // A diagonal sets one pixel per column.
    dc->MoveTo(0, 9);
    dc->LineTo(4, 5);
    for (int i = 0; i < 4; ++i) EXPECT_EQ(dc->GetPixel(i, 9 - i), kBlack) << i;
    EXPECT_EQ(dc->GetPixel(4, 5), kWhite);
}

struct DashCase {
    PenStyle style;
    const char* pattern;  // row of a line of 20 pixels from x = 0
};

// At width 1 a dash is 3 pixels, a dot 1 and a gap 2. DashDot therefore repeats after 3 + 2 + 1 +
// 2 = 8 pixels and DashDotDot after 11, so the 20 pixels of the line show where the pattern starts
// again.
TEST(Primitives, DashedPensLeaveGaps) {
    // clang-format off
    const DashCase cases[] = {
        {PenStyle::Solid, "####################"},
        {PenStyle::Dash, "###..###..###..###.."},
        {PenStyle::Dot, "#..#..#..#..#..#..#."},
        {PenStyle::DashDot, "###..#..###..#..###."},
        {PenStyle::DashDotDot, "###..#..#..###..#..#"},
        {PenStyle::None, "...................."},
    };
    // clang-format on
    for (const DashCase& c : cases) {
        auto dc = WhiteContext(24, 3);
        dc->SelectPen(CreatePen(c.style, 1, kRed));
        dc->MoveTo(0, 1);
        dc->LineTo(20, 1);
        EXPECT_EQ(RowPattern(*dc, 1, 0, 20, kRed), c.pattern) << int(c.style);
    }
}

TEST(Primitives, WideDashesScaleWithTheWidth) {
    auto dc = WhiteContext(40, 6);
    // The pen width multiplies the runs: 3 on and 2 off at width 1 become 6 and 4, a period of 10.
    dc->SelectPen(CreatePen(PenStyle::Dash, 2, kRed));
    dc->MoveTo(0, 2);
    dc->LineTo(30, 2);
    // Dashes of 6, gaps of 4; the stroke spans y 1.5 to 3.5, so rows 1 and 2 (a centre on the
    // top edge is inside, on the bottom edge outside).
    EXPECT_EQ(RowPattern(*dc, 2, 0, 30, kRed), "######....######....######....");
    // The line at y 2 runs through the pixel centres at 2.5 and reaches 1 to either side. The
    // centre of row 1, at 1.5, lies on the top edge and counts; that of row 3, at 3.5, lies on the
    // bottom edge and does not.
    EXPECT_EQ(ColumnPattern(*dc, 1, 0, 6, kRed), ".##...");
}

TEST(Primitives, PolyPolygonAlternateFillLeavesTheHole) {
    auto dc = WhiteContext(12, 12);
    dc->SelectPen(NullPen());
    dc->SelectBrush(CreateSolidBrush(kBlue));
    const Point pts[] = {{1, 1}, {11, 1}, {11, 11}, {1, 11}, {4, 4}, {8, 4}, {8, 8}, {4, 8}};
    // Splits the flat point array into an outer and an inner square of four points each, both
    // listed in the same direction.
    const int counts[] = {4, 4};
    ASSERT_TRUE(dc->PolyPolygon(pts, counts, 2));
    // A context starts with Alternate fill. A ray from inside the inner square crosses two edges,
    // an even number, so columns 4 to 7 stay empty.
    EXPECT_EQ(RowPattern(*dc, 6, 0, 12, kBlue), ".###....###.");
    EXPECT_EQ(RowPattern(*dc, 2, 0, 12, kBlue), ".##########.");
    // Winding: both rings run the same way, so the hole fills.
    dc->SetPolyFillMode(FillMode::Winding);
    dc->PolyPolygon(pts, counts, 2);
    EXPECT_EQ(RowPattern(*dc, 6, 0, 12, kBlue), ".##########.");
}

TEST(Primitives, WideSolidLinesCoverTheirWidthWithRoundEnds) {
    auto dc = WhiteContext(20, 9);
    dc->SelectPen(CreatePen(PenStyle::Solid, 3, kRed));
    dc->MoveTo(5, 4);
    dc->LineTo(14, 4);
    // The stroke reaches 1.5 to either side of the row centre at 4.5, from 3 to 6, which is rows 3
    // to 5. Along the line it runs from 5.5 - 1.5 = 4 to 14.5 + 1.5 = 16, so unlike with a pen of
    // width 1 the end point is covered.
    EXPECT_EQ(ColumnPattern(*dc, 9, 0, 9, kRed), "...###...");
    // The round ends reach 1.5 pixels beyond both end points on the centre row.
    EXPECT_EQ(RowPattern(*dc, 4, 0, 20, kRed), "....############....");
    // One row off the centre the end arcs have turned inward.
    EXPECT_EQ(RowPattern(*dc, 3, 5, 15, kRed), "##########");
    EXPECT_EQ(dc->GetPixel(3, 3), kWhite);
    EXPECT_EQ(dc->GetPixel(16, 3), kWhite);
}

TEST(Primitives, PolylineInXorSetsEveryVertexOnce) {
    auto dc = WhiteContext(10, 10);
    dc->SetDrawMode(DrawMode::Xor);
    dc->SelectPen(CreatePen(PenStyle::Solid, 1, kWhite));
    // White over white in Xor gives black, and a second hit turns it white again. A corner drawn
    // by both of its segments would thus leave a gap in the patterns below, and so would the start
    // point, which is listed again to close the path.
    const Point pts[] = {{1, 1}, {6, 1}, {6, 6}, {1, 6}, {1, 1}};
    ASSERT_TRUE(dc->Polyline(pts, 5));
    EXPECT_EQ(RowPattern(*dc, 1, 0, 10, kBlack), ".######...");
    EXPECT_EQ(RowPattern(*dc, 6, 0, 10, kBlack), ".######...");
    EXPECT_EQ(ColumnPattern(*dc, 6, 0, 10, kBlack), ".######...");
}

TEST(Primitives, InvalidPolygonInputIsRefused) {
    auto dc = WhiteContext(4, 4);
    const Point pts[] = {{0, 0}, {3, 0}};
    const int bad[] = {2, -1};
    EXPECT_FALSE(dc->PolyPolygon(pts, bad, 2));
    // Only the first count is used here, so the -1 plays no part in this refusal.
    EXPECT_FALSE(dc->PolyPolygon(nullptr, bad, 1));
    // One point makes no segment.
    EXPECT_FALSE(dc->Polyline(pts, 1));
    EXPECT_FALSE(dc->Polyline(nullptr, 2));
}

TEST(Primitives, HugeCoordinatesAreClippedNotWalked) {
    auto dc = WhiteContext(10, 10);
    dc->MoveTo(-2000000000, 5);
    // The line is 4000000000 pixels long, more than int can hold and far too many to step through
    // for the ten that land on the surface.
    dc->LineTo(2000000000, 5);
    EXPECT_EQ(RowPattern(*dc, 5, 0, 10, kBlack), "##########");
    const Point pts[] = {{-2000000000, -2000000000}, {2000000000, -2000000000}, {0, 2000000000}};
    dc->SelectBrush(CreateSolidBrush(kBlue));
    dc->SelectPen(NullPen());
    EXPECT_TRUE(dc->Polygon(pts, 3));
    // The triangle narrows from the top to its lowest point; near y 0 it still spans about
    // -1000000000 to 1000000000, so the whole surface lies inside.
    EXPECT_EQ(dc->GetPixel(5, 5), kBlue);
}

TEST(Primitives, XorTwiceRestoresThePixels) {
    auto dc = WhiteContext(20, 20);
    dc->SelectBrush(CreateSolidBrush(MakeRgb(10, 200, 30)));
    dc->Rectangle(0, 0, 20, 10);  // some colour to start from
    std::vector<Rgb> before;
    for (int y = 0; y < 20; ++y)
        for (int x = 0; x < 20; ++x) before.push_back(dc->GetPixel(x, y));
    dc->SetDrawMode(DrawMode::Xor);
    dc->SelectBrush(CreateSolidBrush(kWhite));
    dc->SelectPen(CreatePen(PenStyle::Solid, 3, kWhite));
    const Point pts[] = {{2, 2}, {17, 4}, {9, 18}};
    // Xor with the same value twice gives back the start value, whatever the order. Shapes may
    // therefore overlap within a pass, as long as the second pass touches exactly the same pixels
    // as often as the first.
    for (int pass = 0; pass < 2; ++pass) {
        dc->Polygon(pts, 3);
        dc->Ellipse(3, 3, 15, 12);
        dc->MoveTo(0, 19);
        dc->LineTo(19, 0);
        if (pass == 0) {
            // Checks halfway that something was drawn, since otherwise the final comparison would
            // hold for a context that draws nothing. The list is filled row by row, so pixel (9,
            // 14) is at 14 * 20 + 9.
            EXPECT_NE(dc->GetPixel(9, 14), before[14 * 20 + 9]);  // inside the triangle only
        }
    }
    std::vector<Rgb> after;
    for (int y = 0; y < 20; ++y)
        for (int x = 0; x < 20; ++x) after.push_back(dc->GetPixel(x, y));
    EXPECT_EQ(before, after);
}

TEST(Primitives, XorInvertsUnderAWhiteBrush) {
    auto dc = WhiteContext(6, 6);
    dc->SelectPen(NullPen());
    dc->SelectBrush(CreateSolidBrush(kWhite));
    dc->SetDrawMode(DrawMode::Xor);
    dc->Rectangle(0, 0, 3, 3);
    // The white brush flips all the colour bits, so the white background turns black.
    EXPECT_EQ(dc->GetPixel(1, 1), kBlack);
    EXPECT_EQ(dc->GetPixel(4, 4), kWhite);
}

TEST(Primitives, SetAndGetPixelFollowTheOriginAndTheFormat) {
    auto dc = WhiteContext(5, 5, RowOrder::BottomUp, PixelFormat::Rgb565);
    dc->SetViewportOrigin({1, 2});
    // SetPixel returns the colour as stored, not as asked for: 255 loses its low 3 bits in red and
    // blue and its low 2 in green.
    EXPECT_EQ(dc->SetPixel(0, 0, MakeRgb(255, 255, 255)), MakeRgb(248, 252, 248));
    EXPECT_EQ(dc->GetPixel(0, 0), MakeRgb(248, 252, 248));
    Argb raw = 0;
    // The surface knows nothing of the viewport origin, so logical (0, 0) is read at (1, 2).
    dc->CurrentSurface()->ReadPixel(1, 2, &raw);
    EXPECT_EQ(raw, MakeArgb(0xff, 248, 252, 248));
    EXPECT_EQ(dc->GetPixel(10, 10), kInvalidColour);
    // With the origin at (1, 2) this is device pixel (-4, 2), left of the surface.
    EXPECT_EQ(dc->SetPixel(-5, 0, kRed), kInvalidColour);
}

TEST(Primitives, FillRectCopiesWithoutPenWhateverTheMode) {
    auto dc = WhiteContext(6, 6);
    dc->SetDrawMode(DrawMode::Xor);
    dc->SetViewportOrigin({1, 1});
    // Red combined with the white background in Xor would come out as cyan, so finding red shows
    // that the draw mode is passed over.
    dc->FillRect({0, 0, 2, 2}, *CreateSolidBrush(kRed));
    // Patterns take logical coordinates too: starting at -1 makes the string begin at device
    // column 0.
    EXPECT_EQ(RowPattern(*dc, 1, -1, 5, kRed), ".##...");
    EXPECT_EQ(RowPattern(*dc, 3, -1, 5, kRed), "......");
}

// --- Clipping

TEST(Clipping, RectangleClipLimitsDrawing) {
    auto dc = WhiteContext(12, 12);
    dc->SetViewportOrigin({1, 0});
    EXPECT_EQ(dc->SetClipRect({3, 3, 8, 8}), ClipKind::Rectangle);  // device pixels
    Rect box;
    EXPECT_EQ(dc->GetClipBox(&box), ClipKind::Rectangle);
    EXPECT_EQ(box, (Rect{2, 3, 7, 8}));  // logical
    dc->SelectPen(NullPen());
    dc->SelectBrush(CreateSolidBrush(kBlue));
    dc->Rectangle(-1, 0, 11, 12);
    EXPECT_EQ(RowPattern(*dc, 5, -1, 11, kBlue), "...#####....");
    EXPECT_EQ(ColumnPattern(*dc, 4, 0, 12, kBlue), "...#####....");
    // Reading is held to the clip as drawing is. Logical (0, 0) is device (1, 0), outside the
    // clip.
    EXPECT_EQ(dc->GetPixel(0, 0), kInvalidColour);  // outside the clip
    dc->ResetClip();
    // Still white although the rectangle covered the whole surface: the clip kept it out.
    EXPECT_EQ(dc->GetPixel(0, 0), kWhite);
}

TEST(Clipping, RegionClipUsesAlternateFill) {
    auto dc = WhiteContext(12, 12);
    const Point pts[] = {{0, 0}, {10, 0}, {10, 10}, {0, 10}, {3, 3}, {7, 3}, {7, 7}, {3, 7}};
    const int counts[] = {4, 4};
    auto region = CreatePolyPolygonRegion(pts, counts, 2, FillMode::Alternate);
    EXPECT_TRUE(region->Contains(1, 1));
    EXPECT_FALSE(region->Contains(5, 5));
    EXPECT_EQ(dc->SetClipRegion(region.get()), ClipKind::Complex);
    // Let go before anything is drawn, so the line below is clipped by what the context itself has
    // kept.
    region.reset();
    Rect box;
    EXPECT_EQ(dc->GetClipBox(&box), ClipKind::Complex);
    EXPECT_EQ(box, (Rect{0, 0, 10, 10}));
    dc->SelectPen(CreatePen(PenStyle::Solid, 1, kRed));
    dc->MoveTo(0, 5);
    dc->LineTo(12, 5);
    // The line crosses the ring in row 5: columns 0 to 2 and 7 to 9 are drawn, the hole at 3 to 6
    // is not, and the clip ends at 10.
    EXPECT_EQ(RowPattern(*dc, 5, 0, 12, kRed), "###....###..");
    dc->SetClipRegion(nullptr);
    EXPECT_EQ(dc->GetClipBox(&box), ClipKind::None);
}

TEST(Clipping, EmptyClipDrawsNothing) {
    auto dc = WhiteContext(4, 4);
    // Left equals right, so the rectangle holds no pixels although it has a height.
    EXPECT_EQ(dc->SetClipRect({2, 2, 2, 5}), ClipKind::Empty);
    dc->FillRect({0, 0, 4, 4}, *CreateSolidBrush(kRed));
    // Needed before the check, because a pixel outside the clip reads as kInvalidColour.
    dc->ResetClip();
    EXPECT_EQ(dc->GetPixel(2, 2), kWhite);
}

// The clip box is given in logical units, surface minus viewport origin, for any origin a caller
// sets; a side that no int can name is held at the int limit.
TEST(Clipping, ClipBoxFollowsTheOriginAcrossTheWholeIntRange) {
    struct Case {
        Point origin;
        Rect box;
    } cases[] = {
        {{-5, 7}, {5, -7, 21, 9}},
        {{INT_MAX, INT_MIN}, {-INT_MAX, INT_MAX, 16 - INT_MAX, INT_MAX}},
        {{INT_MIN, INT_MAX}, {INT_MAX, -INT_MAX, INT_MAX, 16 - INT_MAX}},
    };
    for (const Case& c : cases) {
        auto dc = WhiteContext(16, 16);
        // For an origin of -5 the box runs from 0 + 5 to 16 + 5. For INT_MIN both sides, 2^31 and
        // 2^31 + 16, lie beyond INT_MAX and are held there, so the box has no extent that way even
        // though the kind stays None.
        dc->SetViewportOrigin(c.origin);
        Rect box;
        EXPECT_EQ(dc->GetClipBox(&box), ClipKind::None);
        EXPECT_EQ(box, c.box) << c.origin.x << ", " << c.origin.y;
    }
}

// --- Copies

TEST(Copies, BlockCopyBetweenRowOrdersAndFormats) {
    auto top = WhiteContext(6, 6, RowOrder::TopDown);
    top->SetPixel(1, 0, kRed);
    top->SetPixel(2, 3, kBlue);
    auto bottom = WhiteContext(6, 6, RowOrder::BottomUp);
    // The two surfaces keep their rows in opposite order, so copying the memory from start to end
    // would turn the picture upside down.
    ASSERT_TRUE(bottom->BlockCopy(0, 0, 6, 6, *top, 0, 0));
    EXPECT_EQ(bottom->GetPixel(1, 0), kRed);
    EXPECT_EQ(bottom->GetPixel(2, 3), kBlue);
    // Row 0 of a bottom-up surface is its last row in memory.
    const std::uint8_t* lastRow =
        bottom->CurrentSurface()->Bits() + 5 * bottom->CurrentSurface()->Stride();
    EXPECT_EQ(lastRow[4 + 2], 0xff);  // red byte of pixel 1

    auto narrow = WhiteContext(6, 6, RowOrder::TopDown, PixelFormat::Rgb565);
    // Source pixel (1, 0) lands on (1, 1), which is where the red one is looked for.
    narrow->BlockCopy(1, 1, 3, 3, *bottom, 1, 0);  // offset copy
    EXPECT_EQ(narrow->GetPixel(1, 1), MakeRgb(248, 0, 0));
    // Outside the copied square, so this is still the white background, narrowed when it was
    // stored.
    EXPECT_EQ(narrow->GetPixel(0, 0), MakeRgb(248, 252, 248));
    auto back = WhiteContext(6, 6);
    back->BlockCopy(0, 0, 6, 6, *narrow, 0, 0);
    Argb raw = 0;
    back->CurrentSurface()->ReadPixel(1, 1, &raw);
    EXPECT_EQ(raw, MakeArgb(0xff, 248, 0, 0));  // rgb565 arrives opaque
}

TEST(Copies, CopyWithinOneSurfaceHandlesOverlap) {
    // Scrolling by two rows and by two columns each way, with a rectangular clip (rows moved
    // whole) and with a region clip (pixel by pixel).
    struct Move {
        int dx, dy;
    };
    const Move moves[] = {{0, -2}, {0, 2}, {-2, 0}, {2, 0}};
    const Point whole[] = {{0, 0}, {8, 0}, {8, 8}, {0, 8}};
    const int four[] = {4};
    auto region = CreatePolyPolygonRegion(whole, four, 1, FillMode::Alternate);
    for (bool complex : {false, true}) {
        for (const Move& mv : moves) {
            auto dc = WhiteContext(8, 8);
            // The region covers the whole surface, so it changes how the copy is done but not
            // which pixels may be written.
            if (complex) dc->SetClipRegion(region.get());
            for (int y = 0; y < 8; ++y)
                for (int x = 0; x < 8; ++x)
                    dc->SetPixel(x, y, MakeRgb(std::uint8_t(x), std::uint8_t(y), 9));
            // A move of (0, -2) becomes an 8 by 6 copy from (0, 2) to (0, 0): the max calls shift
            // either the source or the destination, depending on the sign.
            ASSERT_TRUE(dc->BlockCopy(std::max(0, mv.dx), std::max(0, mv.dy), 8 - std::abs(mv.dx),
                                      8 - std::abs(mv.dy), *dc, std::max(0, -mv.dx),
                                      std::max(0, -mv.dy)));
            for (int y = std::max(0, mv.dy); y < 8 + std::min(0, mv.dy); ++y) {
                for (int x = std::max(0, mv.dx); x < 8 + std::min(0, mv.dx); ++x) {
                    // The pixels were coloured with their own coordinates, so the value tells
                    // where it came from. When moving down by 2, copying from the top would
                    // overwrite row 2 before it is read for row 4.
                    EXPECT_EQ(dc->GetPixel(x, y),
                              MakeRgb(std::uint8_t(x - mv.dx), std::uint8_t(y - mv.dy), 9))
                        << complex << " " << mv.dx << "," << mv.dy << " at " << x << "," << y;
                }
            }
        }
    }
}

TEST(Copies, StretchCopyScalesByNearestPixel) {
    auto src = WhiteContext(2, 2);
    src->SetPixel(0, 0, kRed);
    src->SetPixel(1, 1, kBlue);
    auto dst = WhiteContext(4, 4);
    ASSERT_TRUE(dst->StretchCopy({0, 0, 4, 4}, *src, {0, 0, 2, 2}));
    // At twice the size, source row 0 fills rows 0 and 1, and its red pixel columns 0 and 1.
    EXPECT_EQ(RowPattern(*dst, 1, 0, 4, kRed), "##..");
    EXPECT_EQ(RowPattern(*dst, 2, 0, 4, kBlue), "..##");
    EXPECT_FALSE(dst->StretchCopy({0, 0, 0, 4}, *src, {0, 0, 2, 2}));
    EXPECT_FALSE(dst->StretchCopy({0, 0, 4, 4}, *src, {INT_MIN, 0, INT_MAX, 2}));  // too wide
}

TEST(Copies, StretchPixelsReadsTopDownRowsAndNeverOutside) {
    // Two rows of two BGRA pixels, top row first: red, green / blue, white.
    const std::uint8_t pixels[] = {0,   0, 255, 255, 0,   255, 0,   255,
                                   255, 0, 0,   255, 255, 255, 255, 255};
    auto dst = WhiteContext(4, 4);
    // Makes the white source pixel stand out from destination pixels that were not written.
    dst->FillRect({0, 0, 4, 4}, *CreateSolidBrush(kBlack));
    ASSERT_TRUE(dst->StretchPixels({0, 0, 2, 2}, pixels, 2, 2, 8, {0, 0, 2, 2}));
    EXPECT_EQ(dst->GetPixel(0, 0), kRed);
    EXPECT_EQ(dst->GetPixel(1, 0), MakeRgb(0, 255, 0));
    EXPECT_EQ(dst->GetPixel(0, 1), kBlue);
    // A source rectangle reaching outside the pixels leaves those destination pixels alone.
    ASSERT_TRUE(dst->StretchPixels({2, 2, 4, 4}, pixels, 2, 2, 8, {1, 1, 3, 3}));
    // Of the source pixels asked for, only (1, 1) exists, the white one; it goes to (2, 2), while
    // (3, 3) would need (2, 2) and stays black.
    EXPECT_EQ(dst->GetPixel(2, 2), kWhite);
    EXPECT_EQ(dst->GetPixel(3, 3), kBlack);
    // Two pixels of 4 bytes need a stride of at least 8.
    EXPECT_FALSE(
        dst->StretchPixels({0, 0, 2, 2}, pixels, 2, 2, 4, {0, 0, 2, 2}));  // stride too small
}

TEST(Copies, MemoryContextsStartWithTheScreenFormatAndTakeSurfaces) {
    const long surfaces = GetObjectCounts(ObjectKind::Surface).live;
    auto dc = DeviceContext::CreateMemory();
    EXPECT_EQ(GetObjectCounts(ObjectKind::Surface).live, surfaces);  // the default is stock
    EXPECT_EQ(dc->GetDeviceCaps().bitsPerPixel, 32);
    // The surface a memory context starts with is one pixel wide, so a caller has to select a
    // larger one to draw on.
    EXPECT_EQ(dc->GetDeviceCaps().horizontalResolution, 1);
    auto surface = dc->CreateCompatibleSurface(8, 4);
    ASSERT_TRUE(surface);
    EXPECT_EQ(surface->Role(), SurfaceRole::CompatibleBitmap);
    auto previous = dc->SelectSurface(surface);
    EXPECT_EQ(dc->GetDeviceCaps().horizontalResolution, 8);
    // SelectSurface hands back the surface it replaces, here the one selected above.
    EXPECT_EQ(dc->SelectSurface(previous), surface);

    SetScreenFormatOverride(ScreenFormat{16, 0xf800, 0x07e0, 0x001f});
    auto narrow = DeviceContext::CreateMemory();
    // Cleared at once so that other tests see the real screen again. The context made in between
    // keeps 16 bits, and surfaces and contexts created from it follow it rather than the screen.
    SetScreenFormatOverride(std::nullopt);
    EXPECT_EQ(narrow->GetDeviceCaps().bitsPerPixel, 16);
    EXPECT_EQ(narrow->CreateCompatibleSurface(2, 2)->Format(), PixelFormat::Rgb565);
    EXPECT_EQ(DeviceContext::CreateCompatible(*narrow)->GetDeviceCaps().bitsPerPixel, 16);
}

}  // namespace
}  // namespace platform
