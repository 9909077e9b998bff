// Labels drawn on a real raster canvas: every glyph the label pass draws lies in grid cells the
// engine marked (boxes are tested where they are drawn), and a labelled Natural Earth frame keeps
// every label in cells of its own. The frame is written to "labelled_frame.png" in the test's
// temporary folder (the path is printed) for a look.
#include "gis/draw/raster_canvas.h"
#include "gis/map/label_engine.h"
#include "gis/map/line_symbols.h"
#include "gis/map/tests/symbol_test_support.h"
#include "gis/map/text_symbol.h"
#include "gis/system/units.h"

#include <gtest/gtest.h>
#include <png.h>
#include <shapefil.h>

#include <cmath>
#include <string>
#include <vector>

namespace Mirelon::Mapping {
namespace {

using Display::Bitmap;
using Display::Brush;
using Display::Font;
using Display::Pen;
using Display::RasterCanvas32;

// What the label pass asked the canvas to draw.
struct DrawnText {
    // Held by value, with the turn of the text in font.angle, so a record can be drawn again after
    // the label pass has moved on to other fonts.
    Font font;
    std::u16string text;
    PointF point;
    int flags = 0;
};

// Forwards every call to a raster canvas and keeps the texts drawn.
class ProbeCanvas final : public Canvas {
public:
    // Keeps only a reference, so the target must outlive the probe. ProbeFrame meets this by
    // declaring its raster before its canvas.
    explicit ProbeCanvas(RasterCanvas32& target) : t_(target) {}
    // In drawing order, one entry for each DrawText call; nothing here empties it.
    std::vector<DrawnText> texts;

