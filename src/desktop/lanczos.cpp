/*
 * Resizes an image in two passes that share one routine. lanczos_scaled brings the image to
 * premultiplied ARGB with padded rows, resample_rows combines whole rows to reach the new height,
 * and transpose turns the result on its side so that the same routine can reach the new width; a
 * second transpose turns it back. make_kernel works out which input rows an output row draws on
 * and by what integer weight. Row lengths passed between these steps are multiples of BLOCK,
 * because the inner loop takes BLOCK bytes at a time.
 */
#include "desktop/lanczos.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numbers>
#include <vector>

namespace hopwatch
{

namespace
{

constexpr int LOBES = 3;
// Weights are integers in units of 1/16384, so 0.25 is stored as 4096. A full weight times a byte
// of 255 is about 4.2 million, which leaves an int32 sum ample room.
constexpr int WEIGHT_BITS = 14;
constexpr int ONE = 1 << WEIGHT_BITS;
// Rows are processed in blocks of this many bytes, a fixed trip count the compiler can vectorise.
constexpr std::size_t BLOCK = 16;

double lanczos(double x)
{
    x = std::abs(x);
    // At zero the formula below would divide zero by zero; its limit there is 1.
    if (x < 1e-12)
        return 1.0;
    if (x >= LOBES)
        return 0.0;
    const double pi_x = std::numbers::pi * x;
    // Between 1 and 2 the result is negative, which sharpens edges: x = 1.5 gives about -0.135.
    return LOBES * std::sin(pi_x) * std::sin(pi_x / LOBES) / (pi_x * pi_x);
}

// For every output index, the first input index and fixed-point weights of its taps.
struct Kernel
{
    std::vector<int> first;
    std::vector<int> count;
    std::vector<int> weights; // `stride` per output index
    int stride = 0;
};

// Both sizes must be positive. When shrinking, the filter widens with the scale so that rows in
// between are blended in rather than skipped: 100 to 50 gives a stretch of 2, a support of 6 and a
// stride of 13. When enlarging, the support stays at 3 input rows.
Kernel make_kernel(int in, int out)
{
    const double scale = static_cast<double>(in) / out;
    const double stretch = std::max(1.0, scale);
    const double support = LOBES * stretch;
    Kernel kernel;
    kernel.stride = static_cast<int>(std::ceil(support)) * 2 + 1;
    kernel.first.resize(static_cast<std::size_t>(out));
    kernel.count.resize(static_cast<std::size_t>(out));
    kernel.weights.assign(static_cast<std::size_t>(out) * static_cast<std::size_t>(kernel.stride), 0);
    std::vector<double> raw(static_cast<std::size_t>(kernel.stride));
    for (int i = 0; i < out; ++i)
    {
        // Pixel centres sit at half positions. Going from 10 to 20, output 10 has its centre at
        // 5.25 and takes inputs 2 to 7; near the edges the range is cut to rows that exist.
        const double center = (i + 0.5) * scale;
        const int lo = std::max(0, static_cast<int>(center - support + 0.5));
        const int hi = std::min(in, static_cast<int>(center + support + 0.5));
        const int n = std::min(hi - lo, kernel.stride);
        double sum = 0;
        for (int k = 0; k < n; ++k)
        {
            raw[static_cast<std::size_t>(k)] = lanczos((lo + k - center + 0.5) / stretch);
            sum += raw[static_cast<std::size_t>(k)];
        }
        int* weights = &kernel.weights[static_cast<std::size_t>(i) * static_cast<std::size_t>(kernel.stride)];
        int total = 0;
        int largest = 0;
        for (int k = 0; k < n; ++k)
        {
            const double w = sum != 0 ? raw[static_cast<std::size_t>(k)] / sum : 0.0;
            weights[k] = static_cast<int>(std::lround(w * ONE));
            total += weights[k];
            // The heaviest tap takes the rounding remainder below, where it matters least. The
            // weights then add up to exactly ONE, so a flat 200 comes out as 200.
            if (weights[k] > weights[largest])
                largest = k;
        }
        // Rounding must not brighten or darken flat areas.
        if (n > 0)
            weights[largest] += ONE - total;
        kernel.first[static_cast<std::size_t>(i)] = lo;
        kernel.count[static_cast<std::size_t>(i)] = n;
    }
    return kernel;
}

bool row_has_ink(const std::uint8_t* row, std::size_t bytes)
{
    for (std::size_t k = 0; k < bytes; ++k)
    {
        if (row[k] != 0)
            return true;
    }
    return false;
}

// Filters along the rows: `rows` input rows of `bytes` bytes (padded to BLOCK) become `out_rows` rows.
std::vector<std::uint8_t> resample_rows(const std::uint8_t* source, int rows, std::size_t stride, std::size_t bytes,
                                        int out_rows)
{
    // The byte count must be a multiple of BLOCK and no larger than the stride, or the blocked
    // loop would run past sums and the source rows.
    const Kernel kernel = make_kernel(rows, out_rows);
    // Rows of zeros add nothing to a sum, so they are found once here and skipped below.
    std::vector<bool> ink(static_cast<std::size_t>(rows));
    for (int r = 0; r < rows; ++r)
        ink[static_cast<std::size_t>(r)] = row_has_ink(source + static_cast<std::size_t>(r) * stride, bytes);

    std::vector<std::uint8_t> result(static_cast<std::size_t>(out_rows) * bytes, 0);
    std::vector<std::int32_t> sums(bytes);
    for (int o = 0; o < out_rows; ++o)
    {
        const auto index = static_cast<std::size_t>(o);
        const int first = kernel.first[index];
        const int count = kernel.count[index];
        const int* weights = &kernel.weights[index * static_cast<std::size_t>(kernel.stride)];
        bool any = false;
        for (int k = 0; k < count && !any; ++k)
            any = ink[static_cast<std::size_t>(first + k)];
        if (!any)
            continue; // a transparent stretch stays transparent
        std::fill(sums.begin(), sums.end(), 0);
        for (int k = 0; k < count; ++k)
        {
            if (!ink[static_cast<std::size_t>(first + k)] || weights[k] == 0)
                continue;
            const std::int32_t w = weights[k];
            const std::uint8_t* in = source + static_cast<std::size_t>(first + k) * stride;
            std::int32_t* acc = sums.data();
            for (std::size_t b = 0; b < bytes; b += BLOCK)
            {
                for (std::size_t j = 0; j < BLOCK; ++j)
                    acc[b + j] += w * in[b + j];
            }
        }
        std::uint8_t* out = result.data() + index * bytes;
        // Adding half of ONE rounds to nearest before the shift; the clamp catches overshoot
        // caused by negative weights.
        for (std::size_t b = 0; b < bytes; ++b)
            out[b] = static_cast<std::uint8_t>(std::clamp((sums[b] + (ONE >> 1)) >> WEIGHT_BITS, 0, 255));
    }
    return result;
}

std::size_t padded(std::size_t bytes)
{
    // 20 bytes become 32, and 32 stay 32.
    return (bytes + BLOCK - 1) / BLOCK * BLOCK;
}

// Pixels of `rows` rows of `columns` pixels, stored `stride` bytes apart, turned on their side
// into `columns` rows of `rows` pixels with a padded stride.
std::vector<std::uint8_t> transpose(const std::uint8_t* source, int rows, int columns, std::size_t stride,
                                    std::size_t out_stride)
{
    std::vector<std::uint8_t> result(static_cast<std::size_t>(columns) * out_stride, 0);
    // Small tiles keep source and target rows in cache; whole rows would jump to another target
    // row for every pixel.
    constexpr int TILE = 32;
    for (int r0 = 0; r0 < rows; r0 += TILE)
    {
        for (int c0 = 0; c0 < columns; c0 += TILE)
        {
            for (int r = r0; r < std::min(rows, r0 + TILE); ++r)
            {
                const std::uint8_t* in = source + static_cast<std::size_t>(r) * stride;
                for (int c = c0; c < std::min(columns, c0 + TILE); ++c)
                {
                    std::memcpy(result.data() + static_cast<std::size_t>(c) * out_stride + static_cast<std::size_t>(r) * 4,
                                in + static_cast<std::size_t>(c) * 4, 4);
                }
            }
        }
    }
    return result;
}

} // namespace

QImage lanczos_scaled(const QImage& source, QSize size)
{
    if (source.isNull() || size.isEmpty())
        return {};
    const QImage image = source.format() == QImage::Format_ARGB32_Premultiplied
                             ? source
                             : source.convertToFormat(QImage::Format_ARGB32_Premultiplied);
    const int in_width = image.width();
    const int in_height = image.height();
    const int width = size.width();
    const int height = size.height();

    // Columns first: whole rows combine into one, a loop over contiguous bytes.
    const std::size_t wide_bytes = padded(static_cast<std::size_t>(in_width) * 4);
    std::vector<std::uint8_t> unpadded;
    const std::uint8_t* rows_in = image.constBits();
    std::size_t rows_stride = static_cast<std::size_t>(image.bytesPerLine());
    // A row of 5 pixels has 20 bytes but is read as 32, so it is copied into longer, zeroed rows.
    // Whatever the filter makes of bytes past the pixels is dropped by the transpose, which copies
    // only in_width columns.
    if (rows_stride < wide_bytes)
    {
        unpadded.assign(static_cast<std::size_t>(in_height) * wide_bytes, 0);
        for (int r = 0; r < in_height; ++r)
            std::memcpy(unpadded.data() + static_cast<std::size_t>(r) * wide_bytes, image.constScanLine(r),
                        static_cast<std::size_t>(in_width) * 4);
        rows_in = unpadded.data();
        rows_stride = wide_bytes;
    }
    const std::vector<std::uint8_t> tall = resample_rows(rows_in, in_height, rows_stride, wide_bytes, height);

    // Then the other direction the same way, on the image turned on its side.
    const std::size_t side_bytes = padded(static_cast<std::size_t>(height) * 4);
    const std::vector<std::uint8_t> turned = transpose(tall.data(), height, in_width, wide_bytes, side_bytes);
    // The turned image has one row per input column, so going from in_width to width rows changes
    // the image's width.
    const std::vector<std::uint8_t> narrow = resample_rows(turned.data(), in_width, side_bytes, side_bytes, width);

    QImage result(width, height, QImage::Format_ARGB32_Premultiplied);
    const std::vector<std::uint8_t> back =
        transpose(narrow.data(), width, height, side_bytes, padded(static_cast<std::size_t>(width) * 4));
    const std::size_t back_stride = padded(static_cast<std::size_t>(width) * 4);
    for (int r = 0; r < height; ++r)
    {
        auto* line = reinterpret_cast<QRgb*>(result.scanLine(r));
        std::memcpy(line, back.data() + static_cast<std::size_t>(r) * back_stride, static_cast<std::size_t>(width) * 4);
        // Ringing can push a colour above its alpha, which premultiplied pixels cannot hold.
        for (int c = 0; c < width; ++c)
        {
            // With an alpha of 100, a red of 104 becomes 100.
            const QRgb pixel = line[c];
            const int alpha = qAlpha(pixel);
            line[c] = qRgba(std::min(qRed(pixel), alpha), std::min(qGreen(pixel), alpha), std::min(qBlue(pixel), alpha),
                            alpha);
        }
    }
    return result;
}

} // namespace hopwatch
