/*
 * Forwards each operation to the layers and adds the ordering that a stack needs. Recompute
 * decides whether the stack buffers; DrawFeatures then either lets the layers draw directly or
 * replays the recorded features once per layer. Halos are kept apart from the lettering by going
 * through the layers twice, per shape for character markers in DrawShape and over all recorded
 * features for texts in DrawFeatures. A slot may hold a null layer, which is saved and loaded like
 * the others but skipped in drawing.
 */
#include "gis/map/multi_layer_symbol.h"

#include "gis/map/character_marker.h"
#include "gis/map/line_symbols.h"
#include "gis/map/text_symbol.h"

namespace Mirelon::Mapping {

using namespace System;

namespace {

constexpr uint8_t kMultiLayerTag = 1;

// A text layer that draws a halo: the stack draws its halos and its texts in separate passes.
SimpleTextSymbol* HaloText(Symbol* layer)
{
    auto* text = ClassCast<SimpleTextSymbol>(layer);
    return text && text->HaloSize() != 0 ? text : nullptr;
}

}  // namespace

void MultiLayerSymbol::Save(BinaryStream& stream) const
{
    SectionWriter section(stream, kMultiLayerTag);
    Symbol::Save(stream);
    WriteVarUInt(stream, uint32_t(layers_.size()));
    // Null layers are written as well, so the number of entries matches the count Load reads.
    for (const auto& layer : layers_)
        WriteSymbol(layer.get(), stream);
}

void MultiLayerSymbol::Load(BinaryStream& stream)
{
    const SectionHeader header = ReadSectionHeader(stream);
    Symbol::Load(stream);
    const uint32_t count = ReadVarUInt(stream);
    // A stored symbol, null or not, is a section of at least its header and a one-byte code.
    CheckCount(header, count, SerialFormat::kSectionHeaderBytes + 1);
    // The loaded layers replace the present ones instead of being added to them.
    layers_.clear();
    for (uint32_t i = 0; i < count; ++i)
        layers_.push_back(ReadSymbol(&stream));
    SkipSection(header);
    MarkDirty();
}

void MultiLayerSymbol::Recompute(const DrawContext& context)
{
    for (const auto& layer : layers_)
        if (layer)
            layer->Recompute(context);
    // A single layer has nothing to be interleaved with, so it does not ask for buffering.
    if (layers_.size() >= 2 && ClassCast<LineSymbol>(layers_[0].get()))
        SetBuffered(true);
}

bool MultiLayerSymbol::CanDraw(const ravel::shp_t& shape) const
{
    for (const auto& layer : layers_)
        if (layer && layer->CanDraw(shape))
            return true;
    return false;
}

int MultiLayerSymbol::DrawShape(const DrawContext& context, const PointF* points,
                                const int32_t* counts, int32_t partCount)
{
    // Glyphs wait for a second round: for character A, a square and character B the order is halo
    // A, square, halo B, glyph A, glyph B.
    bool characters = false;
    for (const auto& layer : layers_) {
        if (auto* character = ClassCast<CharacterMarkerSymbol>(layer.get())) {
            character->DrawGlyphs(context, points, counts, partCount, true, false);
            characters = true;
        } else if (layer) {
            layer->DrawShape(context, points, counts, partCount);
        }
    }
    if (characters)
        for (const auto& layer : layers_)
            if (auto* character = ClassCast<CharacterMarkerSymbol>(layer.get()))
                character->DrawGlyphs(context, points, counts, partCount, false, true);
    return 0;
}

int MultiLayerSymbol::DrawFeatures(const DrawContext& context, DrawProgress* progress)
{
    int result = 0;
    // With no records there is nothing to replay and the layers draw for themselves. The result is
    // that of the last non-null layer, or 0 without one.
    if (BufferedRecords() == 0) {
        for (const auto& layer : layers_)
            if (layer)
                result = layer->DrawFeatures(context, progress);
        return result;
    }
    Canvas& canvas = *context.canvas;
    // The canvas stays locked across both passes, so each way out of the loops has to reach the
    // Unlock below; that is why they break instead of returning.
    canvas.Lock();
    // First pass: every layer, halo texts drawing only their halos. Later pass: only the halo
    // texts, drawing their texts, so that nothing is drawn twice over the halos.
    bool secondPass = false;
    bool stopped = false;
    for (const auto& layer : layers_) {
        if (!layer)
            continue;
        if (SimpleTextSymbol* text = HaloText(layer.get())) {
            text->SetDrawMode(kTextModeHalo);
            secondPass = true;
        }
        // With a casing and a fill over roads 1 and 2 the order is casing 1, casing 2, fill 1,
        // fill 2.
        ReplayRecords(context, progress, *layer);
        if ((progress && !CheckProgress(*progress))) {
            stopped = true;
            break;
        }
        result = layer->DrawFeatures(context, progress);
    }
    if (secondPass && !stopped) {
        for (const auto& layer : layers_) {
            SimpleTextSymbol* text = HaloText(layer.get());
            if (!text)
                continue;
            text->SetDrawMode(kTextModeGlyphs);
            ReplayRecords(context, progress, *text);
            text->SetDrawMode(kTextModeBoth);
            if ((progress && !CheckProgress(*progress)))
                break;
            result = text->DrawFeatures(context, progress);
        }
    }
    // A cancelled pass must not leave a text drawing halos only.
    for (const auto& layer : layers_)
        if (SimpleTextSymbol* text = HaloText(layer.get()))
            text->SetDrawMode(kTextModeBoth);
    canvas.Unlock();
    // Done after a cancel too, so that the next drawing does not start with these features.
    ClearRecords();
    return result;
}

void MultiLayerSymbol::GetDeviceBounds(const PointF* points, const int32_t* counts,
                                       int32_t partCount, const DrawContext& context, RectF& rect)
{
    for (const auto& layer : layers_) {
        if (!layer)
            continue;
        RectF bounds;
        layer->GetDeviceBounds(points, counts, partCount, context, bounds);
        rect.Union(bounds);
    }
}

// Goes to each non-null layer, whether or not that layer's CanDraw accepts the shape.
void MultiLayerSymbol::OnShape(const ravel::shp_t& shape, const DrawContext& context)
{
    for (const auto& layer : layers_)
        if (layer)
            layer->OnShape(shape, context);
}

}  // namespace Mirelon::Mapping
