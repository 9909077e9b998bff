// The symbol family: what every cartographic symbol shares. A symbol turns the shapes of features
// into marks on a canvas (lines, markers, text, ...). Sizes are millimetres on the sheet, angles
// degrees, colours 0xAABBGGRR words.
//
// Device values (pens, half sizes, font sizes) are cached and rebuilt by Recompute only when a
// property changed or the transformation's dpi, rotation or (for scale-dependent symbols) scale
// or reference scale moved: Symbol::Prepare decides. Symbol::Draw converts one map shape to device points and either
// draws it at once or appends it to the deferred buffer that DrawFeatures replays at the end of a
// layer.
//
// Symbols hold no lock: each drawing thread works with its own copy of the map and its symbols.
#pragma once

#include "core/shape.h"
#include "core/str.h"
#include "gis/draw/canvas.h"
#include "gis/draw/display_transformation.h"
#include "gis/system/serial_stream.h"

#include <cstdint>
#include <memory>
#include <vector>

namespace Mirelon::Mapping {

using Display::Canvas;
using Display::Colour;
using Display::DisplayTransformation;
using Display::RectF;

// Class ids of the symbol family.
namespace SymbolClassIds {
inline constexpr int32_t Symbol = 4000;
inline constexpr int32_t LineSymbol = 4001;
inline constexpr int32_t StrokeLineSymbol = 4002;
inline constexpr int32_t SimpleLineSymbol = 4003;
inline constexpr int32_t CartographicLineSymbol = 4004;
inline constexpr int32_t FillSymbol = 4005;
inline constexpr int32_t SimpleFillSymbol = 4006;
inline constexpr int32_t MultiLayerSymbol = 4007;
inline constexpr int32_t MarkerSymbol = 4008;
inline constexpr int32_t SimpleMarkerSymbol = 4009;
inline constexpr int32_t SimpleTextSymbol = 4010;
inline constexpr int32_t PictureMarkerSymbol = 4011;
inline constexpr int32_t CharacterMarkerSymbol = 4012;
inline constexpr int32_t PictureFillSymbol = 4013;
inline constexpr int32_t HashLineSymbol = 4014;
inline constexpr int32_t MarkerLineSymbol = 4015;
inline constexpr int32_t LineDecorationBase = 4016;
inline constexpr int32_t LineDecoration = 4017;
inline constexpr int32_t ArrowMarkerSymbol = 4018;
inline constexpr int32_t PictureLineSymbol = 4019;
inline constexpr int32_t LineFillSymbol = 4020;
inline constexpr int32_t TextFillSymbol = 4021;
inline constexpr int32_t MarkerTextBackground = 1002;  // answers only the serialisable id
}  // namespace SymbolClassIds

// What every drawing operation receives. Neither pointer is owned.
struct DrawContext {
    Canvas* canvas = nullptr;
    DisplayTransformation* transformation = nullptr;
};

// The progress and cancel record a renderer hands to DrawFeatures, owned by the caller.
struct DrawProgress {
    uint8_t continueDrawing = 1;  // drawing stops at the next check when 0
    void* user = nullptr;
    void (*callback)(void* user) = nullptr;
    uint32_t intervalMs = 0;  // least time between two callback calls
    uint32_t lastTick = 0;    // tick count of the last call
};

// The check drawing loops make every tenth item: calls the callback when at least its interval
// has passed since its last call (tick count), then tells whether drawing may go on.
bool CheckProgress(DrawProgress& progress);

// A private copy of a transformation (matrix recomputed, no listeners), for drawing with a
// changed rotation or reference scale while the original, which other threads may read, stays
// untouched.
std::unique_ptr<DisplayTransformation> CopyTransformation(const DisplayTransformation& t);

class LineDecoration;

class Symbol : public System::StreamSerialize {
public:
    static constexpr int32_t kClassId = SymbolClassIds::Symbol;

    Symbol() = default;
    Symbol(const Symbol&) = delete;
    Symbol& operator=(const Symbol&) = delete;

