#pragma once

#include "chart/pixels.h"

#include <cstddef>
#include <cstdint>
#include <limits>
#include <map>
#include <utility>
#include <vector>

namespace hopwatch
{

// Resizes with a separable Lanczos-3 filter. Works on premultiplied ARGB, so transparent parts stay clean.
// Keeps its buffers and filter weights between calls, since the chart scales a large layer many times a second.
class LanczosScaler
{
public:
    // The whole of `source` into the whole of `target`, which has the result size.
    void scale(ConstPixels source, Pixels target);

    // Bytes per row for a source image whose rows leave room to be read in whole vector blocks, so
    // that scaling it reads it in place instead of copying it first.
    static std::size_t source_stride(int width);

    // Recomputes columns `first` to `last` of `target`, which has the result size, from `source`, so that
    // a change to a few source columns costs a narrow strip rather than the whole image.
    // Source rows outside `rows_first` to `rows_last` must be blank; result rows that read only those
    // are cleared without reading them.
    void scale_columns(ConstPixels source, Pixels target, int first, int last, int rows_first = 0,
                       int rows_last = std::numeric_limits<int>::max());
    // The result columns that source columns `from` to `to` contribute to, for a resize from `in` to `out`
    // columns; empty (first > last) when none.
    std::pair<int, int> columns_reached(int in, int out, int from, int to);
    // The source columns that result columns `first` to `last` read.
    std::pair<int, int> columns_read(int in, int out, int first, int last);

private:
    struct Kernel
    {
        std::vector<int> first;
        std::vector<int> count;
        std::vector<int> weights; // `stride` per output index
        int stride = 0;
    };

    const Kernel& kernel(int in, int out);
    // Filters along the columns of `source` (rows of `bytes` bytes, `stride` apart, whose first row is
    // row `source_first` of the kernel's input) into rows `out_first` onwards, `out_count` of them.
    // Source rows outside `live_first` to `live_last` (kernel indices) count as blank.
    void resample_rows(const std::uint8_t* source, std::size_t stride, std::size_t bytes, const Kernel& filter,
                       int source_first, int out_first, int out_count, std::vector<std::uint8_t>& result,
                       int live_first = 0, int live_last = std::numeric_limits<int>::max());

    std::map<std::pair<int, int>, Kernel> kernels_;
    std::vector<std::int32_t> sums_;
    std::vector<std::uint8_t> padded_;
    std::vector<std::uint8_t> tall_;
    std::vector<std::uint8_t> turned_;
    std::vector<std::uint8_t> narrow_;
    std::vector<std::uint8_t> back_;
};

} // namespace hopwatch
