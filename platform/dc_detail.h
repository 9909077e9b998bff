// Private to the device context's sources: the path form shared by the primitives, the
// rasteriser and the glyph source, and the glyph source itself. Nothing outside platform/
// includes this header.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/draw_objects.h"
#include "platform/draw_types.h"

namespace platform::detail {

// A path of straight segments in pixel units (pixel (x, y) spans x..x+1, y..y+1).
struct PathVertex {
    enum Command : std::uint8_t { kMove, kLine, kClose };
    double x;
    double y;
    Command command;
};
using Path = std::vector<PathVertex>;

void AddRing(Path* path, const double* xy, int count);  // a closed ring of count (x, y) pairs

// Receives what the rasteriser produces, row by row.
class SpanSink {
public:
    virtual ~SpanSink() = default;
    // Pixels x0 .. x1-1 of row y are inside.
    virtual void Span(int y, int x0, int x1) = 0;
    // Pixels x .. x+length-1 of row y are covered by the amounts (0-255).
    virtual void CoverSpan(int y, int x, int length, const std::uint8_t* covers) = 0;
};

// The rasteriser of one device context. It keeps its cell and scanline memory from one call to
// the next, so that drawing a polygon does not allocate them afresh. Not thread-safe: it belongs
// to its context.
class Rasteriser {
public:
    Rasteriser();
    ~Rasteriser();
    Rasteriser(const Rasteriser&) = delete;
    Rasteriser& operator=(const Rasteriser&) = delete;

    // Aliased fill: the pixels whose centres lie inside the path, within bounds.
    void FillAliased(const Path& path, FillMode mode, const Rect& bounds, SpanSink* sink);

    // Aliased stroke of the given width centred on the path: round joins and ends, or, with a dash
    // pattern (alternating on and off lengths), flat-ended dashes. A width that is not a positive
    // number draws nothing; dashes are generated only near the bounds, in the phase the whole
    // path gives them there.
    void StrokeAliased(const Path& path, double width, const std::vector<double>& dashes,
                       const Rect& bounds, SpanSink* sink);

    // Anti-aliased fill by the non-zero rule (glyph outlines).
    void FillAntiAliased(const Path& path, const Rect& bounds, SpanSink* sink);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// Metrics of a font at its pixel size, whole pixels as the font engine rounds them.
struct FaceMetrics {
    int ascent = 0;
    int descent = 0;
    int emHeight = 0;
    int lineGap = 0;
    int averageCharWidth = 0;
    int maxCharWidth = 0;
    double underlinePosition = 0;   // below the baseline, pixels
    double underlineThickness = 1;  // pixels
};

// The glyphs of one font: its face at its pixel size, faces that fill in characters it lacks,
// and a cache of glyph outlines and advances. Thread-safe: every call takes the engine's lock.
class FontEngine {
public:
    static std::shared_ptr<FontEngine> Load(const FontSpec& spec, bool bold);
    ~FontEngine();

    bool HasFace() const;
    FaceMetrics Metrics() const;

    // Advance in whole pixels of the code point's glyph (0 when no face has one).
    int Advance(char32_t codePoint);

    // Appends the glyph outline with its origin (the pen on the baseline) at (x, y), turned by the
    // unit baseline direction (cosine, -sine on the y-down surface). Returns the advance.
    int AppendGlyph(char32_t codePoint, double x, double y, double cosine, double sine, Path* path);

    struct Impl;

private:
    FontEngine();
    std::unique_ptr<Impl> impl_;
    mutable std::mutex mutex_;
};

}  // namespace platform::detail
