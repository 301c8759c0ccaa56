#include "chart/layer_painter.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <utility>

#if defined(__SSE2__)
#include <immintrin.h>
#endif

namespace hopwatch
{

namespace
{

#if defined(__GNUC__) && defined(__x86_64__)
#define HOPWATCH_CHART_AVX2 1

bool has_avx2()
{
    static const bool supported = __builtin_cpu_supports("avx2");
    return supported;
}

// The covered pixel columns of four spans (lefts and rights of rows y to y + 3), as `covered` finds them
// one at a time: the same operations in the same order, so the same pixels.
__attribute__((target("avx2"), always_inline)) inline void covered4(__m256d left, __m256d right, int limit, int* first,
                                                                    int* last)
{
    const __m256d half = _mm256_set1_pd(0.5);
    const __m256d low = _mm256_set1_pd(-1.0);
    const __m256d high = _mm256_set1_pd(static_cast<double>(limit));
    const __m256d from = _mm256_min_pd(_mm256_max_pd(_mm256_sub_pd(left, half), low), high);
    const __m256d to = _mm256_min_pd(_mm256_max_pd(_mm256_sub_pd(right, half), low), high);
    __m128i start = _mm256_cvttpd_epi32(from);
    __m128i end = _mm256_cvttpd_epi32(to);
    // first < from: one up; last > to: one down (the comparison masks are -1 where true).
    const __m128i up = _mm256_cvtpd_epi32(
        _mm256_and_pd(_mm256_cmp_pd(_mm256_cvtepi32_pd(start), from, _CMP_LT_OQ), _mm256_set1_pd(1.0)));
    const __m128i down =
        _mm256_cvtpd_epi32(_mm256_and_pd(_mm256_cmp_pd(_mm256_cvtepi32_pd(end), to, _CMP_GT_OQ), _mm256_set1_pd(1.0)));
    start = _mm_max_epi32(_mm_add_epi32(start, up), _mm_setzero_si128());
    end = _mm_min_epi32(_mm_sub_epi32(end, down), _mm_set1_epi32(limit - 1));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(first), start);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(last), end);
}

// Rows y to y + 3 of the span between two edges x = base + centre * slope.
__attribute__((target("avx2"), always_inline)) inline void
edge_spans4(double base0, double slope0, double base1, double slope1, int y, int limit, int* first, int* last)
{
    const __m256d centre = _mm256_set_pd(y + 3.5, y + 2.5, y + 1.5, y + 0.5);
    const __m256d x0 = _mm256_add_pd(_mm256_set1_pd(base0), _mm256_mul_pd(centre, _mm256_set1_pd(slope0)));
    const __m256d x1 = _mm256_add_pd(_mm256_set1_pd(base1), _mm256_mul_pd(centre, _mm256_set1_pd(slope1)));
    covered4(_mm256_min_pd(x1, x0), _mm256_max_pd(x1, x0), limit, first, last);
}

// Rows y to y + 3 of a disc.
__attribute__((target("avx2"), always_inline)) inline void disc_spans4(double x, double cy, double radius, int y,
                                                                       int limit, int* first, int* last)
{
    const __m256d dy = _mm256_sub_pd(_mm256_set_pd(y + 3.5, y + 2.5, y + 1.5, y + 0.5), _mm256_set1_pd(cy));
    const __m256d r = _mm256_set1_pd(radius);
    const __m256d half =
        _mm256_sqrt_pd(_mm256_max_pd(_mm256_sub_pd(_mm256_mul_pd(r, r), _mm256_mul_pd(dy, dy)), _mm256_setzero_pd()));
    const __m256d centre = _mm256_set1_pd(x);
    covered4(_mm256_sub_pd(centre, half), _mm256_add_pd(centre, half), limit, first, last);
}

// The spans of a band between two edges and of a disc, for LayerPainter::fill_rows.
struct EdgeSpans
{
    double base0, slope0, base1, slope1;
    int limit;
    __attribute__((target("avx2"))) void operator()(int y, int* first, int* last) const
    {
        edge_spans4(base0, slope0, base1, slope1, y, limit, first, last);
    }
};

struct DiscSpans
{
    double x, y, radius;
    int limit;
    __attribute__((target("avx2"))) void operator()(int row, int* first, int* last) const
    {
        disc_spans4(x, y, radius, row, limit, first, last);
    }
};
#endif

// The first and last pixel, within 0 to limit - 1, whose centre lies between `from` and `to`. Plain
// casts instead of std::ceil and std::floor, which are library calls on baseline x86-64 and run here
// for every row of every shape.
std::pair<int, int> covered(double from, double to, int limit)
{
    from = std::clamp(from - 0.5, -1.0, static_cast<double>(limit));
    to = std::clamp(to - 0.5, -1.0, static_cast<double>(limit));
    int first = static_cast<int>(from);
    if (first < from)
        ++first;
    int last = static_cast<int>(to);
    if (last > to)
        --last;
    return {std::max(first, 0), std::min(last, limit - 1)};
}

