// Text and pictures on a full-HD 32-bit raster canvas, each beside its anchor on the same data:
//   10,000 mixed-script labels measured      vs HarfBuzz hb_shape (same face files)
//   the same labels drawn                    vs HarfBuzz shaping + cairo glyph drawing
//   a full-screen row blend (DrawImage)      vs pixman OVER composite
//   a picture drawn at twice its size        vs pixman OVER with a bilinear scale transform
//   a picture turned by 30 degrees           vs pixman OVER with a bilinear rotation
// After the runs the ratio ours / anchor of each pair, in CPU time, is printed (below 1: ours is
// faster).
#include "gis/draw/drawing_records.h"
#include "gis/draw/raster_canvas.h"
#include "platform/font_lookup.h"

#include <benchmark/benchmark.h>
#include <cairo-ft.h>
#include <cairo.h>
#include <ft2build.h>
#include FT_FREETYPE_H
#include <hb-ft.h>
#include <hb.h>
#include <pixman.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

namespace {

using namespace Mirelon::Display;
using Mirelon::PointF;

constexpr int kLabels = 10000;
constexpr int kWidth = 1920;
constexpr int kHeight = 1080;
// Sets our font, the FreeType faces and cairo's font size alike; the pairs compare equal work only
// while all three use it.
constexpr float kTextSize = 14;

// The values index the arrays of AnchorFaces and come from i % 3 in MakeLabels(), so their order
// must match the file list in the AnchorFaces constructor.
enum Script { kLatin, kArabic, kChinese };

struct Label {
    std::u16string text;
    Script script;
    float x;
    float y;
};

std::vector<Label> MakeLabels()
{
    const std::u16string latin[] = {u"Main Street", u"River Lune", u"Market Square",
                                    u"North Road", u"Kingsway", u"Harbour View", u"Mill Lane"};
    const std::u16string arabic[] = {u"\u0627\u0644\u0642\u0627\u0647\u0631\u0629",
                                     u"\u0634\u0627\u0631\u0639 \u0627\u0644\u0646\u064a\u0644",
                                     u"\u0628\u063a\u062f\u0627\u062f 12",
                                     u"\u0633\u0644\u0627\u0645"};
    const std::u16string chinese[] = {u"\u5317\u4eac\u5e02", u"\u4e0a\u6d77\u8def",
                                      u"\u957f\u6c5f\u5927\u6865", u"\u4eba\u6c11\u5e7f\u573a"};
    // A fixed seed places the labels identically in every run of one build.
    std::mt19937 random(2024);
    // Starting points keep 150 pixels from the right edge, 20 from the top and 10 from the bottom.
    std::uniform_real_distribution<float> x(0, kWidth - 150), y(20, kHeight - 10);
    std::vector<Label> labels;
    for (int i = 0; i < kLabels; ++i) {
        // Scripts take turns. As 3 shares no factor with 7 or 4, each script still goes through
        // all its texts: the Latin labels i = 0, 3, 6, 9, 12, 15, 18 take texts 0, 3, 6, 2, 5, 1,
        // 4.
        const Script s = Script(i % 3);
        const std::u16string& text = s == kLatin    ? latin[i % 7]
                                     : s == kArabic ? arabic[i % 4]
                                                    : chinese[i % 4];
        // Braces evaluate from left to right, so x is always drawn from the generator before y.
        labels.push_back(Label{text, s, x(random), y(random)});
    }
    return labels;
}

const std::vector<Label>& Labels()
{
    // Built once and shared, so both sides of a pair work on the same labels.
    static const std::vector<Label> labels = MakeLabels();
    return labels;
}

// The face name and colour are repeated for the anchors, in AnchorFaces and in the cairo source
// colour; change them together.
Font LabelFont()
{
    Font f;
    f.face = u"Arial";
    f.size = kTextSize;
    f.colour = MakeColour(30, 30, 30);
    f.verticalAlign = 2;
    return f;
}

// The anchors' faces: the files the canvas resolves for each script.
struct AnchorFaces {
    FT_Library library = nullptr;
    // This array and the two below are indexed by Script.
    FT_Face ft[3] = {};
    hb_font_t* hb[3] = {};
    cairo_font_face_t* cairo[3] = {};

