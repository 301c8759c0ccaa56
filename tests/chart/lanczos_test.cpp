#include "chart/lanczos.h"

#include "test_image.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <utility>

namespace hopwatch
{
namespace
{

using test::argb;
using test::channel;
using test::TestImage;

TestImage scaled(const TestImage& source, int width, int height)
{
    TestImage result(width, height);
    LanczosScaler().scale(source.pixels(), result.pixels());
    return result;
}

TEST(Lanczos, KeepsFlatAreasAndTransparency)
{
    TestImage image(90, 60);
    for (int y = 0; y < 30; ++y)
        for (int x = 0; x < 90; ++x)
            image.set(x, y, argb(0xff, 0x75, 0xba, 0xff));
    const TestImage small = scaled(image, 30, 20);
    EXPECT_EQ(small.at(15, 2), argb(0xff, 0x75, 0xba, 0xff));
    EXPECT_EQ(channel(small.at(15, 18), 3), 0);
    // The edge between the halves is soft, not a hard step.
    const int edge = channel(small.at(15, 10), 3);
    EXPECT_GT(edge, 0);
    EXPECT_LT(edge, 255);
}

// A plain double-precision Lanczos-3 resize, to hold the fixed-point vector code against.
TestImage reference_lanczos(const TestImage& source, int out_width, int out_height)
{
    const auto weights = [](int in, int out, int i) {
        const double scale = static_cast<double>(in) / out;
        const double stretch = std::max(1.0, scale);
        const double centre = (i + 0.5) * scale;
        const int lo = std::max(0, static_cast<int>(centre - 3 * stretch + 0.5));
        const int hi = std::min(in, static_cast<int>(centre + 3 * stretch + 0.5));
        std::vector<std::pair<int, double>> taps;
        double sum = 0;
        for (int k = lo; k < hi; ++k)
        {
            const double x = std::abs((k - centre + 0.5) / stretch);
            const double w = x < 1e-12 ? 1.0
                             : x >= 3  ? 0.0
                                       : 3 * std::sin(M_PI * x) * std::sin(M_PI * x / 3) / (M_PI * M_PI * x * x);
            taps.emplace_back(k, w);
            sum += w;
        }
        for (auto& tap : taps)
            tap.second /= sum;
        return taps;
    };
    const auto to_byte = [](double value) { return std::clamp(static_cast<int>(std::lround(value)), 0, 255); };
    // Columns first, kept as bytes in between, as the scaler does.
    const int width = source.width;
    std::vector<int> tall(static_cast<std::size_t>(out_height * width * 4));
    for (int y = 0; y < out_height; ++y)
    {
        const auto rows = weights(source.height, out_height, y);
        for (int x = 0; x < width; ++x)
        {
            for (int c = 0; c < 4; ++c)
            {
                double sum = 0;
                for (const auto& [row, w] : rows)
                    sum += w * channel(source.at(x, row), c);
                tall[static_cast<std::size_t>((y * width + x) * 4 + c)] = to_byte(sum);
            }
        }
    }
    TestImage result(out_width, out_height);
    for (int x = 0; x < out_width; ++x)
    {
        const auto columns = weights(width, out_width, x);
        for (int y = 0; y < out_height; ++y)
        {
            int value[4];
            for (int c = 0; c < 4; ++c)
            {
                double sum = 0;
                for (const auto& [column, w] : columns)
                    sum += w * tall[static_cast<std::size_t>((y * width + column) * 4 + c)];
                value[c] = to_byte(sum);
            }
            const int alpha = value[3];
            result.set(x, y,
                       argb(alpha, std::min(value[0], alpha), std::min(value[1], alpha), std::min(value[2], alpha)));
        }
    }
    return result;
}

TEST(Lanczos, SkipsOnlyRowsThatReadBlankSourceRows)
{
    // Drawing in source rows 31 to 52 of 90; telling the scaler so must not change a pixel, including
    // the result rows whose taps just reach the first or last drawn row.
    TestImage image(60, 90, LanczosScaler::source_stride(60));
    for (int y = 31; y <= 52; ++y)
        for (int x = 5; x < 55; ++x)
            image.set(x, y, argb(0xff, 0x40 + y, 0x90, 0x20 + x));
    TestImage whole(20, 30);
    LanczosScaler().scale_columns(image.pixels(), whole.pixels(), 0, 19);
    TestImage told(20, 30, 0, argb(4, 1, 2, 3)); // every pixel must be written
    LanczosScaler().scale_columns(image.pixels(), told.pixels(), 0, 19, 31, 52);
    EXPECT_TRUE(told.same_pixels(whole));
    EXPECT_NE(channel(whole.at(10, 8), 3), 0); // a row that reaches the drawing only through its outer taps
}

// A strip of result columns is what the whole resize has there, and nothing beside it is touched.
TEST(Lanczos, ColumnsReachedAndReadAgreeWithAStripRedraw)
{
    LanczosScaler scaler;
    TestImage image(300, 60, LanczosScaler::source_stride(300));
    std::mt19937 random(3);
    for (int y = 0; y < 60; ++y)
        for (int x = 0; x < 300; ++x)
            image.set(x, y, argb(0xff, static_cast<int>(random() % 256), 0x40, 0x80));
    TestImage whole(100, 20);
    scaler.scale(image.pixels(), whole.pixels());
    const auto [first, last] = scaler.columns_reached(300, 100, 150, 152);
    ASSERT_LE(first, last);
    EXPECT_LE(first, 50);
    EXPECT_GE(last, 50);
    const auto [from, to] = scaler.columns_read(300, 100, first, last);
    EXPECT_LE(from, 150);
    EXPECT_GE(to, 152);
    TestImage strip(100, 20, 0, argb(1, 1, 1, 1));
    scaler.scale_columns(image.pixels(), strip.pixels(), first, last);
    for (int y = 0; y < 20; ++y)
        for (int x = 0; x < 100; ++x)
            ASSERT_EQ(strip.at(x, y), x >= first && x <= last ? whole.at(x, y) : argb(1, 1, 1, 1)) << x << "," << y;
}

TEST(Lanczos, MatchesAPlainResize)
{
    std::mt19937 random(7);
    struct Size
    {
        int width, height;
    };
    // Odd sizes leave partial vector blocks; the transparent band checks the skipping of blank blocks.
    for (const auto& [from, to] : {std::pair{Size{97, 61}, Size{31, 20}}, std::pair{Size{270, 90}, Size{90, 30}},
                                   std::pair{Size{40, 30}, Size{53, 37}}})
    {
        SCOPED_TRACE(std::to_string(from.width) + "x" + std::to_string(from.height));
        TestImage image(from.width, from.height);
        TestImage roomy(from.width, from.height, LanczosScaler::source_stride(from.width));
        ASSERT_GT(roomy.stride, image.stride);
        for (int y = 0; y < from.height; ++y)
        {
            for (int x = from.width / 3; x < from.width; ++x)
            {
                const int alpha = static_cast<int>(random() % 256);
                const auto part = [&] { return static_cast<int>(random() % static_cast<unsigned>(alpha + 1)); };
                const std::uint32_t pixel = argb(alpha, part(), part(), part());
                image.set(x, y, pixel);
                roomy.set(x, y, pixel);
            }
        }
        const TestImage fast = scaled(image, to.width, to.height);
        const TestImage slow = reference_lanczos(image, to.width, to.height);
        // Rows with room to be read in place give the same result as a copied source.
        EXPECT_TRUE(scaled(roomy, to.width, to.height).same_pixels(fast));
        int worst = 0;
        for (int y = 0; y < to.height; ++y)
            for (int x = 0; x < to.width; ++x)
                for (int c = 0; c < 4; ++c)
                    worst = std::max(worst, std::abs(channel(fast.at(x, y), c) - channel(slow.at(x, y), c)));
        EXPECT_LE(worst, 2);
    }
}

} // namespace
} // namespace hopwatch