    int GetDeviceKind() const override { return t_.GetDeviceKind(); }
    void BeginDraw() override { t_.BeginDraw(); }
    void EndDraw() override { t_.EndDraw(); }
    RectF GetClipRect() override { return t_.GetClipRect(); }
    void SetClipRect(const RectF& r) override { t_.SetClipRect(r); }
    void SetClipPolygons(const PointF* p, const int32_t* c, int32_t n) override
    {
        t_.SetClipPolygons(p, c, n);
    }
    void ResetClip() override { t_.ResetClip(); }
    void Clear(Colour colour, const RectF* rect) override { t_.Clear(colour, rect); }
    std::unique_ptr<Canvas> CreateCompatible(float w, float h) override
    {
        // The new canvas comes straight from the target and is not wrapped, so texts drawn on it
        // are not recorded.
        return t_.CreateCompatible(w, h);
    }
    void DrawImage(System::ClassIdObject* s, const PointF& p, const RectF& r, int o) override
    {
        t_.DrawImage(s, p, r, o);
    }
    void DrawPoint(const Pen* pen, const Brush* brush, float x, float y) override
    {
        t_.DrawPoint(pen, brush, x, y);
    }
    void SetPixel(float x, float y, Colour c) override { t_.SetPixel(x, y, c); }
    void DrawLine(const Pen* pen, float x1, float y1, float x2, float y2) override
    {
        t_.DrawLine(pen, x1, y1, x2, y2);
    }
    void DrawPolyline(const Pen* pen, const PointF* p, int32_t n) override
    {
        t_.DrawPolyline(pen, p, n);
    }
    void DrawRoundRect(const Pen* pen, const Brush* b, const RectF& r, float radius) override
    {
        t_.DrawRoundRect(pen, b, r, radius);
    }
    void DrawRect(const Pen* pen, const Brush* b, const RectF& r) override { t_.DrawRect(pen, b, r); }
    void DrawEllipse(const Pen* pen, const Brush* b, float l, float t, float r, float bo) override
    {
        t_.DrawEllipse(pen, b, l, t, r, bo);
    }
    void DrawPolygon(const Pen* pen, const Brush* b, const PointF* p, int32_t n) override
    {
        t_.DrawPolygon(pen, b, p, n);
    }
    void DrawPolyPolygon(const Pen* pen, const Brush* b, const PointF* p, const int32_t* c,
                         int32_t n) override
    {
        t_.DrawPolyPolygon(pen, b, p, c, n);
    }
    void MeasureText(const Font* f, const char16_t* text, int32_t n, float* w, float* h,
                     float* a) override
    {
        t_.MeasureText(f, text, n, w, h, a);
    }
    void GetFontMetrics(const Font* f, float* h, float* a, float* s) override
    {
        t_.GetFontMetrics(f, h, a, s);
    }
    void DrawText(const Font* f, const char16_t* text, int32_t n, const PointF& p,
                  int flags) override
    {
        // The font and text are copied because the pointers belong to the caller. The length comes
        // from n, so the text need not end in a null character.
        texts.push_back({*f, std::u16string(text, size_t(n)), p, flags});
        t_.DrawText(f, text, n, p, flags);
    }
    void DrawTextAlongLine(const Font* f, const char16_t* text, int32_t n, const PointF* p,
                           int32_t count) override
    {
        // Forwarded but not recorded: a label drawn through this call would be missing from texts,
        // and the count in ExpectDrawnWhereMarked would come out short.
        t_.DrawTextAlongLine(f, text, n, p, count);
    }
    void DrawBitmap(const Bitmap* b, const RectF& r, bool top, int o) override
    {
        t_.DrawBitmap(b, r, top, o);
    }
    void DrawBitmapTransformed(const Bitmap* b, const PointF& c, double a, bool top, int o,
                               double sx, double sy, bool fx, bool fy) override
    {
        t_.DrawBitmapTransformed(b, c, a, top, o, sx, sy, fx, fy);
    }
    Colour GetPixel(float x, float y) override { return t_.GetPixel(x, y); }
    PointF GetOrigin() override { return t_.GetOrigin(); }
    void SetOrigin(const PointF& o) override { t_.SetOrigin(o); }
    PointF GetBrushOrigin() override { return t_.GetBrushOrigin(); }
    void SetBrushOrigin(const PointF& o) override { t_.SetBrushOrigin(o); }
    Bitmap* GetBitmap() override { return t_.GetBitmap(); }
    const Bitmap* GetBitmap() const override { return t_.GetBitmap(); }
    int32_t GetClassId() const override { return kClassId; }

private:
    RasterCanvas32& t_;
};

// The sums run over the centres of the dark pixels, so sumX / count and sumY / count give the
// ink's centre. The count must be tested for zero before dividing.
struct Ink {
    int64_t count = 0;
    double sumX = 0, sumY = 0;
    std::vector<std::pair<int, int>> pixels;  // dark ones
};

// The ink of one drawn text, drawn alone on a white canvas of the frame's size.
Ink InkOf(const DrawnText& drawn, int width, int height)
{
    // The same size as the frame keeps the pixel coordinates equal to those of the frame, so they
    // can be looked up in the engine's grid. A canvas of its own keeps other labels' ink out of
    // the count.
    RasterCanvas32 alone(float(width), float(height), false);
    alone.Clear(Display::kOpaqueWhite, nullptr);
    alone.DrawText(&drawn.font, drawn.text.data(), int32_t(drawn.text.size()), drawn.point,
                   drawn.flags);
    Ink ink;
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            const Colour c = alone.GetPixel(float(x), float(y));
            // Only the low byte, red, is read: white gives 0 and black 255. With the limit of 128
            // a pixel of red 127 still counts as ink and one of 128 does not, which drops the
            // paler edge pixels.
            const int darkness = 255 - int(c & 0xff);
            if (darkness < 128)
                continue;
            ++ink.count;
            // Half a pixel is added because the centre of pixel x lies at x + 0.5.
            ink.sumX += x + 0.5;
            ink.sumY += y + 0.5;
            ink.pixels.push_back({x, y});
        }
    return ink;
}

struct ProbeFrame {
    static constexpr int kWidth = 400, kHeight = 300;
    // The order of the members matters, as they are initialised in the order of declaration:
    // canvas refers to raster, and context points to canvas and display. A copied frame would
    // still point into the old one.
    RasterCanvas32 raster{float(kWidth), float(kHeight), false};
    ProbeCanvas canvas{raster};
    std::unique_ptr<Display::DisplayTransformation> display =
        test::UnitTransformation(kWidth, kHeight);
    DrawContext context{&canvas, display.get()};
    SimpleTextSymbol symbol;
    LabelEngine engine;