    AnchorFaces()
    {
        FT_Init_FreeType(&library);
        // The two code points are the first characters of arabic[0] and chinese[0], so the
        // fallback lookup is asked for faces that cover those scripts.
        const std::optional<platform::FontFile> files[3] = {
            platform::FindFontFile(u"Arial", false, false),
            platform::FindFallbackFontFile(0x0627, false, false),
            platform::FindFallbackFontFile(0x5317, false, false)};
        for (int s = 0; s < 3; ++s) {
            // Without all three faces there is nothing to compare with, so the program aborts.
            if (!files[s] ||
                FT_New_Face(library, files[s]->path.c_str(), files[s]->faceIndex, &ft[s]) != 0)
                std::abort();
            // Sizes are in 1/64 points, so 14 becomes 896. At 72 dpi a point equals a pixel, and
            // the 0 width means the same as the height.
            FT_Set_Char_Size(ft[s], 0, FT_F26Dot6(kTextSize * 64), 72, 72);
            // Must follow FT_Set_Char_Size, because HarfBuzz takes its scale from the face's
            // current size. The font holds its own reference to the face.
            hb[s] = hb_ft_font_create_referenced(ft[s]);
            cairo[s] = cairo_ft_font_face_create_for_ft_face(ft[s], 0);
        }
    }
};

AnchorFaces& Anchors()
{
    // Created on first use and never deleted: cairo needs each FT_Face alive for as long as its
    // font face may be in use.
    static AnchorFaces* faces = new AnchorFaces();
    return *faces;
}

// HarfBuzz shaping of one label with the face of its script.
void Shape(hb_buffer_t* buffer, hb_font_t* font, const std::u16string& text)
{
    // Resetting also clears the direction, script and language of the label before; the guess
    // below fills in only what is unset.
    hb_buffer_reset(buffer);
    // Lengths count UTF-16 units, not characters.
    hb_buffer_add_utf16(buffer, reinterpret_cast<const uint16_t*>(text.data()), int(text.size()),
                        0, int(text.size()));
    // Derives direction and script from the text, so Arabic is shaped from right to left.
    hb_buffer_guess_segment_properties(buffer);
    hb_shape(font, buffer, nullptr, 0);
}

void BM_MeasureLabels_Ours(benchmark::State& state)
{
    RasterCanvas32 canvas(kWidth, kHeight, false);
    const Font font = LabelFont();
    for (auto _ : state) {
        double total = 0;
        for (const Label& l : Labels()) {
            float w = 0;
            // Only the width is requested, the counterpart of the summed advances on the HarfBuzz
            // side.
            canvas.MeasureText(&font, l.text.data(), int32_t(l.text.size()), &w, nullptr, nullptr);
            total += w;
        }
        // Using the sum keeps the compiler from dropping the measurements.
        benchmark::DoNotOptimize(total);
    }
}
BENCHMARK(BM_MeasureLabels_Ours)->Unit(benchmark::kMillisecond);

void BM_MeasureLabels_HarfBuzz(benchmark::State& state)
{
    AnchorFaces& a = Anchors();
    // One buffer serves all labels, so its memory is reused.
    hb_buffer_t* buffer = hb_buffer_create();
    for (auto _ : state) {
        double total = 0;
        for (const Label& l : Labels()) {
            Shape(buffer, a.hb[l.script], l.text);
            unsigned n = 0;
            // The positions belong to the buffer and last only until it is next changed.
            const hb_glyph_position_t* pos = hb_buffer_get_glyph_positions(buffer, &n);
            for (unsigned i = 0; i < n; ++i)
                total += pos[i].x_advance / 64.0;
        }
        benchmark::DoNotOptimize(total);
    }
    hb_buffer_destroy(buffer);
}
BENCHMARK(BM_MeasureLabels_HarfBuzz)->Unit(benchmark::kMillisecond);

void BM_DrawLabels_Ours(benchmark::State& state)
{
    RasterCanvas32 canvas(kWidth, kHeight, false);
    const Font font = LabelFont();
    for (auto _ : state) {
        for (const Label& l : Labels())
            canvas.DrawText(&font, l.text.data(), int32_t(l.text.size()), PointF{l.x, l.y},
                            kTextHalo | kTextGlyphs);
        // Reading a pixel makes the drawing count as used. The canvas is not cleared between
        // iterations, so labels pile up on those drawn before.
        benchmark::DoNotOptimize(canvas.GetPixel(960, 540));
    }
}
BENCHMARK(BM_DrawLabels_Ours)->Unit(benchmark::kMillisecond);

void BM_DrawLabels_HarfBuzzCairo(benchmark::State& state)
{
    AnchorFaces& a = Anchors();
    cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, kWidth, kHeight);
    cairo_t* cr = cairo_create(surface);
    hb_buffer_t* buffer = hb_buffer_create();
    std::vector<cairo_glyph_t> glyphs;
    // The same colour as in LabelFont(), as fractions of 1.
    cairo_set_source_rgb(cr, 30 / 255.0, 30 / 255.0, 30 / 255.0);
    for (auto _ : state) {
        for (const Label& l : Labels()) {
            Shape(buffer, a.hb[l.script], l.text);
            unsigned n = 0;
            const hb_glyph_info_t* info = hb_buffer_get_glyph_infos(buffer, &n);
            const hb_glyph_position_t* pos = hb_buffer_get_glyph_positions(buffer, &n);
            glyphs.resize(n);
            // The pen starts at the label's position, which cairo takes as the baseline origin.
            double x = l.x, y = l.y;
            for (unsigned i = 0; i < n; ++i) {
                // After shaping, codepoint holds a glyph index, which is what cairo expects.
                // HarfBuzz's y axis points up and cairo's down, so vertical values are subtracted.
                glyphs[i] = cairo_glyph_t{info[i].codepoint, x + pos[i].x_offset / 64.0,
                                          y - pos[i].y_offset / 64.0};
                // The pen moves only after the glyph is placed; the offsets shift a single glyph
                // and do not add up.
                x += pos[i].x_advance / 64.0;
                y -= pos[i].y_advance / 64.0;
            }
            // Set for each label, because the script changes from one to the next.
            cairo_set_font_face(cr, a.cairo[l.script]);
            cairo_set_font_size(cr, kTextSize);
            cairo_show_glyphs(cr, glyphs.data(), int(n));
        }
        // cairo requires a flush before its pixels are read directly.
        cairo_surface_flush(surface);
        benchmark::DoNotOptimize(cairo_image_surface_get_data(surface));
    }
    hb_buffer_destroy(buffer);
    cairo_destroy(cr);
    cairo_surface_destroy(surface);
}
BENCHMARK(BM_DrawLabels_HarfBuzzCairo)->Unit(benchmark::kMillisecond);

