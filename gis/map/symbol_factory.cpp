// Creation of symbols from the class ids (and older one-byte kind codes) of stored streams.
#include "gis/map/character_marker.h"
#include "gis/map/fill_symbols.h"
#include "gis/map/line_symbols.h"
#include "gis/map/marker_symbols.h"
#include "gis/map/multi_layer_symbol.h"
#include "gis/map/picture_symbols.h"
#include "gis/map/symbol.h"
#include "gis/map/template_line_symbols.h"
#include "gis/map/text_symbol.h"
#include "gis/system/gis_exception.h"

namespace Mirelon::Mapping {

using namespace System;

namespace {

// Stores a symbol as a tagged section, its class id followed by its own data, and rebuilds it from
// one. On reading, the id or older kind code picks the class, an empty object is created, and its
// Load takes the rest. Symbols that hold others, such as a hash line with its stroke, call back
// into these functions, so reading recurses under a per-thread depth count.
constexpr uint8_t kHolderTag = 5;
// Streams up to this tag name the class by a one-byte kind code instead of the class id.
constexpr uint8_t kLastKindCodeTag = 4;

// The classes this library builds; other ids read as null.
std::unique_ptr<Symbol> CreateById(int32_t id)
{
    // These must match what GetClassId returns, since WriteSymbol stores that value: a class
    // without a case here can be saved but reads back as null.
    switch (id) {
    case SymbolClassIds::SimpleLineSymbol:
        return std::make_unique<SimpleLineSymbol>();
    case SymbolClassIds::CartographicLineSymbol:
        return std::make_unique<CartographicLineSymbol>();
    case SymbolClassIds::SimpleMarkerSymbol:
        return std::make_unique<SimpleMarkerSymbol>();
    case SymbolClassIds::SimpleTextSymbol:
        return std::make_unique<SimpleTextSymbol>();
    case SymbolClassIds::ArrowMarkerSymbol:
        return std::make_unique<ArrowMarkerSymbol>();
    case SymbolClassIds::SimpleFillSymbol:
        return std::make_unique<SimpleFillSymbol>();
    case SymbolClassIds::MultiLayerSymbol:
        return std::make_unique<MultiLayerSymbol>();
    case SymbolClassIds::PictureMarkerSymbol:
        return std::make_unique<PictureMarkerSymbol>();
    case SymbolClassIds::CharacterMarkerSymbol:
        return std::make_unique<CharacterMarkerSymbol>();
    case SymbolClassIds::PictureFillSymbol:
        return std::make_unique<PictureFillSymbol>();
    case SymbolClassIds::HashLineSymbol:
        return std::make_unique<HashLineSymbol>();
    case SymbolClassIds::MarkerLineSymbol:
        return std::make_unique<MarkerLineSymbol>();
    case SymbolClassIds::PictureLineSymbol:
        return std::make_unique<PictureLineSymbol>();
    case SymbolClassIds::LineFillSymbol:
        return std::make_unique<LineFillSymbol>();
    case SymbolClassIds::TextFillSymbol:
        return std::make_unique<TextFillSymbol>();
    default:
        return nullptr;
    }
}

int32_t IdOfKindCode(uint8_t code)
{
    // The position is the stored code, so reordering or inserting entries would turn old streams
    // into other classes. Code 10 gives the hash line; code 16 is past the end and gives 0.
    static constexpr int32_t kIds[] = {
        0,
        SymbolClassIds::SimpleLineSymbol,
        SymbolClassIds::SimpleFillSymbol,
        SymbolClassIds::MultiLayerSymbol,
        SymbolClassIds::CartographicLineSymbol,
        SymbolClassIds::CharacterMarkerSymbol,
        SymbolClassIds::PictureFillSymbol,
        SymbolClassIds::PictureMarkerSymbol,
        SymbolClassIds::SimpleMarkerSymbol,
        SymbolClassIds::SimpleTextSymbol,
        SymbolClassIds::HashLineSymbol,
        SymbolClassIds::MarkerLineSymbol,
        SymbolClassIds::ArrowMarkerSymbol,
        SymbolClassIds::PictureLineSymbol,
        SymbolClassIds::LineFillSymbol,
        SymbolClassIds::TextFillSymbol,
    };
    return code < std::size(kIds) ? kIds[code] : 0;
}

// Depth of ReadSymbol calls in progress on this thread: symbols hold symbols, and a damaged
// stream must not nest them until the stack runs out.
thread_local int readDepth = 0;

struct DepthGuard {
    DepthGuard()
    {
        // Counting comes before the test, so exactly kMaxSymbolDepth nested reads pass and the
        // next one throws.
        if (++readDepth > kMaxSymbolDepth) {
            // A constructor that throws gets no destructor call; without this step the thread's
            // count would stay one too high for later reads.
            --readDepth;
            throw GisException(u"Symbols nested too deeply");
        }
    }
    ~DepthGuard() { --readDepth; }
    DepthGuard(const DepthGuard&) = delete;
    DepthGuard& operator=(const DepthGuard&) = delete;
};

}  // namespace

void WriteSymbol(const Symbol* symbol, BinaryStream& stream)
{
    SectionWriter section(stream, kHolderTag);
    if (!symbol) {
        // Id 0 keeps the place of an absent symbol, so the fields its owner writes next still line
        // up on reading.
        WriteInt32(stream, 0);
        return;
    }
    WriteInt32(stream, symbol->GetClassId());
    symbol->Save(stream);
}

std::unique_ptr<Symbol> ReadSymbol(BinaryStream* stream)
{
    if (!stream)
        return nullptr;
    DepthGuard depth;
    const SectionHeader header = ReadSectionHeader(*stream);
    // Tag 5, as written above, takes the full id; tags 0 to 4 take a single byte.
    const int32_t id =
        header.tag > kLastKindCodeTag ? ReadInt32(*stream) : IdOfKindCode(ReadByte(*stream));
    std::unique_ptr<Symbol> symbol = CreateById(id);
    if (symbol)
        symbol->Load(*stream);
    // An unknown class leaves its data unread; moving to the section's end lets the owner go on
    // with its next field, such as the hash angle after the stroke.
    SkipSection(header);
    return symbol;
}

}  // namespace Mirelon::Mapping
