/*
 * Packs colours into 32-bit pixels and keeps them in a byte buffer with a chosen stride, so tests
 * can draw through pixels() and read back with at().
 */
#pragma once

// A premultiplied ARGB image in plain memory for the chart tests.

#include "chart/pixels.h"

#include <cstdint>
#include <cstring>
#include <vector>

namespace hopwatch::test
{

inline std::uint32_t argb(int a, int r, int g, int b)
{
    return static_cast<std::uint32_t>(a) << 24 | static_cast<std::uint32_t>(r) << 16 |
           static_cast<std::uint32_t>(g) << 8 | static_cast<std::uint32_t>(b);
}

// Channels 0, 1 and 2 are red, green and blue at shifts 16, 8 and 0; channel 3 is alpha at shift
// 24.
inline int channel(std::uint32_t pixel, int c)
{
    return static_cast<int>(pixel >> (c == 3 ? 24 : 16 - 8 * c) & 0xffU);
}

struct TestImage
{
    // `stride` in bytes; 0 for tightly packed rows.
    TestImage(int width_, int height_, std::size_t stride_ = 0, std::uint32_t fill = 0)
        : width(width_), height(height_), stride(stride_ != 0 ? stride_ : static_cast<std::size_t>(width_) * 4),
          bytes(stride * static_cast<std::size_t>(height_))
    {
        for (int y = 0; y < height; ++y)
            for (int x = 0; x < width; ++x)
                set(x, y, fill);
    }

    std::uint32_t at(int x, int y) const
    {
        std::uint32_t pixel = 0;
        // Copying four bytes avoids reading the byte buffer through a 32-bit pointer. Coordinates
        // are not checked.
        std::memcpy(&pixel, bytes.data() + static_cast<std::size_t>(y) * stride + static_cast<std::size_t>(x) * 4, 4);
        return pixel;
    }
    void set(int x, int y, std::uint32_t pixel)
    {
        std::memcpy(bytes.data() + static_cast<std::size_t>(y) * stride + static_cast<std::size_t>(x) * 4, &pixel, 4);
    }
    // Padding is ignored, so images with different strides can be equal.
    bool same_pixels(const TestImage& other) const
    {
        if (width != other.width || height != other.height)
            return false;
        for (int y = 0; y < height; ++y)
            for (int x = 0; x < width; ++x)
                if (at(x, y) != other.at(x, y))
                    return false;
        return true;
    }

    // The view points into `bytes` and is valid only while this image keeps that buffer.
    Pixels pixels() { return {bytes.data(), width, height, stride}; }
    ConstPixels pixels() const { return {bytes.data(), width, height, stride}; }

    int width;
    int height;
    // Must stay declared before `bytes`, whose initialiser reads it.
    std::size_t stride;
    std::vector<std::uint8_t> bytes;
};

} // namespace hopwatch::test