// --- Pictures: the same pixels (straight alpha for us, premultiplied for pixman).

constexpr int kPictureWidth = 480;
// A quarter of the screen in each direction, so the doubled picture covers 960 x 540.
constexpr int kPictureHeight = 270;

// A picture of opaque, transparent and partly transparent areas.
Colour PicturePixel(int x, int y)
{
    // Cells of 16 x 16 pixels form diagonal bands: a cell sum of 0 modulo 3 is opaque, 1
    // transparent, 2 half covered. Pixel (20, 5) lies in cell (1, 0) and is transparent; (40, 5)
    // lies in cell (2, 0) and has alpha 128.
    const uint8_t a = (x / 16 + y / 16) % 3 == 0 ? 255 : (x / 16 + y / 16) % 3 == 1 ? 0 : 128;
    // The casts wrap at 256, so the colour ramps repeat: x = 300 gives 44.
    return MakeColour(uint8_t(x), uint8_t(y), uint8_t(x + y), a);
}

Bitmap MakePicture(int width, int height)
{
    // Bitmap takes the height before the width.
    Bitmap b(uint32_t(height), uint32_t(width), kBitmap32);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            const Colour c = PicturePixel(x, y);
            // Rows are stepped by RowBytes(), so the bitmap decides the distance between them.
            uint8_t* p = b.pixels + size_t(y) * b.RowBytes() + size_t(x) * 4;
            // The bitmap's bytes run blue, green, red, alpha, while a Colour has red lowest.
            p[0] = uint8_t(c >> 16);
            p[1] = uint8_t(c >> 8);
            p[2] = uint8_t(c);
            p[3] = uint8_t(c >> 24);
        }
    return b;
}

// The image uses memory directly, without a copy, so the vector must outlive it and must not be
// resized meanwhile.
pixman_image_t* PixmanPicture(int width, int height, std::vector<uint32_t>& memory)
{
    memory.resize(size_t(width) * size_t(height));
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            const Colour c = PicturePixel(x, y);
            const uint32_t a = c >> 24;
            // Pixman expects colour already multiplied by alpha: 200 at alpha 128 becomes 25,600 /
            // 255 = 100.
            const uint32_t r = (c & 0xff) * a / 255, g = ((c >> 8) & 0xff) * a / 255,
                           b = ((c >> 16) & 0xff) * a / 255;
            memory[size_t(y) * size_t(width) + size_t(x)] = a << 24 | r << 16 | g << 8 | b;
        }
    // The stride is in bytes, hence width * 4.
    return pixman_image_create_bits(PIXMAN_a8r8g8b8, width, height, memory.data(), width * 4);
}

