// Vertex sources that feed the anti-aliasing rasteriser of the raster canvases: objects that are
// rewound and then deliver one vertex and a path command per call until the stop command.
//
// CanvasPathSource turns a canvas's point arrays (or an ellipse, a rounded rectangle or another
// source) into path commands, adding the canvas origin; points from arrays are moved by half a
// pixel onto pixel centres. OffsetStage sits behind a source and, while a pen asks for an offset,
// delivers each sub-path moved parallel to itself (line_offset.h).
//
// The command values are the rasteriser's own, so sources plug into it directly. Delivered
// coordinates are bounded to +-kCoordinateLimit, so that the rasteriser's fixed-point conversion
// (8 fraction bits in 32-bit integers) stays defined; an array point with a coordinate that is
// not a number is skipped (the next point of its part takes its place), any other undefined
// coordinate becomes 0.
#pragma once

#include "gis/draw/drawing_records.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

namespace Mirelon::Display {

namespace PathCommand {
inline constexpr unsigned kStop = 0;
inline constexpr unsigned kMoveTo = 1;
inline constexpr unsigned kLineTo = 2;
inline constexpr unsigned kEndPoly = 0x0F;   // end of a polygon; carries flags, no vertex
inline constexpr unsigned kCloseFlag = 0x40;
inline constexpr unsigned kCommandMask = 0x0F;
}  // namespace PathCommand

// The vertex-source form the rasteriser and its converters read (lower-case names are the ones
// they call).
class VertexSource {
public:
    virtual ~VertexSource() = default;
    virtual void rewind(unsigned part) = 0;
    virtual unsigned vertex(double* x, double* y) = 0;
};

class CanvasPathSource final : public VertexSource {
public:
    static constexpr double kCoordinateLimit = 4.0e6;
    // The rasteriser keeps coordinates as 24.8 fixed point and subtracts two of them: outlines
    // widened from bounded points (strokes, halos) must stay within this distance of the origin.
    static constexpr double kOutlineLimit = 4.1e6;

    CanvasPathSource();
    ~CanvasPathSource() override;
    CanvasPathSource(const CanvasPathSource&) = delete;
    CanvasPathSource& operator=(const CanvasPathSource&) = delete;

    // Point arrays: partCount parts, counts[i] points of part i, all parts one after another.
    // The arrays are borrowed and must outlive the use of the source. Negative counts count as
    // 0; empty parts, and points that are not numbers, are skipped.
    void SetPoints(const PointF* points, const int32_t* counts, int32_t partCount);
    // An ellipse around (cx, cy), traced clockwise on the y-down device with the automatic step
    // count of scale 1; no path when a value is not a number.
    void SetEllipse(double cx, double cy, double rx, double ry);
    // A rounded rectangle; when two neighbouring corner radii together exceed a side, all radii
    // shrink by one factor until they fit. No path when a side is not a number.
    void SetRoundedRect(double left, double top, double right, double bottom, double radius);
    // Another source (borrowed) read instead.
    void SetConverter(VertexSource* converter);
    // The device box (origin applied) outside which nothing delivered can show, and how far
    // beyond the path its drawing may reach (a stroke's width). An ellipse or rounded rectangle
    // thousands of pixels across makes thousands of curve points, almost all far off the box:
    // one that encloses the box grown by the reach is delivered as a rectangle around that grown
    // box (its fill covers every pixel the shape's fill covers, its outline stays as far off the
    // box as the shape's), one that stays farther than the reach from the box as no path. Other
    // shapes are delivered whole. Kept until cleared; not for paths whose extent matters
    // (gradients).
    //
    // An ellipse that crosses the grown box keeps the generator's points where they can show
    // and takes longer chords where they cannot: from a point farther than a chord's reach from
    // the grown box, the chord to a later point of the curve stays as clear of it as the points
    // it stands for, so the pixels drawn are the same while the points far off the box shrink to
    // a few per arc. A rounded rectangle that crosses the grown box does the same with its
    // corner arcs: a run of its points that stays within half a point's distance from the grown
    // box of that point is left out up to its last point.
    void SetVisibleBox(double left, double top, double right, double bottom, double reach);
    void ClearVisibleBox()
    {
        hasVisibleBox_ = false;
        keepCurveLengths_ = false;
    }
    // While set, an ellipse or rounded rectangle that crosses the visible box is traced with
    // every point, so that its length along the path stays its own (a dash pattern runs along
    // it). Cleared with the box.
    void KeepCurveLengths(bool keep) { keepCurveLengths_ = keep; }

