/*
 * Helpers built on the Canvas interface alone, so they work with any canvas. One narrows the clip
 * for a scope and puts it back; the other shortens text by repeated measuring.
 */
#include "gis/draw/canvas.h"

#include "platform/utf16.h"

#include <algorithm>

namespace Mirelon::Display {

CanvasClipScope::CanvasClipScope(Canvas& canvas_, const RectF& rect)
    : savedClip(canvas_.GetClipRect()), canvas(canvas_)
{
    if (!savedClip.Intersects(rect)) {
        empty = true;
        return;
    }
    // The intersection can only narrow the clip: 0-100 with 50-150 leaves 50-100, so nested scopes
    // stay inside outer ones.
    appliedClip = RectF(std::max(savedClip.x1, rect.x1), std::max(savedClip.y1, rect.y1),
                        std::min(savedClip.x2, rect.x2), std::min(savedClip.y2, rect.y2));
    canvas.SetClipRect(appliedClip);
}

CanvasClipScope::~CanvasClipScope()
{
    canvas.ResetClip();
    canvas.SetClipRect(savedClip);
}

namespace {

constexpr char16_t kEllipsis = u'\u2026';

float MeasuredWidth(Canvas& canvas, const Font& font, const char16_t* text, int32_t length)
{
    float width = 0;
    canvas.MeasureText(&font, text, length, &width, nullptr, nullptr);
    return width;
}

}  // namespace

ravel::str_t EllipsizeText(const ravel::str_t& text, Canvas& canvas, const Font& font,
                           float maxWidth)
{
    const int32_t length = text.length();
    if (MeasuredWidth(canvas, font, text.c_str(), length) < maxWidth)
        return text;
    // The widths of leading parts grow with their length, so the longest part that fits is
    // found by halving the range of lengths.
    std::u16string candidate;
    // Measures the leading part and the ellipsis as one string, reusing the buffer between calls.
    const auto fits = [&](int32_t keep) {
        candidate.assign(text.c_str(), size_t(keep));
        candidate.push_back(kEllipsis);
        return MeasuredWidth(canvas, font, candidate.data(), int32_t(candidate.size())) < maxWidth;
    };
    // Establishes the search's lower bound: from here on, keeping zero units is known to fit.
    if (!fits(0))
        return ravel::str_t();
    int32_t low = 0, high = length;  // fits(low) holds; the whole text does not fit
    while (high - low > 1) {
        // With length 5 and 3 units fitting, the middles are 2, 3, 4 and low ends at 3.
        const int32_t middle = low + (high - low) / 2;
        if (fits(middle))
            low = middle;
        else
            high = middle;
    }
    // A cut after a high surrogate would leave half a character, so that unit goes too.
    if (low > 0 && platform::IsHighSurrogate(text[low - 1]))
        --low;
    ravel::str_t result(text.c_str(), low);
    result += kEllipsis;
    return result;
}

}  // namespace Mirelon::Display