    // Leaves the engine begun and its label list empty, so that a test only has to add its
    // features, call DrawLabels and then check.
    ProbeFrame()
    {
        raster.Clear(Display::kOpaqueWhite, nullptr);
        symbol.GetFont().face = u"DejaVu Sans";
        symbol.SetSize(4);
        engine.Begin(context);
    }

    // Every drawn text's ink centre, and nearly all of its dark pixels, lie in marked cells.
    void ExpectDrawnWhereMarked(size_t expectedTexts)
    {
        // Also stops the check from passing over an empty list. A failed ASSERT leaves only this
        // method; the calling test goes on.
        ASSERT_EQ(canvas.texts.size(), expectedTexts);
        bool turned = false;
        for (const DrawnText& drawn : canvas.texts) {
            SCOPED_TRACE(testing::Message() << "text " << std::string(drawn.text.begin(), drawn.text.end())
                                            << " angle " << drawn.font.angle);
            // Remembers whether at least one text was turned. An upright label would pass the cell
            // checks without trying the turning, so this method suits only tests whose labels are
            // turned.
            turned = turned || drawn.font.angle != 0;
            const Ink ink = InkOf(drawn, kWidth, kHeight);
            // Must come before the division below, which has no centre to give when nothing was
            // inked.
            if (ink.count == 0)
                continue;  // a space
            // Cells are 5 pixels wide and high and counted from the frame's corner, here (0, 0),
            // so plain division finds them: a centre at 203,148 lies in column 40, row 29.
            const int cx = int(ink.sumX / double(ink.count)), cy = int(ink.sumY / double(ink.count));
            EXPECT_TRUE(engine.Grid().IsTaken(cx / 5, cy / 5)) << "centre " << cx << "," << cy;
            int64_t outside = 0;
            for (const auto& [x, y] : ink.pixels)
                if (!engine.Grid().IsTaken(x / 5, y / 5))
                    ++outside;
            // At most one dark pixel in 50 may lie outside, written as a product to stay in whole
            // numbers: of 400 dark pixels 8 may (8 x 50 = 400), while 9 fail (450).
            EXPECT_LE(outside * 50, ink.count) << outside << " of " << ink.count << " outside";
        }
        EXPECT_TRUE(turned) << "no text was drawn turned: the check shows nothing";
    }
};

TEST(LabelFrame, RotatedPolygonLabelIsDrawnWhereItWasTested)
{
    ProbeFrame f;
    // A band 300 x 70 round (200, 150) of the map, its long axis 30 degrees from the x axis.
    const double c = std::cos(30 * M_PI / 180), s = std::sin(30 * M_PI / 180);
    std::vector<double> ring;
    // u runs along the band and v across it. The first corner comes again at the end to close the
    // ring.
    for (const auto& [u, v] : {std::pair{-150, -35}, {150, -35}, {150, 35}, {-150, 35}, {-150, -35}}) {
        // Turns (u, v) by 30 degrees and moves it to the centre: corner (-150, -35) becomes x =
        // 200 - 129.9 + 17.5 = 87.6 and, on the next line, y = 150 - 75 - 30.3 = 44.7.
        ring.push_back(200 + u * c - v * s);
        ring.push_back(150 + u * s + v * c);
    }
    LabelingOptions o;
    o.extraOption = 1;
    o.allowOutside = false;
    f.engine.AddFeature(ravel::str_t(u"Rotated Label Text"),
                        test::MakeShape(ravel::shape_general_polygon, {ring}), f.symbol, 1, &o);
    f.engine.DrawLabels(f.context, nullptr);
    // An ASSERT, since the lines below index the first label and would read past the end of an
    // empty list.
    ASSERT_EQ(f.engine.Labels().size(), 1u);
    ASSERT_TRUE(f.engine.Labels()[0]->placed);
    // Map y grows up, device y down: the band rises to the right on the screen, 30 degrees
    // counter-clockwise.
    EXPECT_EQ(f.engine.Labels()[0]->candidate.boxes[0].angle, 30);
    f.ExpectDrawnWhereMarked(1);
}

TEST(LabelFrame, CurvedLabelIsDrawnWhereItWasTested)
{
    ProbeFrame f;
    // An arc round map (400, 0) of radius 300 from 170 down to 110 degrees: on the device the
    // line climbs to the right, its direction turning from about 80 to 20 degrees above the
    // x axis, so that the characters stand steeply turned.
    std::vector<double> wave;
    // Sixteen points, from about (105, 52) to (297, 282) in map units. Counting the degrees down
    // makes the line run from left to right.
    for (int degrees = 170; degrees >= 110; degrees -= 4) {
        wave.push_back(400 + 300 * std::cos(degrees * M_PI / 180));
        wave.push_back(300 * std::sin(degrees * M_PI / 180));
    }
    LabelingOptions o;
    o.lineOrientation = 1;
    f.engine.AddFeature(ravel::str_t(u"Curving along the line"), test::Line(wave), f.symbol, 1,
                        &o);
    f.engine.DrawLabels(f.context, nullptr);
    ASSERT_EQ(f.engine.Labels().size(), 1u);
    ASSERT_TRUE(f.engine.Labels()[0]->placed);
    const auto& candidate = f.engine.Labels()[0]->candidate;
    // One box for each character, the two kinds of letters and the three spaces together: 7 + 1 +
    // 5 + 1 + 3 + 1 + 4 = 22.
    EXPECT_EQ(candidate.boxes.size(), 22u);
    // Each run is expected to reach the canvas as one DrawText call, so the count is taken from
    // the candidate.
    f.ExpectDrawnWhereMarked(candidate.runs.size());
}

TEST(LabelFrame, TwoLineLabelIsMeasuredAsItIsDrawn)
{
    // A line break in a label's text: the box is as wide as the wider line, as drawn, not as
    // both lines end to end.
    ProbeFrame f;
    f.engine.AddFeature(ravel::str_t(u"Market\nSquare"), test::Point(100, 150), f.symbol, 1,
                        nullptr);
    f.engine.DrawLabels(f.context, nullptr);
    ASSERT_EQ(f.engine.Labels().size(), 1u);
    ASSERT_TRUE(f.engine.Labels()[0]->placed);
    // Both lines must arrive in a single call; the text measured below is the whole recorded one,
    // with its break.
    ASSERT_EQ(f.canvas.texts.size(), 1u);
    const DrawnText& drawn = f.canvas.texts[0];
    float drawnWidth = 0, lineWidth[2] = {0, 0};
    // Measured with the recorded font, so face and size are those of the drawing.
    f.raster.MeasureText(&drawn.font, drawn.text.data(), int32_t(drawn.text.size()), &drawnWidth,
                         nullptr, nullptr);
    f.raster.MeasureText(&drawn.font, u"Market", 6, &lineWidth[0], nullptr, nullptr);
    f.raster.MeasureText(&drawn.font, u"Square", 6, &lineWidth[1], nullptr, nullptr);
    const TextBox& box = f.engine.Labels()[0]->candidate.boxes[0];
    // Both widths are cut to whole pixels in the same way, so a fraction in the measured width
    // does not upset the comparison.
    EXPECT_EQ(box.width, int32_t(drawnWidth));
    EXPECT_EQ(box.width, int32_t(std::max(lineWidth[0], lineWidth[1])));
    // Every dark pixel of the drawing lies in the box.
    const Ink ink = InkOf(drawn, ProbeFrame::kWidth, ProbeFrame::kHeight);
    ASSERT_GT(ink.count, 0);
    // Ends as the column of the rightmost dark pixel. The ASSERT above makes sure that there is
    // one, so the 0 is not taken for a result.
    int right = 0;
    for (const auto& pixel : ink.pixels)
        right = std::max(right, pixel.first);
    EXPECT_LE(right, box.x + box.width);
    // The lower bound catches a box that is too wide, which the line above would let through. With
    // x = 80 and width = 40 the last dark column must lie from 117 to 120.
    EXPECT_GE(right, box.x + box.width - 3);
}

// ----- the Natural Earth frame -----

std::string DataPath(const char* name)
{
    // The names come without an extension; SHPOpen and DBFOpen each add the one of their own file.
    return std::string(ORTELLE_SOURCE_DIR) + "/testdata/shapes/naturalearth/" + name;
}

struct NamedShape {
    ravel::shp_t shape;
    ravel::str_t name;
};

// The shapes of a shapefile with their "name" attribute, as shapes of the general type.
std::vector<NamedShape> LoadNamed(const char* file, int32_t general)
{
    std::vector<NamedShape> out;
    SHPHandle shp = SHPOpen(DataPath(file).c_str(), "rb");
    DBFHandle dbf = DBFOpen(DataPath(file).c_str(), "rb");
    // If either file fails to open, the result stays empty, and the caller's check of the count
    // reports it.
    if (shp && dbf) {
        int entities = 0;
        SHPGetInfo(shp, &entities, nullptr, nullptr, nullptr);
        // This is -1 when the table has no such field; the loop condition then reads nothing and
        // the result is empty.
        const int nameField = DBFGetFieldIndex(dbf, "name");
        for (int i = 0; i < entities && nameField >= 0; ++i) {
            SHPObject* o = SHPReadObject(shp, i);
            if (!o)
                continue;
            std::vector<double> xy;
            for (int v = 0; v < o->nVertices; ++v) {
                xy.push_back(o->padfX[v]);
                xy.push_back(o->padfY[v]);
            }
            // Points are set up with no parts at all. Other shapes get at least one, even where
            // the file gives none.
            const bool parts = general != ravel::shape_general_point;
            NamedShape named;
            named.shape.init(general, o->nVertices, parts ? std::max(o->nParts, 1) : 0);
            named.shape.set_points(xy.data(), o->nVertices);
            for (int p = 0; parts && p < o->nParts; ++p)
                named.shape.parts()[p] = o->panPartStart[p];
            // Called only after the points and part starts are filled in, and before the shape is
            // handed on.
            named.shape.update_info();
            named.shape.update_extent();
            // The attribute tables are ISO-8859-1: each byte is its own code point.
            std::u16string name;
            // The cast to uint8_t matters where char is signed: byte 0xE9 must become U+00E9, not
            // 0xFFE9. A null attribute ends the loop at once and leaves an empty name.
            for (const char* c = DBFReadStringAttribute(dbf, i, nameField); c && *c; ++c)
                name.push_back(char16_t(uint8_t(*c)));
            named.name = ravel::str_t(name.c_str());
            out.push_back(std::move(named));
            SHPDestroyObject(o);
        }
    }
    // Each handle is tested by itself, because one file may have opened when the other did not.
    if (dbf)
        DBFClose(dbf);
    if (shp)
        SHPClose(shp);
    return out;
}

// The canvas as an opaque RGBA PNG file.
bool WritePng(const std::string& path, RasterCanvas32& canvas)
{
    const int w = canvas.Width(), h = canvas.Height();
    std::vector<uint8_t> rgba(size_t(w) * size_t(h) * 4);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            const Colour c = canvas.GetPixel(float(x), float(y));  // 0xAABBGGRR
            // Rows are packed without gaps, 4 bytes a pixel: at a width of 1920, pixel (3, 2)
            // starts at byte (2 x 1920 + 3) x 4 = 15372.
            uint8_t* p = &rgba[(size_t(y) * size_t(w) + size_t(x)) * 4];
            p[0] = uint8_t(c);
            p[1] = uint8_t(c >> 8);
            p[2] = uint8_t(c >> 16);
            p[3] = 0xff;
        }
    // The braces clear every field, as libpng requires of a png_image before its version and sizes
    // are set.
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    image.width = png_uint_32(w);
    image.height = png_uint_32(h);
    image.format = PNG_FORMAT_RGBA;
    // The row stride of 0 tells libpng that the rows are tightly packed, as they are above. The
    // result is nonzero on success.
    return png_image_write_to_file(&image, path.c_str(), 0, rgba.data(), 0, nullptr) != 0;
}

