/*
 * Draws discs, lines and polygons with LayerPainter into in-memory images and checks both the
 * pixels and the rectangle that drawn() reports. Coverage is compared with geometry worked out per
 * pixel, clipping with a narrow range of columns, and the two Vectors settings with each other on
 * random shapes. Each painter writes straight into the bytes of the TestImage it was given, so the
 * image has to outlive it.
 */
#include "chart/layer_painter.h"

#include "test_image.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <string>

namespace hopwatch
{
namespace
{

using test::argb;
using test::TestImage;

const std::uint32_t BLUE = argb(0xff, 0x75, 0xba, 0xff);

// Pixels are covered exactly when their centre is inside the shape.
TEST(LayerPainter, CoversThePixelsWhoseCentreIsInside)
{
    for (const LayerPainter::Vectors vectors : {LayerPainter::Vectors::best, LayerPainter::Vectors::plain})
    {
        SCOPED_TRACE(vectors == LayerPainter::Vectors::best ? "best" : "plain");
        TestImage image(40, 30);
        LayerPainter painter(image.pixels(), 0, 39, vectors);
        painter.set_color(BLUE);
        // The centre 20.5, 15.5 is itself a pixel centre, so the distances below are whole
        // numbers. An offset of 3 and 1 gives 10, within 3.2 squared (10.24), while 3 and 2 gives
        // 13 and stays blank.
        painter.fill_disc({20.5, 15.5}, 3.2);
        painter.line({2, 4}, {12, 4}, 2, false);
        for (int y = 0; y < 30; ++y)
        {
            for (int x = 0; x < 40; ++x)
            {
                const double dx = x + 0.5 - 20.5;
                const double dy = y + 0.5 - 15.5;
                const bool disc = dx * dx + dy * dy <= 3.2 * 3.2;
                // The band from y 3 to 5: rows 3 and 4; x from 2 to 12: columns 2 to 11.
                const bool band = y >= 3 && y <= 4 && x >= 2 && x <= 11;
                ASSERT_EQ(image.at(x, y), disc || band ? BLUE : 0U) << x << "," << y;
            }
        }
        // All four bounds are inclusive. The band sets left 2 and top 3; the disc reaches 23.7 and
        // 18.7, so the last centres inside are 23.5 and 18.5, in column 23 and row 18.
        const PixelRect drawn = painter.drawn();
        EXPECT_EQ(drawn.left, 2);
        EXPECT_EQ(drawn.top, 3);
        EXPECT_EQ(drawn.right, 23);
        EXPECT_EQ(drawn.bottom, 18);
    }
}

TEST(LayerPainter, DrawsOnlyInsideItsColumnsAndSaysWhereItDrew)
{
    TestImage image(50, 20);
    LayerPainter nothing(image.pixels(), 10, 20);
    EXPECT_TRUE(nothing.drawn().empty());
    nothing.set_color(BLUE);
    nothing.fill_disc({40, 10}, 4); // wholly outside the columns
    EXPECT_TRUE(nothing.drawn().empty());

    LayerPainter painter(image.pixels(), 10, 20);
    painter.set_color(BLUE);
    painter.line({0, 10}, {49, 10}, 3, true);
    for (int y = 0; y < 20; ++y)
    {
        for (int x = 0; x < 10; ++x)
            ASSERT_EQ(image.at(x, y), 0U) << x << "," << y;
        for (int x = 21; x < 50; ++x)
            ASSERT_EQ(image.at(x, y), 0U) << x << "," << y;
    }
    const PixelRect drawn = painter.drawn();
    EXPECT_EQ(drawn.left, 10);
    EXPECT_EQ(drawn.right, 20);
    EXPECT_EQ(image.at(15, 10), BLUE);
}

// The vector path must give the plain path's pixels exactly, or the chart would change with the processor.
TEST(LayerPainter, VectorAndPlainPathsDrawTheSamePixels)
{
    std::mt19937 random(11);
    std::uniform_real_distribution<double> along(-20, 420);
    std::uniform_real_distribution<double> down(-10, 130);
    std::uniform_real_distribution<double> size(0.2, 9);
    for (int trial = 0; trial < 40; ++trial)
    {
        SCOPED_TRACE("trial " + std::to_string(trial));
        const int first = static_cast<int>(random() % 200);
        // The last column can be as high as 448, beyond the image's 397 columns, so clipping to
        // the image is compared as well as clipping to the range.
        const int last = first + static_cast<int>(random() % 250);
        // A row holds 397 * 4 = 1588 bytes of pixels, so a stride of 1600 leaves 12 spare bytes at
        // its end.
        TestImage best(397, 121, 1600);
        TestImage plain(397, 121, 1600);
        LayerPainter fast(best.pixels(), first, last, LayerPainter::Vectors::best);
        LayerPainter slow(plain.pixels(), first, last, LayerPainter::Vectors::plain);
        for (int shape = 0; shape < 30; ++shape)
        {
            // argb() does not mask its arguments, so they must fit a byte: the largest here are 29
            // * 8 = 232 and 39 * 6 = 234.
            const std::uint32_t colour = argb(0xff, static_cast<int>(random() % 256), shape * 8, trial * 6);
            fast.set_color(colour);
            slow.set_color(colour);
            // Random values are drawn once per shape and given to both painters, as separate draws
            // would give them different shapes.
            const PixelPoint a{along(random), down(random)};
            const PixelPoint b{along(random), down(random)};
            const double width = size(random);
            switch (shape % 3)
            {
            case 0:
                fast.line(a, b, width, shape % 2 == 0);
                slow.line(a, b, width, shape % 2 == 0);
                break;
            case 1:
                fast.fill_disc(a, width);
                slow.fill_disc(a, width);
                break;
            default: {
                const PixelPoint corners[] = {a, {a.x + width * 3, a.y + 1}, b, {a.x - width, b.y + width}};
                fast.fill_convex(corners, 4);
                slow.fill_convex(corners, 4);
            }
            }
        }
        ASSERT_TRUE(best.same_pixels(plain));
        const PixelRect x = fast.drawn();
        const PixelRect y = slow.drawn();
        EXPECT_EQ(std::tie(x.left, x.top, x.right, x.bottom), std::tie(y.left, y.top, y.right, y.bottom));
    }
}

} // namespace
} // namespace hopwatch
