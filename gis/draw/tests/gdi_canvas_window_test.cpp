/*
 * Draws through a canvas bound to a child window on the headless UI backend and checks what
 * reaches the screen. The fixture places a 100 by 60 child inside a 200 by 100 top-level window.
 * Tests draw in an inner scope, because the canvas presents when it is destroyed, and only then
 * compare present counts or read pixels.
 */
#include "gis/draw/gdi_canvas.h"

#include "platform/headless.h"
#include "platform/message_loop.h"
#include "platform/object_counts.h"
#include "platform/window.h"

#include <gtest/gtest.h>

namespace Mirelon::Display {
namespace {

namespace hl = platform::headless;

class GdiCanvasWindow : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(platform::StartUi(platform::UiBackend::Headless));
        platform::WindowSpec spec;
        spec.bounds = {10, 10, 210, 110};
        top = platform::CreateWindow(spec);
        spec.kind = platform::WindowKind::Child;
        spec.parent = top;
        spec.bounds = {50, 20, 150, 80};
        child = platform::CreateWindow(spec);
        // Lets pending window work finish first, so that present counts taken in a test start from
        // a settled state.
        hl::RunUntilIdle();
    }
    void TearDown() override { platform::StopUi(); }

    // Reads the top-level's picture, so child positions need (50, 20) added. Results are
    // 0xAARRGGBB: brush colour 0xff405060 reads back as 0xff605040.
    platform::Argb PresentedPixel(int x, int y)
    {
        platform::Argb pixel = 0;
        hl::Presented(top)->ReadPixel(x, y, &pixel);
        return pixel;
    }

    platform::WindowHandle top, child;
};

TEST_F(GdiCanvasWindow, DrawsOnTheWindowAndPresentsWhenReleased)
{
    const long pensBefore = platform::GetObjectCounts(platform::ObjectKind::Pen).live;
    Pen pen;
    pen.colour = 0xff102030;
    Brush brush;
    brush.colour = 0xff405060;
    const int presentsBefore = hl::PresentCount();
    {
        GdiCanvas canvas(child);
        EXPECT_EQ(canvas.Window(), child);
        EXPECT_TRUE(canvas.ReleasesDc());
        canvas.BeginDraw();
        canvas.DrawRect(&pen, &brush, RectF{10, 10, 30, 30});
        canvas.EndDraw();
        // Drawn so far only into the window's retained picture.
        EXPECT_EQ(hl::PresentCount(), presentsBefore);
        canvas.DrawRect(&pen, &brush, RectF{40, 10, 60, 30});  // a pen still selected at the end
    }
    EXPECT_EQ(hl::PresentCount(), presentsBefore + 1);
    // The pen left selected by the second DrawRect must be freed too.
    EXPECT_EQ(platform::GetObjectCounts(platform::ObjectKind::Pen).live, pensBefore);
    // Child coordinates (10..30) land at the child's offset (50, 20) in its top-level.
    EXPECT_EQ(PresentedPixel(50 + 10, 20 + 10), 0xff302010u);  // outline (colours are 0xAABBGGRR)
    EXPECT_EQ(PresentedPixel(50 + 20, 20 + 20), 0xff605040u);  // fill
    // Inside the second rectangle, which was drawn after EndDraw yet still reaches the window.
    EXPECT_EQ(PresentedPixel(50 + 50, 20 + 20), 0xff605040u);
    EXPECT_EQ(PresentedPixel(5, 5), 0xffffffffu);  // outside the child: untouched
}

TEST_F(GdiCanvasWindow, DrawingIsClippedToTheWindow)
{
    Brush brush;
    brush.colour = 0xff00ff00;
    {
        GdiCanvas canvas(child);
        canvas.Clear(0xffff0000, nullptr);
        // Overshoots the child on all four sides; the null pen leaves no outline.
        canvas.DrawRect(nullptr, &brush, RectF{-40, -40, 300, 300});
    }
    EXPECT_EQ(PresentedPixel(50, 20), 0xff00ff00u);
    // The child's last pixel: 50 + 100 - 1 = 149 and 20 + 60 - 1 = 79.
    EXPECT_EQ(PresentedPixel(149, 79), 0xff00ff00u);
    EXPECT_EQ(PresentedPixel(49, 20), 0xffffffffu);
    EXPECT_EQ(PresentedPixel(150, 79), 0xffffffffu);
}

TEST_F(GdiCanvasWindow, DeadWindowDrawsNowhere)
{
    platform::DestroyWindow(child);
    const int presentsBefore = hl::PresentCount();
    Pen pen;
    {
        // The stale handle yields no DC to release, and drawing must neither fail nor present.
        GdiCanvas canvas(child);
        EXPECT_FALSE(canvas.ReleasesDc());
        canvas.DrawLine(&pen, 0, 0, 10, 10);
    }
    EXPECT_EQ(hl::PresentCount(), presentsBefore);
}

}  // namespace
}  // namespace Mirelon::Display