TEST(LabelFrame, NaturalEarthLabelsEachKeepCellsOfTheirOwn)
{
    constexpr int kWidth = 1920, kHeight = 1080;
    const auto countries = LoadNamed("naturalearth_lowres", ravel::shape_general_polygon);
    const auto cities = LoadNamed("naturalearth_cities", ravel::shape_general_point);
    // Fixes the input first: a missing data file gives an empty list and stops the test here, not
    // at the label counts further down.
    ASSERT_EQ(countries.size(), 177u);
    ASSERT_EQ(cities.size(), 243u);

    RasterCanvas32 canvas(kWidth, kHeight, false);
    canvas.Clear(Display::kOpaqueWhite, nullptr);
    Display::DisplayTransformation t(Display::RectF(0, 0, kWidth, kHeight), kUnitDegrees, 96, 1);
    ravel::bbox_t world;
    world.state = ravel::bbox_t::finite;
    world.xmin = -180;
    world.xmax = 180;
    world.ymin = -90;
    world.ymax = 90;
    t.FitExtent(world);
    DrawContext context{&canvas, &t};

    SimpleLineSymbol border;
    border.SetColor(0xffa0a0a0);
    border.SetWidth(0.26);
    canvas.Lock();
    for (const NamedShape& c : countries) {
        // The rings are copied into a polyline, part by part, so that the line symbol can draw
        // them as borders. Without the part starts, separate islands would be joined by lines.
        ravel::shp_t outline;
        outline.init(ravel::shape_general_polyline, c.shape.num_points(), c.shape.num_parts());
        outline.set_points(c.shape.points(), c.shape.num_points());
        for (int32_t p = 0; p < c.shape.num_parts(); ++p)
            outline.parts()[p] = c.shape.parts()[p];
        outline.update_info();
        outline.update_extent();
        Symbol::Draw(border, context, outline);
    }
    canvas.Unlock();

    SimpleTextSymbol countryText;
    countryText.GetFont().face = u"DejaVu Sans";
    countryText.GetFont().colour = 0xff804020;
    countryText.SetSize(2.5);
    SimpleTextSymbol cityText;
    cityText.GetFont().face = u"DejaVu Sans";
    cityText.GetFont().haloColour = 0xffffffff;
    cityText.SetSize(3);
    cityText.SetHaloSize(0.3);

    LabelEngine engine;
    // Begin comes before the first feature and DrawLabels after the last, when countries and
    // cities can compete for the same cells.
    engine.Begin(context);
    for (const NamedShape& c : countries)
        engine.AddFeature(c.name, c.shape, countryText, 1, nullptr);
    // The 2 is the layer index by which the loop below tells cities from countries.
    for (const NamedShape& c : cities)
        engine.AddFeature(c.name, c.shape, cityText, 2, nullptr);
    engine.DrawLabels(context, nullptr);

    // Mark each placed label into a grid of its own: none may find a cell already taken.
    CollisionGrid check;
    check.Init(kWidth, kHeight);
    int placedCities = 0, placedCountries = 0;
    for (const auto& label : engine.Labels()) {
        // Labels without a place are passed over, so they neither count nor take cells in the
        // check.
        if (!label->placed)
            continue;
        (label->layerIndex == 2 ? placedCities : placedCountries)++;
        // Fits must come before Mark, or each label would collide with itself. It also refuses
        // boxes that reach outside the grid, so this checks the frame's edges too.
        EXPECT_TRUE(check.Fits(label->candidate));
        check.Mark(label->candidate);
    }
    // Most names find a place on a full-HD world map.
    EXPECT_GT(placedCities, 120);
    // The bounds are loose: more than 120 of the 243 cities and more than 30 of the 177 countries.
    EXPECT_GT(placedCountries, 30);
    // TempDir ends in a path separator, so the name is simply appended.
    const std::string path = testing::TempDir() + "labelled_frame.png";
    EXPECT_TRUE(WritePng(path, canvas));
    std::printf("labelled frame: %d cities, %d countries placed, written to %s\n", placedCities,
                placedCountries, path.c_str());
}

}  // namespace
}  // namespace Mirelon::Mapping
