#include "gis/map/line_decoration.h"

#include "gis/map/marker_symbols.h"
#include "gis/map/multi_layer_symbol.h"

#include <cmath>

namespace Mirelon::Mapping {

using namespace System;

namespace {

constexpr uint8_t kDecorationTag = 1;
constexpr double kDegreesPerRadian = 57.29577951308232;
constexpr double kPi = 3.14159265358979323846;
constexpr double kTolerance = 0.00001;
// Least bytes of one entry written by WriteSymbol: the section header and the class id.
constexpr uint32_t kMinSymbolEntryBytes = SerialFormat::kSectionHeaderBytes + 4;
// Least bytes of one stored position list: the count, the two flip bytes.
constexpr uint32_t kMinPositionEntryBytes = 3;

}  // namespace

void LineDecorationBase::Save(BinaryStream& stream) const
{
    SectionWriter section(stream, kDecorationTag);
    WriteVarUInt(stream, uint32_t(symbols_.size()));
    for (const auto& symbol : symbols_)
        WriteSymbol(symbol.get(), stream);
}

void LineDecorationBase::Load(BinaryStream& stream)
{
    const SectionHeader header = ReadSectionHeader(stream);
    symbols_.clear();
    const uint32_t count = ReadVarUInt(stream);
    CheckCount(header, count, kMinSymbolEntryBytes);
    for (uint32_t i = 0; i < count; ++i)
        Add(ReadSymbol(&stream));
    SkipSection(header);
}

void LineDecorationBase::Add(std::unique_ptr<Symbol> symbol)
{
    if (symbol)
        symbols_.push_back(std::move(symbol));
}

LineDecoration::LineDecoration()
{
    pointShape_.init(ravel::shape_point, 1, 0);
}

void LineDecoration::Add(std::unique_ptr<Symbol> symbol)
{
    if (!symbol)
        return;
    LineDecorationBase::Add(std::move(symbol));
    positions_.emplace_back();
    flipFirst_.push_back(false);
    flipAll_.push_back(false);
    currentAngle_.push_back(0);
}

void LineDecoration::Clear()
{
    symbols_.clear();
    positions_.clear();
    flipFirst_.clear();
    flipAll_.clear();
    currentAngle_.clear();
    gaps_.clear();
    placements_.clear();
}

void LineDecoration::Save(BinaryStream& stream) const
{
    SectionWriter section(stream, kDecorationTag);
    LineDecorationBase::Save(stream);
    for (size_t k = 0; k < symbols_.size(); ++k) {
        WriteVarUInt(stream, uint32_t(positions_[k].size()));
        for (double p : positions_[k])
            WriteDouble(stream, p);
        WriteByte(stream, flipFirst_[k] ? 1 : 0);
        WriteByte(stream, flipAll_[k] ? 1 : 0);
    }
}

void LineDecoration::Load(BinaryStream& stream)
{
    const SectionHeader header = ReadSectionHeader(stream);
    Clear();
    // The base section, keeping null entries for now so that the position lists that follow
    // stay aligned with their symbols.
    const SectionHeader base = ReadSectionHeader(stream);
    const uint32_t count = ReadVarUInt(stream);
    CheckCount(base, count, kMinSymbolEntryBytes);
    std::vector<std::unique_ptr<Symbol>> read;
    read.reserve(count);
    for (uint32_t i = 0; i < count; ++i)
        read.push_back(ReadSymbol(&stream));
    SkipSection(base);
    CheckCount(header, count, kMinPositionEntryBytes);
    for (uint32_t i = 0; i < count; ++i) {
        const uint32_t n = ReadVarUInt(stream);
        CheckCount(header, n, sizeof(double));
        std::vector<double> positions(n);
        for (double& p : positions)
            p = ReadDouble(stream);
        const bool first = ReadByte(stream) == 1;
        const bool all = ReadByte(stream) == 1;
        if (!read[i])
            continue;  // an entry without a symbol is dropped with its positions
        Add(std::move(read[i]));
        positions_.back() = std::move(positions);
        flipFirst_.back() = first;
        flipAll_.back() = all;
    }
    SkipSection(header);
}

void LineDecoration::OnShape(const ravel::shp_t& shape, const DrawContext& context)
{
    if (symbols_.empty())
        return;
    gaps_.resize(symbols_.size());
    const ravel::unaligned_double_t* xy = shape.points();
    const int32_t parts = shape.num_parts();
    if (!xy)
        return;
    for (int32_t part = 0; part < parts; ++part) {
        const int32_t count = shape.part_size(part);
        if (count <= 0)
            continue;
        const int32_t start = shape.parts()[part];
        for (size_t k = 0; k < symbols_.size(); ++k)
            if (!positions_[k].empty())
                PlaceOnPart(k, xy + 2 * size_t(start), count, context);
    }
}

void LineDecoration::PlaceOnPart(size_t k, const ravel::unaligned_double_t* xy, int32_t count,
                                 const DrawContext& context)
{
    double length = 0;
    for (int32_t i = 1; i < count; ++i)
        length += std::hypot(xy[2 * i] - xy[2 * i - 2], xy[2 * i + 1] - xy[2 * i - 1]);
    std::vector<double>& gaps = gaps_[k];
    gaps.clear();
    double sum = 0;
    for (double position : positions_[k]) {
        gaps.push_back(length * position - sum);
        sum += gaps.back();
    }
    size_t next = 1;
    double remaining = gaps[0];
    double along = gaps[0];  // how far along the part the next place lies
    for (int32_t i = 0; i + 1 < count; ++i) {
        const double ax = xy[2 * i], ay = xy[2 * i + 1];
        const double bx = xy[2 * i + 2], by = xy[2 * i + 3];
        // A repeated vertex makes a segment without a direction: its places go onto the next
        // segment that has one, at its start (a line of no length keeps them where it is).
        if (ax == bx && ay == by && length > 0)
            continue;
        const double t = std::atan2(by - ay, bx - ax);
        double cx = ax, cy = ay;
        while (std::hypot(bx - cx, by - cy) >= remaining - kTolerance) {
            const double px = cx + remaining * std::cos(t);
            const double py = cy + remaining * std::sin(t);
            // On the part's first point, not on a place repeated further along.
            const bool atStart = std::fabs(along) < kTolerance;
            const bool turn = atStart ? flipFirst_[k] && !flipAll_[k] : bool(flipAll_[k]);
            double angle = t;
            if (turn)
                angle = angle > 0 ? angle - kPi : angle + kPi;
            placements_.push_back({int32_t(k), px, py, -angle * kDegreesPerRadian});
            if (placements_.size() >= kMaxPendingPlacements)
                Draw(context);
            if (next >= gaps.size())
                return;  // every place of this entry on this part is found
            remaining = gaps[next++];
            along += remaining;
            cx = px;
            cy = py;
        }
        remaining -= std::hypot(bx - cx, by - cy);
    }
}

int LineDecoration::Draw(const DrawContext& context)
{
    for (const Placement& place : placements_) {
        const size_t k = size_t(place.entry);
        Symbol& symbol = *symbols_[k];
        if (std::fabs(place.angle - currentAngle_[k]) >= kTolerance) {
            auto turn = [&](Symbol* layer) {
                if (auto* marker = ClassCast<MarkerSymbol>(layer))
                    marker->SetAngle(place.angle + (marker->Angle() - currentAngle_[k]));
            };
            if (auto* stack = ClassCast<MultiLayerSymbol>(&symbol)) {
                for (size_t i = 0; i < stack->LayerCount(); ++i)
                    turn(stack->Layer(i));
                stack->MarkDirty();
            } else {
                turn(&symbol);
            }
            currentAngle_[k] = place.angle;
        }
        const double point[2] = {place.x, place.y};
        pointShape_.set_points(point, 1);
        pointShape_.update_info();
        Symbol::Draw(symbol, context, pointShape_);
    }
    placements_.clear();
    // A buffered marker (a stack of a line and markers buffers itself) only recorded its
    // places: nobody but the decoration would ever draw them.
    for (const auto& symbol : symbols_)
        if (symbol->BufferedRecords() != 0)
            symbol->DrawFeatures(context, nullptr);
    return 0;
}

}  // namespace Mirelon::Mapping