pixman_image_t* PixmanScreen(std::vector<uint32_t>& memory)
{
    // An opaque grey; compositing with OVER leaves its alpha at 255.
    memory.assign(size_t(kWidth) * kHeight, 0xff808080u);
    return pixman_image_create_bits(PIXMAN_a8r8g8b8, kWidth, kHeight, memory.data(), kWidth * 4);
}

// Composites the source over a grey screen into the box at (x, y) on every iteration; releases
// the source afterwards.
void CompositeOver(benchmark::State& state, pixman_image_t* source, int x, int y, int width,
                   int height)
{
    std::vector<uint32_t> dst;
    pixman_image_t* screen = PixmanScreen(dst);
    for (auto _ : state) {
        // The four zeros are the source and mask origins. The screen is not restored between
        // iterations, so each blends over the result of the last.
        pixman_image_composite32(PIXMAN_OP_OVER, source, nullptr, screen, 0, 0, 0, 0, x, y, width,
                                 height);
        benchmark::DoNotOptimize(dst[960]);
    }
    // Drops the caller's only reference, so source must not be used after the call. The pixels
    // stay in the caller's vector.
    pixman_image_unref(source);
    pixman_image_unref(screen);
}

void BM_RowBlend_Ours(benchmark::State& state)
{
    ImageCanvas source(kWidth, kHeight, false);
    const Bitmap picture = MakePicture(kWidth, kHeight);
    // Fills the source at its own size before the loop, so only DrawImage and the pixel read are
    // timed.
    source.DrawBitmap(&picture, RectF(0, 0, kWidth, kHeight), false, 255);
    RasterCanvas32 canvas(kWidth, kHeight, false);
    for (auto _ : state) {
        canvas.DrawImage(&source, PointF{0, 0}, RectF(0, 0, kWidth, kHeight), 1);
        benchmark::DoNotOptimize(canvas.GetPixel(960, 540));
    }
}
BENCHMARK(BM_RowBlend_Ours)->Unit(benchmark::kMillisecond);

void BM_RowBlend_Pixman(benchmark::State& state)
{
    std::vector<uint32_t> src;
    CompositeOver(state, PixmanPicture(kWidth, kHeight, src), 0, 0, kWidth, kHeight);
}
BENCHMARK(BM_RowBlend_Pixman)->Unit(benchmark::kMillisecond);

void BM_DoubledBitmap_Ours(benchmark::State& state)
{
    const Bitmap picture = MakePicture(kPictureWidth, kPictureHeight);
    RasterCanvas32 canvas(kWidth, kHeight, false);
    for (auto _ : state) {
        // The target box runs from (100, 100) to (1060, 640) and so contains the pixel read below.
        canvas.DrawBitmap(&picture, RectF(100, 100, 100 + 2 * kPictureWidth, 100 + 2 * kPictureHeight),
                          true, 255);
        benchmark::DoNotOptimize(canvas.GetPixel(960, 540));
    }
}
BENCHMARK(BM_DoubledBitmap_Ours)->Unit(benchmark::kMillisecond);

void BM_DoubledBitmap_Pixman(benchmark::State& state)
{
    std::vector<uint32_t> src;
    pixman_image_t* source = PixmanPicture(kPictureWidth, kPictureHeight, src);
    pixman_transform_t t;
    // Pixman transforms lead from destination to source, so doubling needs a factor of 0.5: the
    // pixel 200 into the box reads the picture at 100.
    pixman_transform_init_scale(&t, pixman_double_to_fixed(0.5), pixman_double_to_fixed(0.5));
    pixman_image_set_transform(source, &t);
    pixman_image_set_filter(source, PIXMAN_FILTER_BILINEAR, nullptr, 0);
    CompositeOver(state, source, 100, 100, 2 * kPictureWidth, 2 * kPictureHeight);
}
BENCHMARK(BM_DoubledBitmap_Pixman)->Unit(benchmark::kMillisecond);

