#include "gis/draw/line_offset.h"

#include "gis/system/scratch_buffer.h"

#include <cmath>

namespace Mirelon::Display {

namespace {

// Points closer than this to their predecessor are duplicates.
constexpr double kDuplicateDistance = 0.001;
// Offset lines whose direction determinant is below this count as parallel.
constexpr double kParallelDeterminant = 2.220446e-15;

struct Vec {
    double x, y;
};

Vec OffsetVector(const Vec& p, const Vec& q, double offset)
{
    const double length = std::hypot(q.x - p.x, q.y - p.y);
    return Vec{(q.y - p.y) / length * offset, (p.x - q.x) / length * offset};
}

// Offsets one part of distinct points q (n >= 2) into out; returns the number written.
int32_t OffsetPart(const Vec* q, int32_t n, double offset, PointF* out)
{
    int32_t written = 0;
    auto emit = [&](double x, double y) { out[written++] = PointF{float(x), float(y)}; };
    Vec v1 = OffsetVector(q[0], q[1], offset);
    emit(q[0].x + v1.x, q[0].y + v1.y);
    for (int32_t i = 1; i + 1 < n; ++i) {
        const Vec& a = q[i - 1];
        const Vec& vertex = q[i];
        const Vec& b = q[i + 1];
        const Vec v2 = OffsetVector(vertex, b, offset);
        const Vec d1{vertex.x - a.x, vertex.y - a.y};
        const Vec d2{b.x - vertex.x, b.y - vertex.y};
        // A + t d1 = B + u d2 with A = a + v1 and B = vertex + v2, solved for t.
        const double det = d2.x * d1.y - d1.x * d2.y;
        const Vec o{vertex.x + v1.x, vertex.y + v1.y};
        if (std::fabs(det) < kParallelDeterminant) {
            emit(o.x, o.y);
            if (d1.x * d2.x + d1.y * d2.y < 0)  // turns straight back: both ends
                emit(vertex.x + v2.x, vertex.y + v2.y);
        } else {
            const Vec rhs{(vertex.x + v2.x) - (a.x + v1.x), (vertex.y + v2.y) - (a.y + v1.y)};
            const double t = (d2.x * rhs.y - rhs.x * d2.y) / det;
            const Vec j{a.x + v1.x + t * d1.x, a.y + v1.y + t * d1.y};
            const double reach = std::hypot(j.x - vertex.x, j.y - vertex.y);
            const double limit = std::trunc(std::fabs(offset)) + std::hypot(d1.x, d1.y);
            if (reach > limit) {
                emit(o.x, o.y);
                emit(o.x + (j.x - o.x) * limit / reach, o.y + (j.y - o.y) * limit / reach);
            } else {
                emit(j.x, j.y);
            }
        }
        v1 = v2;
    }
    emit(q[n - 1].x + v1.x, q[n - 1].y + v1.y);
    return written;
}

}  // namespace

void OffsetPolyline(float offset, const PointF*& points, int32_t* counts, int32_t partCount)
{
    if (points == nullptr || counts == nullptr || partCount <= 0)
        return;
    size_t total = 0;
    for (int32_t p = 0; p < partCount; ++p)
        total += size_t(counts[p] > 0 ? counts[p] : 0);
    // Output: at most two points per input point. Then room for one part's distinct points.
    size_t longest = 0;
    for (int32_t p = 0; p < partCount; ++p)
        longest = std::max(longest, size_t(counts[p] > 0 ? counts[p] : 0));
    const size_t outBytes = (2 * total + 2) * sizeof(PointF);
    uint8_t* buffer =
        System::ThreadScratchBuffer(outBytes + (longest + 1) * sizeof(Vec), kOffsetScratchTag);
    PointF* out = reinterpret_cast<PointF*>(buffer);
    Vec* distinct = reinterpret_cast<Vec*>(buffer + ((outBytes + alignof(Vec) - 1) & ~(alignof(Vec) - 1)));

    const PointF* in = points;
    PointF* next = out;
    for (int32_t p = 0; p < partCount; ++p) {
        const int32_t n = counts[p] > 0 ? counts[p] : 0;
        int32_t m = 0;
        for (int32_t i = 0; i < n; ++i) {
            const Vec v{in[i].x, in[i].y};
            if (m > 0 && std::hypot(v.x - distinct[m - 1].x, v.y - distinct[m - 1].y) <
                             kDuplicateDistance)
                continue;
            distinct[m++] = v;
        }
        int32_t written = 0;
        if (m >= 2) {
            written = OffsetPart(distinct, m, offset, next);
        } else {
            for (; written < n; ++written)
                next[written] = in[written];
        }
        counts[p] = written;
        next += written;
        in += n;
    }
    points = out;
}

}  // namespace Mirelon::Display
