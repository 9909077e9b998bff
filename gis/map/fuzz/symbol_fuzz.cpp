// Coverage-guided fuzzing of symbols read from a map's bytes. The input is
//   one byte of options: bit 0 buffers the symbol (its shapes drawn at the end, as a layer's
//   symbols are), bits 1-2 a map rotation of 0, 30, 90 or 200 degrees, bit 3 a second draw with
//   another dots per inch (so that the symbol rebuilds what it keeps), bit 4 large shapes instead
//   of the small ones (a line of thousands of points zigzagging across the canvas and running
//   far beyond it, and a polygon far larger than the canvas), where loops driven by stored
//   spacings, templates and nesting show;
//   then the bytes of a symbol as a map holds it: the holder section with the class id (or an
//   older one-byte kind code) and the symbol's own section.
// The symbol is read; a GisException is a fine end. A symbol read is written and read back, and
// must write the same bytes again: a property that does not come back (or a write its own reader
// refuses) is a finding. Then it is drawn once at a point, along a line and over a polygon onto
// a small raster canvas. Findings are also crashes, sanitizer reports, leaks, hangs (a symbol
// read from a few bytes must not loop for long) and allocations above the run's limit.
//
// With SYMBOL_FUZZ_SEEDS=<folder> set, the harness writes its seed corpus (every class the
// library builds, with its defaults and with a few set fields) into that folder and exits.
#include "gis/map/character_marker.h"
#include "gis/map/fill_symbols.h"
#include "gis/map/fuzz/draw_fuzz_support.h"
#include "gis/map/line_decoration.h"
#include "gis/map/line_symbols.h"
#include "gis/map/marker_symbols.h"
#include "gis/map/multi_layer_symbol.h"
#include "gis/map/picture_symbols.h"
#include "gis/map/template_line_symbols.h"
#include "gis/map/text_symbol.h"
#include "gis/system/gis_exception.h"

#include <cstdio>
#include <cstdlib>
#include <exception>

using namespace Mirelon;
using namespace Mirelon::Mapping;