// Spans are a few to a few dozen pixels: whole vector stores, the last one overlapping.
void fill(std::uint32_t* pixels, int count, std::uint32_t color)
{
#if defined(__SSE2__)
    if (count >= 4)
    {
        const __m128i four = _mm_set1_epi32(static_cast<int>(color));
        for (int i = 0; i + 4 < count; i += 4)
            _mm_storeu_si128(reinterpret_cast<__m128i*>(pixels + i), four);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(pixels + count - 4), four);
        return;
    }
#endif
    std::fill(pixels, pixels + count, color);
}

#if defined(HOPWATCH_CHART_AVX2)
// Eight pixels per store, the last store overlapping.
__attribute__((target("avx2"))) void fill_avx2(std::uint32_t* pixels, int count, __m256i colour)
{
    if (count >= 8)
    {
        for (int i = 0; i + 8 < count; i += 8)
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(pixels + i), colour);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(pixels + count - 8), colour);
    }
    else if (count >= 4)
    {
        const __m128i four = _mm256_castsi256_si128(colour);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(pixels), four);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(pixels + count - 4), four);
    }
    else
    {
        for (int i = 0; i < count; ++i)
            pixels[i] = static_cast<std::uint32_t>(_mm256_cvtsi256_si32(colour));
    }
}

// Rows `from` to at most `to` whose centres lie above `end`, four at a time; returns the row after the
// last one drawn. The bounds and clip stay in locals: stores to the pixels could alias the canvas,
// which the compiler would then load again for every row.
template <typename Spans> __attribute__((target("avx2"))) int fill_rows(LayerPainter::Canvas& canvas, int from, int to,
                                                                        double end, const Spans& spans)
{
    const int clip_first = canvas.clip_first;
    const int clip_last = canvas.clip_last;
    int top = canvas.drawn_top;
    int bottom = canvas.drawn_bottom;
    int left = canvas.drawn_left;
    int right = canvas.drawn_right;
    std::uint32_t* const bits = canvas.bits;
    const std::ptrdiff_t stride = canvas.stride;
    const __m256i colour = _mm256_set1_epi32(static_cast<int>(canvas.color));
    int y = from;
    while (y <= to && y + 0.5 < end)
    {
        // Rows past the band or the shape are worked out too, but not drawn.
        int firsts[4];
        int lasts[4];
        spans(y, firsts, lasts);
        for (int i = 0; i < 4 && y <= to && y + 0.5 < end; ++i, ++y)
        {
            const int first = std::max(firsts[i], clip_first);
            const int last = std::min(lasts[i], clip_last);
            if (first > last)
                continue;
            top = std::min(top, y);
            bottom = std::max(bottom, y);
            left = std::min(left, first);
            right = std::max(right, last);
            fill_avx2(bits + static_cast<std::ptrdiff_t>(y) * stride + first, last - first + 1, colour);
        }
    }
    canvas.drawn_top = top;
    canvas.drawn_bottom = bottom;
    canvas.drawn_left = left;
    canvas.drawn_right = right;
    return y;
}
#endif

} // namespace

LayerPainter::LayerPainter(Pixels image, int first, int last, Vectors vectors)
{
    canvas_.bits = image.empty() ? nullptr : image.row(0);
    canvas_.width = image.width;
    canvas_.height = image.height;
    canvas_.stride = static_cast<std::ptrdiff_t>(image.stride / 4);
    canvas_.clip_first = std::max(first, 0);
    canvas_.clip_last = std::min(last, image.width - 1);
#if defined(HOPWATCH_CHART_AVX2)
    avx2_ = vectors == Vectors::best && has_avx2();
#else
    (void)vectors;
#endif
}

PixelRect LayerPainter::drawn() const
{
    if (canvas_.drawn_bottom < 0)
        return {};
    return {canvas_.drawn_left, canvas_.drawn_top, canvas_.drawn_right, canvas_.drawn_bottom};
}

