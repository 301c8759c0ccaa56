#pragma once

#include "chart/pixels.h"

#include <cstddef>
#include <cstdint>
#include <limits>

namespace hopwatch
{

// Solid shapes on the chart's supersampled plot layer. Pixels are covered when their centre is inside;
// the Lanczos reduction afterwards smooths the edges. Uses AVX2 where the processor has it, with the
// same operations in the same order as the plain path, so the same pixels either way.
class LayerPainter
{
public:
    enum class Vectors
    {
        best, // AVX2 when the processor has it
        plain,
    };

    // Draws into `image`, only into columns `first` to `last`.
    LayerPainter(Pixels image, int first, int last, Vectors vectors = Vectors::best);

    // A premultiplied ARGB colour for what follows.
    void set_color(std::uint32_t color) { canvas_.color = color; }

    // The pixels drawn so far lie in here; empty when none.
    PixelRect drawn() const;

    // A convex polygon, corners in order (at most 8 edges count).
    void fill_convex(const PixelPoint* corners, int count);
    void fill_disc(PixelPoint centre, double radius);
    // A line of the given width; round ends make round joins where lines meet.
    void line(PixelPoint from, PixelPoint to, double width, bool round);

    // The pixels, clip and drawn bounds, shared with the vector code.
    struct Canvas
    {
        std::uint32_t* bits = nullptr;
        int width = 0;
        int height = 0;
        std::ptrdiff_t stride = 0; // in pixels
        int clip_first = 0;
        int clip_last = -1;
        std::uint32_t color = 0;
        int drawn_top = std::numeric_limits<int>::max();
        int drawn_bottom = -1;
        int drawn_left = std::numeric_limits<int>::max();
        int drawn_right = -1;
    };

private:
    bool reaches_clip(double left, double right) const;
    void span(int y, double left, double right);
    void clipped_fill(int y, int first, int last);

    Canvas canvas_;
    bool avx2_ = false;
};

} // namespace hopwatch
