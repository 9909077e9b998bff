// Inside the raster canvases: bilinear sampling of a 32-bit picture through an affine mapping
// from drawing pixels to picture coordinates. Picture pixel (i, j) covers [i, i + 1) x [j, j + 1),
// so a drawing pixel centre that maps onto a picture pixel centre takes that pixel unchanged.
// Colours are weighted by their alpha, so that transparent neighbours add no colour fringe.
#pragma once

#include "gis/draw/raster_engine.h"

#include <cstddef>
#include <cstdint>
#include <vector>

namespace Mirelon::Display::detail {

// Maps a point (x, y) to (sx * x + shx * y + tx, shy * x + sy * y + ty).
struct AffineMap {
    double sx = 1, shy = 0, shx = 0, sy = 1, tx = 0, ty = 0;

    void Apply(double* x, double* y) const
    {
        const double px = *x;
        *x = sx * px + shx * *y + tx;
        *y = shy * px + sy * *y + ty;
    }
    // False when the map cannot be inverted.
    bool Invert();
};

// The pixels of a 32-bit picture, row 0 being the picture's top row.
struct PictureRows {
    const uint8_t* firstRow = nullptr;
    ptrdiff_t stride = 0;
    int width = 0;
    int height = 0;
};

// The picture's rows: bottom-up in memory unless topDownRows. Empty for a picture that is not
// 32 bits per pixel or has no pixels.
PictureRows RowsOf(const Bitmap& bitmap, bool topDownRows);

class PictureSampler final : public SpanSource {
public:
    // toPicture maps drawing coordinates to picture coordinates. With transparentOutside,
    // samples outside the picture are transparent; otherwise the edge pixels continue outward.
    // opacity 0-255 scales every sample's alpha by (opacity + 1) / 256.
    PictureSampler(const PictureRows& picture, const AffineMap& toPicture,
                   bool transparentOutside, int opacity);
    // Pixel i of the span is the sample at the picture point of (x + 0.5, y + 0.5) advanced i
    // times by the map's (sx, shy), the sums formed in that order.
    void Generate(agg::rgba8* span, int x, int y, unsigned length) override;
    // The sample at picture point (u, v), one pixel at a time.
    agg::rgba8 Sample(double u, double v) const;

private:
    // Along one axis: the lower of the two taps around a coordinate (bounded to -2 .. size + 1)
    // and the upper tap's weight in 1/256.
    struct Axis {
        int low;
        uint32_t weight;
    };
    static Axis AxisOf(double t, int size);
    agg::rgba8 SampleAt(double u, double v) const;
    agg::rgba8 Sample(Axis x, Axis y) const;
    // A span of a map without turn or shear whose row of taps lies inside the picture.
    void GenerateLevelRow(agg::rgba8* span, unsigned length, Axis row);

    PictureRows picture_;
    AffineMap map_;
    bool transparentOutside_;
    unsigned opacity_;
    // For a map without turn or shear, the column axes of the last span, which every span
    // starting at the same x shares (u does not depend on y).
    std::vector<Axis> columns_;
    int columnsX_ = 0;
    // Beside each of those columns its tap weights 256 - wx and wx, each four times, and the
    // offset of its left tap from the first picture column the span reaches, firstColumn_;
    // a column without both taps inside those reached has the last offset, whose block
    // alpha is always -1.
    std::vector<float> columnWeights_;
    std::vector<int> columnOffsets_;
    int firstColumn_ = 0;
    int reachedColumns_ = 0;
    // For the row in hand, per picture column reached: its two taps blended down the column
    // (four channels), and the alpha of the 2 x 2 taps it starts when they share one, else -1.
    std::vector<float> blendedRow_;
    std::vector<int32_t> blockAlpha_;
};

}  // namespace Mirelon::Display::detail
