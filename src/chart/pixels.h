#pragma once

#include <cstddef>
#include <cstdint>

namespace hopwatch
{

// Premultiplied ARGB pixels, one 32-bit word each (0xAARRGGBB), rows `stride` bytes apart: the layout of
// Qt's Format_ARGB32_Premultiplied, so the window hands over an image's own memory as it is.
struct Pixels
{
    std::uint8_t* bits = nullptr;
    int width = 0;
    int height = 0;
    std::size_t stride = 0;

    bool empty() const { return bits == nullptr || width <= 0 || height <= 0; }
    std::uint32_t* row(int y) const
    {
        return reinterpret_cast<std::uint32_t*>(bits + static_cast<std::size_t>(y) * stride);
    }
};

struct ConstPixels
{
    const std::uint8_t* bits = nullptr;
    int width = 0;
    int height = 0;
    std::size_t stride = 0;

    ConstPixels() = default;
    ConstPixels(const std::uint8_t* bits_, int width_, int height_, std::size_t stride_)
        : bits(bits_), width(width_), height(height_), stride(stride_)
    {}
    ConstPixels(const Pixels& pixels) : ConstPixels(pixels.bits, pixels.width, pixels.height, pixels.stride) {}

    bool empty() const { return bits == nullptr || width <= 0 || height <= 0; }
    const std::uint32_t* row(int y) const
    {
        return reinterpret_cast<const std::uint32_t*>(bits + static_cast<std::size_t>(y) * stride);
    }
};

struct PixelPoint
{
    double x = 0;
    double y = 0;
};

inline PixelPoint operator+(PixelPoint a, PixelPoint b)
{
    return {a.x + b.x, a.y + b.y};
}

inline PixelPoint operator-(PixelPoint a, PixelPoint b)
{
    return {a.x - b.x, a.y - b.y};
}

// Whole pixels `left` to `right` and `top` to `bottom`, both ends included; empty when bottom < top.
struct PixelRect
{
    int left = 0;
    int top = 0;
    int right = -1;
    int bottom = -1;

    bool empty() const { return bottom < top || right < left; }
};

} // namespace hopwatch