void BM_TurnedBitmap_Ours(benchmark::State& state)
{
    const Bitmap picture = MakePicture(kPictureWidth, kPictureHeight);
    RasterCanvas32 canvas(kWidth, kHeight, false);
    for (auto _ : state) {
        // Same centre and angle as the pixman counterpart.
        canvas.DrawBitmapTransformed(&picture, PointF{960, 540}, 30, true, 255, 1, 1, true, false);
        benchmark::DoNotOptimize(canvas.GetPixel(960, 540));
    }
}
BENCHMARK(BM_TurnedBitmap_Ours)->Unit(benchmark::kMillisecond);

void BM_TurnedBitmap_Pixman(benchmark::State& state)
{
    std::vector<uint32_t> src;
    pixman_image_t* source = PixmanPicture(kPictureWidth, kPictureHeight, src);
    // Screen to picture: about the screen centre, turned, the picture's middle on the centre.
    const double a = 30 * M_PI / 180, c = std::cos(a), s = std::sin(a);
    // The diagonal, about 550.7 pixels, is the side of a square that holds the picture at any
    // angle; its corner falls at about (684.6, 264.6).
    const double box = std::hypot(kPictureWidth, kPictureHeight);
    const double ox = 960 - box / 2, oy = 540 - box / 2;  // the destination box's corner
    pixman_f_transform_t f;
    pixman_f_transform_init_identity(&f);
    // Each call acts after the ones before it. The box's middle, (275.4, 275.4), moves to (0, 0),
    // stays there under the rotation, and ends at the picture's middle, (240, 135). Another order
    // would turn the picture about the wrong point.
    pixman_f_transform_translate(&f, nullptr, ox - 960, oy - 540);
    pixman_f_transform_rotate(&f, nullptr, c, s);
    pixman_f_transform_translate(&f, nullptr, kPictureWidth / 2.0, kPictureHeight / 2.0);
    pixman_transform_t t;
    // Pixman composites with 16.16 fixed-point numbers, so the matrix is built in doubles and
    // converted once.
    pixman_transform_from_pixman_f_transform(&t, &f);
    pixman_image_set_transform(source, &t);
    pixman_image_set_filter(source, PIXMAN_FILTER_BILINEAR, nullptr, 0);
    // Without a repeat mode, samples outside the picture are transparent, so the box's corners
    // leave the screen unchanged.
    CompositeOver(state, source, int(ox), int(oy), int(box), int(box));
}
BENCHMARK(BM_TurnedBitmap_Pixman)->Unit(benchmark::kMillisecond);

// Prints the runs as usual and keeps their times for the ratios.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override
    {
        // The base class does the console output; without this call nothing would be printed.
        ConsoleReporter::ReportRuns(runs);
        // A later run of the same name replaces the earlier one. Times are per iteration in the
        // benchmark's own unit, which is milliseconds for all of them, so two can be divided
        // directly.
        for (const Run& run : runs)
            times[run.benchmark_name()] = run.GetAdjustedCPUTime();
    }
    std::map<std::string, double> times;
};

}  // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    // The reporter collects the times while the benchmarks run, so the ratios can be worked out
    // only after this returns.
    benchmark::RunSpecifiedBenchmarks(&reporter);
    // These strings must equal the registered function names; a pair with an unknown name drops
    // out of the table without a message.
    const char* pairs[][2] = {{"BM_MeasureLabels_Ours", "BM_MeasureLabels_HarfBuzz"},
                              {"BM_DrawLabels_Ours", "BM_DrawLabels_HarfBuzzCairo"},
                              {"BM_RowBlend_Ours", "BM_RowBlend_Pixman"},
                              {"BM_DoubledBitmap_Ours", "BM_DoubledBitmap_Pixman"},
                              {"BM_TurnedBitmap_Ours", "BM_TurnedBitmap_Pixman"}};
    std::printf("\nratio ours / anchor (below 1: ours is faster)\n");
    for (const auto& pair : pairs) {
        const auto ours = reporter.times.find(pair[0]), anchor = reporter.times.find(pair[1]);
        // A filter on the command line can leave out either half of a pair, which is then skipped.
        // With 6 ms against 8 ms the ratio printed is 0.75.
        if (ours != reporter.times.end() && anchor != reporter.times.end() && anchor->second > 0)
            std::printf("  %-24s %6.2f\n", pair[0], ours->second / anchor->second);
    }
    benchmark::Shutdown();
    return 0;
}