    // Every symbol answers its own id and its bases' ids; none but the text symbol answers the
    // serialisable id.
    void* CastTo(int32_t id) override { return id == kClassId ? this : nullptr; }
    int32_t GetClassId() const override { return kClassId; }
    void Save(System::BinaryStream& stream) const override;
    void Load(System::BinaryStream& stream) override;
    // Rebuilds the cached device values; called only through Prepare.
    virtual void Recompute(const DrawContext& context) = 0;
    // Whether the shape would leave a mark: by default it has a point.
    virtual bool CanDraw(const ravel::shp_t& shape) const { return shape.num_points() > 0; }
    // Draws one shape already in device coordinates.
    virtual int DrawShape(const DrawContext& context, const PointF* points,
                          const int32_t* counts, int32_t partCount) = 0;
    // Replays the deferred buffer, then lets the decoration draw; returns the decoration's
    // result or 0.
    virtual int DrawFeatures(const DrawContext& context, DrawProgress* progress);
    // Grows rect by everything the symbol would draw for these device points.
    virtual void GetDeviceBounds(const PointF* points, const int32_t* counts, int32_t partCount,
                                 const DrawContext& context, RectF& rect) = 0;
    // Sees every map shape that is drawn; hands it to the decoration when there is one, with the
    // context it may draw its pending markers to.
    virtual void OnShape(const ravel::shp_t& shape, const DrawContext& context);
    virtual LineDecoration* GetDecoration() { return nullptr; }

    // Keeps the device values current for the context (see the header comment).
    static void Prepare(Symbol& symbol, const DrawContext& context);
    // Draws one map shape, at once or into the deferred buffer.
    static void Draw(Symbol& symbol, const DrawContext& context, const ravel::shp_t& shape);

    bool ScaleDependent() const { return scaleDependent_; }
    void SetScaleDependent(bool on) { scaleDependent_ = on; MarkDirty(); }
    bool Buffered() const { return buffered_; }
    void SetBuffered(bool on) { buffered_ = on; }
    void MarkDirty() { dirty_ = true; }
    bool IsDirty() const { return dirty_; }
    // Records waiting in the deferred buffer.
    int32_t BufferedRecords() const { return recordCount_; }
    const DrawContext* LastContext() const { return lastContext_; }

protected:
    // The map shape of the immediate DrawShape call in progress, else null.
    const ravel::shp_t* CurrentShape() const { return currentShape_; }
    // Draws every deferred record, oldest first, through target's DrawShape: progress is checked
    // before every tenth record and the canvas lock (which the caller holds) is let go and taken
    // again after every hundredth. False when the progress record stopped it. The records stay.
    bool ReplayRecords(const DrawContext& context, DrawProgress* progress, Symbol& target);
    // Forgets the deferred records; the storage keeps its capacity.
    void ClearRecords();

private:
    bool scaleDependent_ = false;
    double cachedScale_ = 0;
    double cachedReferenceScale_ = 0;  // a new one resizes scale-dependent symbols too
    double cachedDpi_ = 0;
    double cachedRotation_ = 0;
    const DrawContext* lastContext_ = nullptr;
    bool dirty_ = true;
    const ravel::shp_t* currentShape_ = nullptr;
    bool buffered_ = false;
    // Deferred records: part count, the part counts, then x and y of every point as float bits.
    int32_t recordCount_ = 0;
    std::vector<uint32_t> words_;
};

// A random opaque colour from three channel values: red, green and blue take distinct channels
// in random order.
Colour RandomSymbolColor(uint8_t c0, uint8_t c1, uint8_t c2);
// The light default colour of markers and fills.
Colour RandomLightColor();
// The darker default colour of lines and marker outlines.
Colour RandomLineColor();

// Writes a symbol held by another object: a section holding its class id (0 for null) and its
// own section.
void WriteSymbol(const Symbol* symbol, System::BinaryStream& stream);
// Reads one written by WriteSymbol (or an older stream with a one-byte kind code). Unknown ids
// give null after skipping the section. Nesting beyond kMaxSymbolDepth throws GisException.
std::unique_ptr<Symbol> ReadSymbol(System::BinaryStream* stream);
inline constexpr int kMaxSymbolDepth = 32;

// Counts read from a stream: throws GisException when count items of at least minBytes each
// cannot fit in what is left of the section.
void CheckCount(const System::SectionHeader& header, uint64_t count, uint32_t minBytes);

}  // namespace Mirelon::Mapping
