// A stand-alone 32-bit pixel buffer (class id 4032): the pixels of a Bitmap record with a row
// accessor, either over a caller's 32-bit bitmap or with pixels of its own. Canvases copy from it
// through the PixelBufferSurface interface.
#pragma once

#include "gis/draw/canvas.h"
#include "gis/draw/drawing_records.h"

namespace Mirelon::Display {

class PixelBuffer : public System::ClassIdObject, public PixelBufferSurface {
public:
    static constexpr int32_t kClassId = CanvasClassIds::PixelBuffer;

    // Over the caller's bitmap, not owning its pixels (stride 4 x width, first row first in
    // memory). A bitmap that is not 32 bits per pixel gives an empty buffer.
    explicit PixelBuffer(const Bitmap& bitmap);
    // Pixels of its own (zeroed) for the size, truncated; with bottomUp set the first row is the
    // last one in memory (stride -4 x width). A size that cannot be allocated gives an empty
    // buffer.
    PixelBuffer(float width, float height, bool bottomUp);
    PixelBuffer(const PixelBuffer&) = delete;
    PixelBuffer& operator=(const PixelBuffer&) = delete;
    ~PixelBuffer() override = default;

    void* CastTo(int32_t id) override
    {
        return id == kClassId ? static_cast<PixelBufferSurface*>(this) : nullptr;
    }
    int32_t GetClassId() const override { return kClassId; }
    PixelRows Rows() const override { return rows_; }

    // The pixel record (width, height, format 8); owns its pixels only for the second form.
    const Bitmap& Pixels() const { return bitmap_; }

private:
    Bitmap bitmap_;
    PixelRows rows_;
};

}  // namespace Mirelon::Display