    // Added to every delivered coordinate: the canvas origin.
    void SetOrigin(double x, double y)
    {
        originX_ = x;
        originY_ = y;
    }

    void rewind(unsigned part) override { Rewind(int32_t(part)); }
    unsigned vertex(double* x, double* y) override { return Vertex(x, y); }
    void Rewind(int32_t part);
    unsigned Vertex(double* x, double* y);

private:
    struct Shapes;  // the rasteriser's ellipse and rounded-rectangle generators

    int32_t CountOf(int32_t part) const { return counts_[part] > 0 ? counts_[part] : 0; }
    // What an ellipse or rounded rectangle is delivered as, against the visible box.
    // None: the shape as the generator makes it; Nothing: no path; Cover: the grown box;
    // Arcs: an ellipse with long chords where it cannot show; Thinned: a rounded rectangle
    // with the generator's points left out where they cannot show.
    enum class StandIn { None, Nothing, Cover, Arcs, Thinned };
    StandIn StandInForShape() const;
    unsigned CoverVertex(double* x, double* y);
    unsigned ArcVertex(double* x, double* y);
    unsigned ThinnedVertex(double* x, double* y);
    // Half the distance from the point to the grown box (0 within it): how far the points after
    // it may lie from it and still be left out.
    double HalfDistanceToBox(double x, double y) const;

    VertexSource* converter_ = nullptr;
    std::unique_ptr<Shapes> shapes_;
    enum class Kind { Points, Ellipse, RoundedRect, Converter } kind_ = Kind::Points;
    int32_t partCount_ = 0;
    int32_t pointIndex_ = 0;
    int32_t remaining_ = 0;
    int32_t part_ = 0;
    bool partStarted_ = false;  // the current part has delivered its move-to
    const int32_t* counts_ = nullptr;
    const PointF* points_ = nullptr;
    double originX_ = 0;
    double originY_ = 0;
    bool hasVisibleBox_ = false;
    double visible_[4] = {};  // left, top, right, bottom, grown by the reach
    StandIn standIn_ = StandIn::None;
    int32_t coverIndex_ = 0;  // the next corner of the covering rectangle
    uint32_t arcStep_ = 0;    // the generator's next step of an ellipse traced as arcs
    // A rounded rectangle thinned: the point delivered last and how far a point may lie from it
    // to be left out; the last line-to point left out so far (delivered when the next one lies
    // farther); a command read from the generator that comes after that point.
    struct HeldVertex {
        double x = 0, y = 0;
        unsigned command = 0;
        bool set = false;
    };
    HeldVertex anchor_, leftOut_, readAhead_;
    double anchorReach_ = 0;
    bool keepCurveLengths_ = false;
};

// Delivers its source's sub-paths moved by the offset: positive offsets to the left of the
// direction of travel as seen on the device. With offset 0 it passes every vertex and command
// through unchanged; offset points are bounded, and those that are not numbers skipped, as the
// canvas path source treats its own. Only move-to and line-to runs are offset; the source should
// deliver open polylines.
class OffsetStage final : public VertexSource {
public:
    explicit OffsetStage(VertexSource* source = nullptr) : source_(source) {}

    void SetSource(VertexSource* source) { source_ = source; }
    void SetOffset(float offset) { offset_ = offset; }
    float Offset() const { return offset_; }

    void rewind(unsigned) override { Rewind(); }
    unsigned vertex(double* x, double* y) override { return Vertex(x, y); }
    void Rewind();
    unsigned Vertex(double* x, double* y);

private:
    VertexSource* source_;
    std::vector<PointF> run_;  // the current sub-path, offset once it is complete
    PointF carry_;             // the move-to that starts the next sub-path
    size_t outIndex_ = 0;
    bool runStarted_ = false;  // the current run has delivered its move-to
    bool finished_ = false;
    bool first_ = true;
    float offset_ = 0;
};

// The extent of a source's vertices along x (or y with alongY), from its first vertex on;
// false, with from and to untouched, when it delivers no vertex. Rewinds the source.
bool PathExtent(VertexSource& source, bool alongY, double& from, double& to);

// The stroker's cap and join settings, valued as the rasteriser's own enumerations.
enum class LineCap : int { Butt = 0, Square = 1, Round = 2 };
enum class LineJoin : int { Miter = 0, Round = 2, Bevel = 3 };

// Pen cap 0 flat, 1 round, 2 square; join 0 miter, 1 round, 2 bevel. Another value gives
// nothing: the stroker keeps its previous setting.
std::optional<LineCap> LineCapOfPen(int32_t penCap);
std::optional<LineJoin> LineJoinOfPen(int32_t penJoin);

}  // namespace Mirelon::Display