namespace {

// A line of 2002 points: from far left, a zigzag of 100 points across the canvas, then 1900
// points far below it and a last one far off, and a polygon of two rings (the outer a square
// 2000000 units across) around the canvas. Most of the line lies off the canvas, so that an
// input spends its time where stored values drive the loops rather than on drawing.
const std::vector<ravel::shp_t>& large_shapes()
{
    static const std::vector<ravel::shp_t> all = [] {
        std::vector<double> zigzag{-1e7, 32};
        for (int i = 0; i < 2000; ++i) {
            zigzag.push_back(4.0 + (i % 2) * 56 + (i % 3));
            zigzag.push_back(i < 100 ? 4.0 + (i % 57) : -1e5 - 10.0 * i);
        }
        zigzag.push_back(1e7);
        zigzag.push_back(-1e7);
        return std::vector<ravel::shp_t>{
            Mapping::test::MakeShape(ravel::shape_general_polyline, {zigzag}),
            Mapping::test::MakeShape(ravel::shape_general_polygon,
                                     {{-1e6, -1e6, 1e6, -1e6, 1e6, 1e6, -1e6, 1e6, -1e6, -1e6},
                                      {20, 20, 20, 44, 44, 44, 44, 20, 20, 20}}),
        };
    }();
    return all;
}

void draw_everywhere(Symbol& symbol, draw_fuzz::stage_t& stage, bool large)
{
    for (const ravel::shp_t& shape : large ? large_shapes() : draw_fuzz::shapes())
        Symbol::Draw(symbol, stage.context, shape);
    DrawProgress progress;
    symbol.DrawFeatures(stage.context, &progress);
}

std::vector<uint8_t> written(const Symbol& symbol)
{
    System::MemoryStream stream;
    WriteSymbol(&symbol, stream);
    return {stream.Data(), stream.Data() + stream.Length()};
}

// Writes the symbol, reads that back and writes again: both writes must be the same bytes. A
// GisException while reading what was written escapes and ends the run as a finding.
void check_round_trip(const Symbol& symbol)
{
    const std::vector<uint8_t> first = written(symbol);
    System::MemoryStream stream(ravel::blob_t(first.data(), first.size()));
    const std::unique_ptr<Symbol> again = ReadSymbol(&stream);
    if (!again || written(*again) != first) {
        std::fprintf(stderr, "symbol %d does not read back as written\n", int(symbol.GetClassId()));
        std::abort();
    }
}

void run(const uint8_t* data, size_t size)
{
    if (size < 1)
        return;
    const uint8_t options = data[0];
    const std::vector<uint8_t> bytes(data + 1, data + size);
    System::MemoryStream stream(ravel::blob_t(bytes.data(), bytes.size()));
    std::unique_ptr<Symbol> symbol;
    try {
        symbol = ReadSymbol(&stream);
    } catch (const GisException&) {
        return;
    }
    if (!symbol)
        return;
    check_round_trip(*symbol);
    draw_fuzz::stage_t stage;
    static const double rotations[] = {0, 30, 90, 200};
    stage.transformation->SetRotation(rotations[(options >> 1) & 3]);
    symbol->SetBuffered((options & 1) != 0);
    const bool large = (options & 16) != 0;
    draw_everywhere(*symbol, stage, large);
    if (options & 8) {
        stage.transformation->SetDpi(300);
        draw_everywhere(*symbol, stage, large);
    }
}

std::vector<uint8_t> holder_bytes(const Symbol& symbol, uint8_t options)
{
    System::MemoryStream stream;
    WriteSymbol(&symbol, stream);
    std::vector<uint8_t> bytes{options};
    bytes.insert(bytes.end(), stream.Data(), stream.Data() + stream.Length());
    return bytes;
}

void write_seeds(const std::filesystem::path& folder)
{
    std::vector<std::unique_ptr<Symbol>> all;
    all.push_back(std::make_unique<SimpleLineSymbol>());
    all.push_back(std::make_unique<CartographicLineSymbol>());
    all.push_back(std::make_unique<SimpleMarkerSymbol>());
    all.push_back(std::make_unique<SimpleTextSymbol>());
    all.push_back(std::make_unique<ArrowMarkerSymbol>());
    all.push_back(std::make_unique<SimpleFillSymbol>());
    all.push_back(std::make_unique<PictureMarkerSymbol>());
    all.push_back(std::make_unique<CharacterMarkerSymbol>());
    all.push_back(std::make_unique<PictureFillSymbol>());
    all.push_back(std::make_unique<HashLineSymbol>());
    all.push_back(std::make_unique<MarkerLineSymbol>());
    all.push_back(std::make_unique<PictureLineSymbol>());
    all.push_back(std::make_unique<LineFillSymbol>());
    all.push_back(std::make_unique<TextFillSymbol>());
    {
        auto text = std::make_unique<SimpleTextSymbol>();
        text->SetText(u"Ab");
        all.push_back(std::move(text));
    }
    {
        auto marker = std::make_unique<PictureMarkerSymbol>();
        auto picture = std::make_unique<Display::Bitmap>(3, 5, Display::kBitmap1);
        for (size_t i = 0; i < picture->RowBytes() * 3; ++i)
            picture->pixels[i] = uint8_t(0x5a + i);
        marker->SetSource(std::move(picture));
        all.push_back(std::move(marker));
    }
    {
        auto fill = std::make_unique<PictureFillSymbol>();
        auto picture = std::make_unique<Display::Bitmap>(4, 4, Display::kBitmap32);
        for (size_t i = 0; i < 64; ++i)
            picture->pixels[i] = uint8_t(i * 37);
        fill->Pattern().SetSource(std::move(picture));
        fill->Pattern().SetScaleX(2.5);
        all.push_back(std::move(fill));
    }
    {
        auto layers = std::make_unique<MultiLayerSymbol>();
        layers->AddLayer(std::make_unique<SimpleFillSymbol>());
        layers->AddLayer(std::make_unique<SimpleMarkerSymbol>());
        layers->AddLayer(std::make_unique<CartographicLineSymbol>());
        all.push_back(std::move(layers));
    }
    // Symbols that draw other symbols: strokes and markers placed along a template, hatch lines,
    // a decoration, a line stack (buffered by its first recompute), hash lines within hash lines.
    auto stroke = [] {
        auto line = std::make_unique<SimpleLineSymbol>();
        line->SetWidth(0.3);
        return line;
    };
    {
        auto hash = std::make_unique<HashLineSymbol>();
        hash->AddTemplatePair(1, 2);
        hash->SetWidth(2);
        hash->SetHashAngle(60);
        auto inner = std::make_unique<HashLineSymbol>();
        inner->AddTemplatePair(0.5, 0.5);
        inner->SetWidth(1);
        inner->SetStrokeSymbol(stroke());
        hash->SetStrokeSymbol(std::move(inner));
        all.push_back(std::move(hash));
    }
    {
        auto markers = std::make_unique<MarkerLineSymbol>();
        markers->AddTemplatePair(2, 1);
        markers->AddTemplatePair(0, 3);
        markers->SetOffset(1);
        auto marker = std::make_unique<SimpleMarkerSymbol>();
        marker->SetSize(2);
        markers->SetMarkerSymbol(std::move(marker));
        all.push_back(std::move(markers));
    }
    {
        auto fill = std::make_unique<LineFillSymbol>();
        fill->SetAngle(30);
        fill->SetSeparation(1);
        fill->SetLineSymbol(stroke());
        fill->SetOutline(stroke());
        all.push_back(std::move(fill));
    }
    {
        auto line = std::make_unique<CartographicLineSymbol>();
        line->AddTemplatePair(3, 1);
        LineDecoration& decoration = *line->GetDecoration();
        decoration.Add(std::make_unique<ArrowMarkerSymbol>());
        decoration.SetPositions(0, {0, 0.5, 1});
        decoration.SetFlips(0, true, false);
        auto layers = std::make_unique<MultiLayerSymbol>();
        layers->AddLayer(std::move(line));
        layers->AddLayer(stroke());
        all.push_back(std::move(layers));
    }
    // Marks deferred by symbols drawn for others: a buffered decoration marker, hash strokes of a
    // stack (which buffers itself) along a fill's outline and as a line fill's lines.
    {
        auto line = std::make_unique<SimpleLineSymbol>();
        auto arrow = std::make_unique<ArrowMarkerSymbol>();
        arrow->SetArrow(4, 2);
        arrow->SetBuffered(true);
        line->Decoration().Add(std::move(arrow));
        line->Decoration().SetPositions(0, {0, 1});
        all.push_back(std::move(line));
    }
    auto stacked_hashes = [&] {
        auto hash = std::make_unique<HashLineSymbol>();
        hash->AddTemplatePair(1, 2);
        hash->SetWidth(3);
        auto layers = std::make_unique<MultiLayerSymbol>();
        layers->AddLayer(stroke());
        layers->AddLayer(stroke());
        hash->SetStrokeSymbol(std::move(layers));
        return hash;
    };
    {
        auto fill = std::make_unique<SimpleFillSymbol>();
        fill->SetOutline(stacked_hashes());
        all.push_back(std::move(fill));
    }
    {
        auto fill = std::make_unique<LineFillSymbol>();
        fill->SetSeparation(2);
        fill->SetLineSymbol(stacked_hashes());
        all.push_back(std::move(fill));
    }
    int n = 0;
    for (const auto& symbol : all) {
        for (const uint8_t options : {0, 1, 0x0e, 0x11}) {
            draw_fuzz::write_seed(folder, "symbol" + std::to_string(n++), holder_bytes(*symbol, options));
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    if (const char* folder = std::getenv("SYMBOL_FUZZ_SEEDS")) {
        write_seeds(folder);
        std::exit(0);
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    run(data, size);
    return 0;
}