void LayerPainter::fill_convex(const PixelPoint* corners, int count)
{
    double top = corners[0].y;
    double bottom = top;
    double left = corners[0].x;
    double right = left;
    for (int i = 1; i < count; ++i)
    {
        top = std::min(top, corners[i].y);
        bottom = std::max(bottom, corners[i].y);
        left = std::min(left, corners[i].x);
        right = std::max(right, corners[i].x);
    }
    if (!reaches_clip(left, right))
        return;
    struct Edge
    {
        double top, bottom, x, slope;
    };
    std::array<Edge, 8> edges{};
    int used = 0;
    for (int i = 0; i < count && used < static_cast<int>(edges.size()); ++i)
    {
        const PixelPoint& a = corners[i];
        const PixelPoint& b = corners[(i + 1) % count];
        if (a.y == b.y)
            continue; // a level edge adds nothing at pixel centres
        const double slope = (b.x - a.x) / (b.y - a.y);
        edges[static_cast<std::size_t>(used++)] = {std::min(a.y, b.y), std::max(a.y, b.y), a.x - a.y * slope, slope};
    }
    // Which edges a row crosses changes only where an edge starts or ends: pick them once per such
    // band instead of testing every edge on every row.
    std::array<double, 16> breaks{};
    int break_count = 0;
    for (int i = 0; i < used; ++i)
    {
        breaks[static_cast<std::size_t>(break_count++)] = edges[static_cast<std::size_t>(i)].top;
        breaks[static_cast<std::size_t>(break_count++)] = edges[static_cast<std::size_t>(i)].bottom;
    }
    for (int i = 1; i < break_count; ++i)
    {
        const double value = breaks[static_cast<std::size_t>(i)];
        int j = i;
        for (; j > 0 && breaks[static_cast<std::size_t>(j - 1)] > value; --j)
            breaks[static_cast<std::size_t>(j)] = breaks[static_cast<std::size_t>(j - 1)];
        breaks[static_cast<std::size_t>(j)] = value;
    }
    std::array<const Edge*, 8> active{};
    int active_count = 0;
    double band_end = std::numeric_limits<double>::lowest();
    const auto [first, last] = covered(top, bottom, canvas_.height);
    for (int y = first; y <= last; ++y)
    {
        const double centre = y + 0.5;
        if (centre >= band_end)
        {
            active_count = 0;
            for (int i = 0; i < used; ++i)
            {
                const Edge& edge = edges[static_cast<std::size_t>(i)];
                if (centre >= edge.top && centre < edge.bottom)
                    active[static_cast<std::size_t>(active_count++)] = &edge;
            }
            band_end = std::numeric_limits<double>::max();
            for (int i = 0; i < break_count; ++i)
            {
                if (breaks[static_cast<std::size_t>(i)] > centre)
                {
                    band_end = breaks[static_cast<std::size_t>(i)];
                    break;
                }
            }
        }
        if (active_count == 0)
            continue;
#if defined(HOPWATCH_CHART_AVX2)
        if (active_count == 2 && avx2_)
        {
            // The rest of the band in one go.
            y = fill_rows(canvas_, y, last, band_end,
                          EdgeSpans{active[0]->x, active[0]->slope, active[1]->x, active[1]->slope, canvas_.width}) -
                1;
            continue;
        }
#endif
        double left_x = active[0]->x + centre * active[0]->slope;
        double right_x = left_x;
        for (int i = 1; i < active_count; ++i)
        {
            const double x =
                active[static_cast<std::size_t>(i)]->x + centre * active[static_cast<std::size_t>(i)]->slope;
            left_x = std::min(left_x, x);
            right_x = std::max(right_x, x);
        }
        span(y, left_x, right_x);
    }
}

void LayerPainter::fill_disc(PixelPoint centre, double radius)
{
    if (!reaches_clip(centre.x - radius, centre.x + radius))
        return;
    const auto [first, last] = covered(centre.y - radius, centre.y + radius, canvas_.height);
#if defined(HOPWATCH_CHART_AVX2)
    if (avx2_)
    {
        fill_rows(canvas_, first, last, std::numeric_limits<double>::max(),
                  DiscSpans{centre.x, centre.y, radius, canvas_.width});
        return;
    }
#endif
    for (int y = first; y <= last; ++y)
    {
        const double dy = y + 0.5 - centre.y;
        const double half = std::sqrt(std::max(0.0, radius * radius - dy * dy));
        span(y, centre.x - half, centre.x + half);
    }
}

void LayerPainter::line(PixelPoint from, PixelPoint to, double width, bool round)
{
    const double half = width / 2;
    const PixelPoint d = to - from;
    const double length = std::hypot(d.x, d.y);
    if (length > 0)
    {
        const PixelPoint normal{-d.y / length * half, d.x / length * half};
        const PixelPoint corners[] = {from + normal, to + normal, to - normal, from - normal};
        fill_convex(corners, 4);
    }
    if (round)
    {
        fill_disc(from, half);
        fill_disc(to, half);
    }
}

bool LayerPainter::reaches_clip(double left, double right) const
{
    return right >= canvas_.clip_first && left <= canvas_.clip_last + 1;
}

void LayerPainter::span(int y, double left, double right)
{
    const auto [first, last] = covered(left, right, canvas_.width);
    clipped_fill(y, first, last);
}

void LayerPainter::clipped_fill(int y, int first, int last)
{
    first = std::max(first, canvas_.clip_first);
    last = std::min(last, canvas_.clip_last);
    if (first > last)
        return;
    canvas_.drawn_top = std::min(canvas_.drawn_top, y);
    canvas_.drawn_bottom = std::max(canvas_.drawn_bottom, y);
    canvas_.drawn_left = std::min(canvas_.drawn_left, first);
    canvas_.drawn_right = std::max(canvas_.drawn_right, last);
    fill(canvas_.bits + static_cast<std::ptrdiff_t>(y) * canvas_.stride + first, last - first + 1, canvas_.color);
}

} // namespace hopwatch
