/*
 * Turns map shapes into device-space drawing, either at once or through a word buffer replayed at
 * the end of a layer. Draw first refreshes the cached device values through Prepare, then projects
 * the shape, shows it to the decoration and draws or records it. DrawFeatures later replays the
 * records in order, clears them and lets the decoration finish. The remaining helpers pace
 * progress callbacks, copy transformations, pick random colours and check stored counts.
 */
#include "gis/map/symbol.h"

#include "gis/map/line_decoration.h"

#include "gis/draw/drawing_records.h"
#include "gis/system/gis_exception.h"
#include "platform/clock.h"

#include <cstring>
#include <random>

namespace Mirelon::Mapping {

using namespace System;

namespace {

constexpr uint8_t kSymbolTag = 1;

// Copies the bit pattern instead of converting the value, so BitsFloat gives back exactly the same
// coordinate at replay.
uint32_t FloatBits(float v)
{
    uint32_t bits;
    std::memcpy(&bits, &v, sizeof bits);
    return bits;
}

float BitsFloat(uint32_t bits)
{
    float v;
    std::memcpy(&v, &bits, sizeof v);
    return v;
}

// One generator per thread, seeded on that thread's first use, so drawing threads share no random
// state and need no lock.
std::mt19937& Generator()
{
    thread_local std::mt19937 generator{std::random_device{}()};
    return generator;
}

uint32_t RandomInt() { return Generator()(); }

}  // namespace

void Symbol::Save(BinaryStream& stream) const
{
    SectionWriter section(stream, kSymbolTag);
    WriteByte(stream, scaleDependent_ ? 1 : 0);
    WriteByte(stream, buffered_ ? 1 : 0);
}

void Symbol::Load(BinaryStream& stream)
{
    const SectionHeader header = ReadSectionHeader(stream);
    scaleDependent_ = ReadByte(stream) == 1;
    buffered_ = ReadByte(stream) == 1;
    SkipSection(header);
    // The flags just read may differ from those the cached values were built for, so the next
    // Prepare must recompute.
    dirty_ = true;
}


void Symbol::Prepare(Symbol& symbol, const DrawContext& context)
{
    const DisplayTransformation* t = context.transformation;
    // Scale and reference scale count only for scale-dependent symbols. Dpi has a tolerance of
    // 0.00001, so 96.000005 still matches a cached 96.
    const bool current = !symbol.dirty_ && t->dpi > symbol.cachedDpi_ - 0.00001 &&
                         t->dpi < symbol.cachedDpi_ + 0.00001 &&
                         (!symbol.scaleDependent_ ||
                          (Display::DoublesNearlyEqual(symbol.cachedScale_, t->scale) &&
                           symbol.cachedReferenceScale_ == t->referenceScale)) &&
                         Display::DoublesNearlyEqual(symbol.cachedRotation_, t->rotation);
    if (!current) {
        symbol.Recompute(context);
        // Cleared only after Recompute returns; if it throws, the symbol stays dirty and the next
        // Prepare tries again.
        symbol.dirty_ = false;
        symbol.cachedDpi_ = t->dpi;
        symbol.cachedScale_ = t->scale;
        symbol.cachedReferenceScale_ = t->referenceScale;
        symbol.cachedRotation_ = t->rotation;
    }
    symbol.lastContext_ = &context;
}

void Symbol::Draw(Symbol& symbol, const DrawContext& context, const ravel::shp_t& shape)
{
    // Must precede CanDraw, which may depend on prepared values: a picture fill needs its prepared
    // picture there.
    Prepare(symbol, context);
    if (!symbol.CanDraw(shape))
        return;
    DisplayTransformation& t = *context.transformation;
    const Display::DeviceShape d = t.ShapeToDevice(shape);
    // The device points live in buffers of the transformation, so they are released on every way
    // out, exceptions included. A deferred record therefore has to copy them.
    struct Release {
        DisplayTransformation& t;
        ~Release() { t.ReleaseShapeBuffers(); }
    } release{t};
    if (d.partCount <= 0)
        return;
    symbol.OnShape(shape, context);
    if (symbol.buffered_) {
        // Two parts of 3 and 2 points take 13 words: the part count, two point counts and ten
        // coordinates.
        std::vector<uint32_t>& w = symbol.words_;
        w.push_back(uint32_t(d.partCount));
        int64_t points = 0;
        for (int32_t i = 0; i < d.partCount; ++i) {
            w.push_back(uint32_t(d.partCounts[i]));
            points += d.partCounts[i];
        }
        for (int64_t i = 0; i < points; ++i) {
            w.push_back(FloatBits(d.points[i].x));
            w.push_back(FloatBits(d.points[i].y));
        }
        ++symbol.recordCount_;
        return;
    }
    // Set only around immediate drawing; during a replay the map shape is no longer at hand and
    // CurrentShape gives null.
    symbol.currentShape_ = &shape;
    struct Clear {
        Symbol& s;
        ~Clear() { s.currentShape_ = nullptr; }
    } clear{symbol};
    symbol.DrawShape(context, d.points, d.partCounts, d.partCount);
}

bool CheckProgress(DrawProgress& progress)
{
    if (progress.callback) {
        const uint32_t now = platform::GetClock().Ticks32();
        // Unsigned subtraction survives the tick counter wrapping: from 0xFFFFFFF0 to 0x10 gives
        // 32.
        if (uint32_t(now - progress.lastTick) >= progress.intervalMs) {
            progress.callback(progress.user);
            progress.lastTick = now;
        }
    }
    // Read after the callback, so a cancel made inside it takes effect at once.
    return progress.continueDrawing != 0;
}

std::unique_ptr<DisplayTransformation> CopyTransformation(const DisplayTransformation& t)
{
    auto copy = std::make_unique<DisplayTransformation>(t.deviceRect, t.units, t.dpi, t.scale);
    copy->referenceScale = t.referenceScale;
    copy->resolution = t.resolution;
    copy->rotation = t.rotation;
    copy->mapCenter = t.mapCenter;
    copy->deviceCenter = t.deviceCenter;
    copy->visibleExtent = t.visibleExtent;
    copy->coordSys = t.coordSys;
    copy->perspective = t.perspective;
    // Has to come last, once the fields above are in place, so the matrix reflects them.
    copy->UpdateMatrix();
    return copy;
}

bool Symbol::ReplayRecords(const DrawContext& context, DrawProgress* progress, Symbol& target)
{
    Canvas& canvas = *context.canvas;
    size_t offset = 0;
    std::vector<int32_t> counts;
    std::vector<PointF> points;
    for (int32_t n = 0; n < recordCount_; ++n) {
        if (progress && n % 10 == 0 && !CheckProgress(*progress))
            return false;
        const int32_t parts = int32_t(words_[offset++]);
        counts.assign(parts, 0);
        int64_t total = 0;
        for (int32_t i = 0; i < parts; ++i) {
            counts[i] = int32_t(words_[offset++]);
            total += counts[i];
        }
        points.resize(size_t(total));
        for (int64_t i = 0; i < total; ++i) {
            points[i].x = BitsFloat(words_[offset++]);
            points[i].y = BitsFloat(words_[offset++]);
        }
        target.DrawShape(context, points.data(), counts.data(), parts);
        // True for n = 0, 100, 200 and so on; briefly giving up the lock lets others reach the
        // canvas during a long replay.
        if (n % 100 == 0) {
            canvas.Unlock();
            canvas.Lock();
        }
    }
    return true;
}

void Symbol::ClearRecords()
{
    recordCount_ = 0;
    words_.clear();  // keeps its capacity for the next layer
}

int Symbol::DrawFeatures(const DrawContext& context, DrawProgress* progress)
{
    if (recordCount_ != 0) {
        Canvas& canvas = *context.canvas;
        canvas.Lock();
        ReplayRecords(context, progress, *this);
        canvas.Unlock();
        // Also runs after a cancelled replay, so leftover records never reach the next layer.
        ClearRecords();
    }
    if (LineDecoration* decoration = GetDecoration())
        return decoration->Draw(context);
    return 0;
}

void Symbol::OnShape(const ravel::shp_t& shape, const DrawContext& context)
{
    if (LineDecoration* decoration = GetDecoration())
        decoration->OnShape(shape, context);
}

Colour RandomSymbolColor(uint8_t c0, uint8_t c1, uint8_t c2)
{
    const uint32_t c[3] = {c0, c1, c2};
    const uint32_t p = RandomInt() % 3;
    uint32_t q = RandomInt() % 3;
    while (q == p)
        q = RandomInt() % 3;
    // The indices sum to 3, so 3 - p - q is the unused one: p = 0 and q = 2 leave 1.
    return 0xFF000000u | c[3 - p - q] << 16 | c[q] << 8 | c[p];
}

Colour RandomLightColor()
{
    // With k from 0 to 79 no channel falls below 175; k = 30 gives 255, 225 and 205.
    const uint32_t k = RandomInt() % 80;
    return RandomSymbolColor(255, uint8_t(255 - k), uint8_t(175 + k));
}

Colour RandomLineColor()
{
    // No channel exceeds 128; a = 40 gives 128, 88 and 40.
    const uint32_t a = RandomInt() % 128;
    return RandomSymbolColor(128, uint8_t(128 - a), uint8_t(a));
}

// Meant to run before storage is sized from a stored count. With 20 bytes left and 8 per item, 2
// items pass and 3 throw. A minBytes of 0 counts as 1, so the count stays bounded.
void CheckCount(const SectionHeader& header, uint64_t count, uint32_t minBytes)
{
    const uint32_t position = header.stream->Tell();
    const uint64_t left = position < header.End() ? header.End() - position : 0;
    if (count * uint64_t(minBytes == 0 ? 1 : minBytes) > left)
        throw GisException(u"Count beyond the end of its section");
}

}  // namespace Mirelon::Mapping
