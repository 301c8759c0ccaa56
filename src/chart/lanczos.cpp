/*
 * Resizes 32-bit images with a Lanczos filter in fixed-point arithmetic, for the full width or for
 * a range of target columns. Both directions share one routine that blends whole rows into one:
 * the image is resampled vertically, turned on its side, resampled again, turned back and copied
 * into the target. Integer weights for each pair of input and output sizes are computed once and
 * cached. AVX2, SSE2 or plain loops do the summing, chosen by the build and, for AVX2, by the
 * processor at run time. Work buffers outlive a call and may hold old pixels, so each stage
 * overwrites what the next one uses.
 */
#include "chart/lanczos.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <numbers>

#if defined(__SSE2__)
#include <immintrin.h>
#endif

namespace hopwatch
{

namespace
{

// Half-width of the filter, in source pixels when enlarging and in target pixels when reducing.
constexpr int LOBES = 3;
// The vector paths carry weights as signed 16-bit numbers. With 14 bits, 1.0 is 16384 and weights
// just below 2.0 still fit; with 15 bits, 1.0 itself would be 32768 and overflow.
constexpr int WEIGHT_BITS = 14;
constexpr int ONE = 1 << WEIGHT_BITS;
// Rows are padded to blocks of this many bytes, the widest vector step, which is also the unit for
// skipping the transparent parts of a chart layer.
constexpr std::size_t BLOCK = 32;
// Pairs of taps the register-summing vector path takes; the chart's threefold reduction needs 10.
constexpr int MAX_PAIRS = 16;

// The product of sinc(x) and sinc(x / LOBES), written as one fraction. The test near 0 avoids
// dividing 0 by 0, and from LOBES outwards the window is 0. Between 1 and 2 the value is negative,
// for example about -0.135 at x = 1.5, which is why later stages have to cope with sums below 0
// and above 255.
double lanczos(double x)
{
    x = std::abs(x);
    if (x < 1e-12)
        return 1.0;
    if (x >= LOBES)
        return 0.0;
    const double pi_x = std::numbers::pi * x;
    return LOBES * std::sin(pi_x) * std::sin(pi_x / LOBES) / (pi_x * pi_x);
}

// Rounds up to a multiple of BLOCK: 33 gives 64, 32 stays 32 and 0 stays 0.
std::size_t padded(std::size_t bytes)
{
    return (bytes + BLOCK - 1) / BLOCK * BLOCK;
}

// Only ever grows the buffer, so repeated calls at similar sizes don't allocate. Its size may
// therefore exceed what the current image needs, and old bytes remain in it; callers go by their
// own row lengths, not by size().
void reserve(std::vector<std::uint8_t>& buffer, std::size_t size)
{
    if (buffer.size() < size)
        buffer.resize(size);
}

// Reads BLOCK bytes, so the block must lie wholly inside padded rows. Going through memcpy allows
// any alignment. Only the build without SSE2 calls it, hence the attribute.
[[maybe_unused]] bool blank(const std::uint8_t* block)
{
    std::uint64_t any = 0;
    for (std::size_t i = 0; i < BLOCK; i += 8)
    {
        std::uint64_t word = 0;
        std::memcpy(&word, block + i, 8);
        any |= word;
    }
    return any == 0;
}

// Pixels of `rows` rows of `columns` pixels, `stride` bytes apart, turned on their side into `columns`
// rows of `rows` pixels, `out_stride` bytes apart, with zeroed padding.
void transpose(const std::uint8_t* source, int rows, int columns, std::size_t stride, std::size_t out_stride,
               std::vector<std::uint8_t>& result)
{
    reserve(result, static_cast<std::size_t>(columns) * out_stride);
    std::uint8_t* target = result.data();
    const auto pixel = [](auto* base, std::size_t line, int row, int column) {
        return base + static_cast<std::size_t>(row) * line + static_cast<std::size_t>(column) * 4;
    };
    // Working in squares of 32 x 32 pixels keeps the lines being read and written in the cache;
    // walking full rows would touch a different target line for every pixel.
    constexpr int TILE = 32;
    for (int r0 = 0; r0 < rows; r0 += TILE)
    {
        const int r1 = std::min(rows, r0 + TILE);
        for (int c0 = 0; c0 < columns; c0 += TILE)
        {
            const int c1 = std::min(columns, c0 + TILE);
            // Shared by the loops below: the vector loop moves it on in steps of four, and the
            // plain loop finishes from wherever it stopped.
            int r = r0;
#if defined(__SSE2__)
            // Four by four pixels at a time: a 4 x 4 transpose of 32-bit lanes.
            for (; r + 4 <= r1; r += 4)
            {
                int c = c0;
                for (; c + 4 <= c1; c += 4)
                {
                    const auto load = [&](int i) {
                        return _mm_loadu_si128(reinterpret_cast<const __m128i*>(pixel(source, stride, r + i, c)));
                    };
                    const __m128i a = load(0), b = load(1), x = load(2), d = load(3);
                    // With rows a, b, x, d, the first unpack gives a0 b0 a1 b1 and x0 d0 x1 d1.
                    // Joining their low halves gives a0 b0 x0 d0, which is source column 0 and so
                    // the first target row; the high halves give column 1.
                    const __m128i ab_low = _mm_unpacklo_epi32(a, b), ab_high = _mm_unpackhi_epi32(a, b);
                    const __m128i xd_low = _mm_unpacklo_epi32(x, d), xd_high = _mm_unpackhi_epi32(x, d);
                    const auto store = [&](int i, __m128i value) {
                        _mm_storeu_si128(reinterpret_cast<__m128i*>(pixel(target, out_stride, c + i, r)), value);
                    };
                    store(0, _mm_unpacklo_epi64(ab_low, xd_low));
                    store(1, _mm_unpackhi_epi64(ab_low, xd_low));
                    store(2, _mm_unpacklo_epi64(ab_high, xd_high));
                    store(3, _mm_unpackhi_epi64(ab_high, xd_high));
                }
                // Up to three columns at the right edge of the tile, still for these four rows.
                for (; c < c1; ++c)
                {
                    for (int i = 0; i < 4; ++i)
                        std::memcpy(pixel(target, out_stride, c, r + i), pixel(source, stride, r + i, c), 4);
                }
            }
#endif
            // The last rows of the tile, fewer than four with SSE2, or all of them without it.
            for (; r < r1; ++r)
            {
                for (int c = c0; c < c1; ++c)
                    std::memcpy(pixel(target, out_stride, c, r), pixel(source, stride, r, c), 4);
            }
        }
    }
    // The next pass reads whole blocks from a reused buffer, so the tail of each row is cleared.
    // This needs out_stride to be at least rows * 4, since the unsigned subtraction below would
    // otherwise wrap.
    const std::size_t used = static_cast<std::size_t>(rows) * 4;
    for (int c = 0; c < columns; ++c)
        std::memset(target + static_cast<std::size_t>(c) * out_stride + used, 0, out_stride - used);
}

#if defined(__SSE2__)
// Both vector paths add two taps at a time: interleaved 16-bit pixels times (w0, w1) pairs sum straight
// into 32 bits. Each keeps its own order of the sums, which only its own `store` undoes.

void accumulate_sse2(std::int32_t* acc, const std::uint8_t* in0, const std::uint8_t* in1, std::uint32_t pair,
                     std::size_t bytes)
{
    // Each 32-bit lane holds w0 in its low half and w1 in its high half. Multiplying interleaved
    // pixels (a, c) by it and adding neighbours gives a * w0 + c * w1 in one step.
    const __m128i w = _mm_set1_epi32(static_cast<int>(pair));
    const __m128i zero = _mm_setzero_si128();
    for (std::size_t b = 0; b < bytes; b += 16)
    {
        const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in0 + b));
        const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in1 + b));
        // Sixteen zero bytes in both rows add nothing whatever the weights, so the sums can stay
        // as they are.
        if (_mm_movemask_epi8(_mm_cmpeq_epi8(_mm_or_si128(a, c), zero)) == 0xffff)
            continue;
        const __m128i low = _mm_unpacklo_epi8(a, c);
        const __m128i high = _mm_unpackhi_epi8(a, c);
        // There is one 32-bit sum per pixel byte, so byte offset b is also the index of its sum,
        // and 16 bytes of input fill four vectors. Here they end up in plain byte order: 0-3, 4-7,
        // 8-11, 12-15.
        auto* sum = reinterpret_cast<__m128i*>(acc + b);
        _mm_storeu_si128(sum + 0,
                         _mm_add_epi32(_mm_loadu_si128(sum + 0), _mm_madd_epi16(_mm_unpacklo_epi8(low, zero), w)));
        _mm_storeu_si128(sum + 1,
                         _mm_add_epi32(_mm_loadu_si128(sum + 1), _mm_madd_epi16(_mm_unpackhi_epi8(low, zero), w)));
        _mm_storeu_si128(sum + 2,
                         _mm_add_epi32(_mm_loadu_si128(sum + 2), _mm_madd_epi16(_mm_unpacklo_epi8(high, zero), w)));
        _mm_storeu_si128(sum + 3,
                         _mm_add_epi32(_mm_loadu_si128(sum + 3), _mm_madd_epi16(_mm_unpackhi_epi8(high, zero), w)));
    }
}

// Rounds, scales back and saturates to 0..255.
void store_sse2(const std::int32_t* acc, std::uint8_t* out, std::size_t bytes)
{
    // Adding half of ONE before the shift rounds to nearest: a sum of 8191 becomes 0 and 8192
    // becomes 1. The shift keeps the sign, so that negative sums can be clamped to 0 by the final
    // pack.
    const __m128i half = _mm_set1_epi32(ONE >> 1);
    for (std::size_t b = 0; b < bytes; b += 16)
    {
        const auto* sum = reinterpret_cast<const __m128i*>(acc + b);
        const auto scaled = [&](int i) {
            return _mm_srai_epi32(_mm_add_epi32(_mm_loadu_si128(sum + i), half), WEIGHT_BITS);
        };
        // The first pack narrows to signed 16 bits and the second to unsigned 8 bits, both
        // saturating, so an overshoot such as 270 becomes 255 instead of wrapping to 14.
        const __m128i words_low = _mm_packs_epi32(scaled(0), scaled(1));
        const __m128i words_high = _mm_packs_epi32(scaled(2), scaled(3));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + b), _mm_packus_epi16(words_low, words_high));
    }
}

#if defined(__GNUC__) && defined(__x86_64__)
// The target attribute and the processor query are compiler extensions. They let these functions
// use AVX2 in a program built for any x86-64 processor, so each call to them must be guarded by
// has_avx2().
#define HOPWATCH_LANCZOS_AVX2 1

// The same on 32 bytes at a time; the 256-bit unpacks and packs work per 128-bit half, which keeps the
// two halves in the order the SSE2 path uses for each.
__attribute__((target("avx2"))) void accumulate_avx2(std::int32_t* acc, const std::uint8_t* in0,
                                                     const std::uint8_t* in1, std::uint32_t pair, std::size_t bytes)
{
    const __m256i w = _mm256_set1_epi32(static_cast<int>(pair));
    const __m256i zero = _mm256_setzero_si256();
    for (std::size_t b = 0; b < bytes; b += 32)
    {
        const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in0 + b));
        const __m256i c = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in1 + b));
        const __m256i both = _mm256_or_si256(a, c);
        if (_mm256_testz_si256(both, both))
            continue;
        // Since unpacking stays within each half, the first vector of sums holds bytes 0-3 and
        // 16-19, the second 4-7 and 20-23, and so on.
        const __m256i low = _mm256_unpacklo_epi8(a, c);
        const __m256i high = _mm256_unpackhi_epi8(a, c);
        auto* sum = reinterpret_cast<__m256i*>(acc + b);
        _mm256_storeu_si256(sum + 0, _mm256_add_epi32(_mm256_loadu_si256(sum + 0),
                                                      _mm256_madd_epi16(_mm256_unpacklo_epi8(low, zero), w)));
        _mm256_storeu_si256(sum + 1, _mm256_add_epi32(_mm256_loadu_si256(sum + 1),
                                                      _mm256_madd_epi16(_mm256_unpackhi_epi8(low, zero), w)));
        _mm256_storeu_si256(sum + 2, _mm256_add_epi32(_mm256_loadu_si256(sum + 2),
                                                      _mm256_madd_epi16(_mm256_unpacklo_epi8(high, zero), w)));
        _mm256_storeu_si256(sum + 3, _mm256_add_epi32(_mm256_loadu_si256(sum + 3),
                                                      _mm256_madd_epi16(_mm256_unpackhi_epi8(high, zero), w)));
    }
}

// One result row from all its taps at once: each 32-byte block's sums stay in registers from the first
// tap to the rounding, instead of going through memory once per pair. `rows` holds two rows per pair
// (the same row twice, weighted (w, 0), for an odd last tap); `pairs` holds each pair's (w0, w1).
// Blank blocks are not looked for: the chart's lines cover most blocks a result row reads, and the test
// cost more than it saved.
__attribute__((target("avx2"))) void resample_row_avx2(const std::uint8_t* const* rows, const std::uint32_t* pairs,
                                                       int pair_count, std::uint8_t* out, std::size_t bytes)
{
    const __m256i zero = _mm256_setzero_si256();
    const __m256i half = _mm256_set1_epi32(ONE >> 1);
    for (std::size_t b = 0; b < bytes; b += 32)
    {
        // These four hold the sums of the current 32 bytes in the same split order as
        // accumulate_avx2; the packs after the tap loop put them back in sequence.
        __m256i s0 = zero, s1 = zero, s2 = zero, s3 = zero;
        for (int p = 0; p < pair_count; ++p)
        {
            const __m256i w = _mm256_set1_epi32(static_cast<int>(pairs[p]));
            const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(rows[2 * p] + b));
            const __m256i c = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(rows[2 * p + 1] + b));
            const __m256i low = _mm256_unpacklo_epi8(a, c);
            const __m256i high = _mm256_unpackhi_epi8(a, c);
            s0 = _mm256_add_epi32(s0, _mm256_madd_epi16(_mm256_unpacklo_epi8(low, zero), w));
            s1 = _mm256_add_epi32(s1, _mm256_madd_epi16(_mm256_unpackhi_epi8(low, zero), w));
            s2 = _mm256_add_epi32(s2, _mm256_madd_epi16(_mm256_unpacklo_epi8(high, zero), w));
            s3 = _mm256_add_epi32(s3, _mm256_madd_epi16(_mm256_unpackhi_epi8(high, zero), w));
        }
        s0 = _mm256_srai_epi32(_mm256_add_epi32(s0, half), WEIGHT_BITS);
        s1 = _mm256_srai_epi32(_mm256_add_epi32(s1, half), WEIGHT_BITS);
        s2 = _mm256_srai_epi32(_mm256_add_epi32(s2, half), WEIGHT_BITS);
        s3 = _mm256_srai_epi32(_mm256_add_epi32(s3, half), WEIGHT_BITS);
        const __m256i words_low = _mm256_packs_epi32(s0, s1);
        const __m256i words_high = _mm256_packs_epi32(s2, s3);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + b), _mm256_packus_epi16(words_low, words_high));
    }
}

// Must be used on sums made by accumulate_avx2. Its packs also work per half, so bytes 0-3 and
// 16-19 from the first vector return to their places; sums from the SSE2 path would come out
// shuffled.
__attribute__((target("avx2"))) void store_avx2(const std::int32_t* acc, std::uint8_t* out, std::size_t bytes)
{
    const __m256i half = _mm256_set1_epi32(ONE >> 1);
    for (std::size_t b = 0; b < bytes; b += 32)
    {
        const auto* sum = reinterpret_cast<const __m256i*>(acc + b);
        __m256i scaled[4];
        for (int i = 0; i < 4; ++i)
            scaled[i] = _mm256_srai_epi32(_mm256_add_epi32(_mm256_loadu_si256(sum + i), half), WEIGHT_BITS);
        const __m256i words_low = _mm256_packs_epi32(scaled[0], scaled[1]);
        const __m256i words_high = _mm256_packs_epi32(scaled[2], scaled[3]);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + b), _mm256_packus_epi16(words_low, words_high));
    }
}

// The processor is asked once, on the first call, and the answer is kept.
bool has_avx2()
{
    static const bool supported = __builtin_cpu_supports("avx2");
    return supported;
}
#endif
#endif

} // namespace

// Returns the weights for resizing `in` pixels to `out`, building them on first use. For each
// result pixel, `first` is its first source pixel, `count` its number of taps, and its weights
// start at index * stride. A later call may clear the cache, so the reference must be used up
// before another kernel is requested.
const LanczosScaler::Kernel& LanczosScaler::kernel(int in, int out)
{
    const auto key = std::make_pair(in, out);
    if (const auto found = kernels_.find(key); found != kernels_.end())
        return found->second;
    // Tested before inserting, so up to 17 kernels are held and the next new size drops them all.
    if (kernels_.size() > 16)
        kernels_.clear(); // sizes come and go while a window is resized

    // When reducing, the filter is widened by the reduction factor so that every source pixel
    // contributes; when enlarging it keeps its natural width. From 300 to 100 pixels, scale is 3,
    // support is 9 and stride is 9 * 2 + 1 = 19.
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
        // Pixel centres lie at half positions. At a scale of 3, result pixel 10 has its centre at
        // 31.5, so lo is 23, hi is 41 and 18 taps are taken. Near the borders the range is cut to
        // the image: pixel 0 gets lo 0 and hi 11.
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
        // Weights are divided by their own sum, which also makes up for taps cut off at a border.
        // After rounding they may total a little more or less than ONE; the difference goes to the
        // largest weight, where it matters least. A flat 255 then stays (255 * 16384 + 8192) >> 14
        // = 255.
        int total = 0;
        int largest = 0;
        for (int k = 0; k < n; ++k)
        {
            const double w = sum != 0 ? raw[static_cast<std::size_t>(k)] / sum : 0.0;
            weights[k] = static_cast<int>(std::lround(w * ONE));
            total += weights[k];
            if (weights[k] > weights[largest])
                largest = k;
        }
        // Rounding must not brighten or darken flat areas.
        if (n > 0)
            weights[largest] += ONE - total;
        kernel.first[static_cast<std::size_t>(i)] = lo;
        kernel.count[static_cast<std::size_t>(i)] = n;
    }
    return kernels_.emplace(key, std::move(kernel)).first->second;
}

// Blends source rows into `out_count` result rows, packed `bytes` apart. `bytes` must be a
// multiple of BLOCK and readable from each source row used. Row 0 of `source` is number
// `source_first` in the kernel's numbering, and result row 0 is number `out_first`, so a cut-out
// can be processed with the kernel of the full size. `live_first` to `live_last`, both included,
// are the source rows that may hold anything but zeros.
void LanczosScaler::resample_rows(const std::uint8_t* source, std::size_t stride, std::size_t bytes,
                                  const Kernel& filter, int source_first, int out_first, int out_count,
                                  std::vector<std::uint8_t>& result, int live_first, int live_last)
{
    reserve(result, static_cast<std::size_t>(out_count) * bytes);
    // Result rows that read only blank source rows.
    const auto dead = [&](std::size_t index) {
        // The taps cover first up to, but not including, first + count, hence `<=` on one side and
        // `>` on the other.
        return filter.first[index] > live_last || filter.first[index] + filter.count[index] <= live_first;
    };
#if defined(HOPWATCH_LANCZOS_AVX2)
    // The arrays below hold 32 taps. As stride is odd, 31 is the most that gets in, which leaves
    // room for the filler tap and covers reductions up to fivefold; wider filters take the slower
    // path further down.
    if (has_avx2() && filter.stride <= 2 * MAX_PAIRS)
    {
        for (int o = 0; o < out_count; ++o)
        {
            const auto index = static_cast<std::size_t>(out_first + o);
            std::uint8_t* out = result.data() + static_cast<std::size_t>(o) * bytes;
            if (dead(index))
            {
                std::memset(out, 0, bytes);
                continue;
            }
            const int count = filter.count[index];
            const int* weights = &filter.weights[index * static_cast<std::size_t>(filter.stride)];
            const std::uint8_t* first = source + static_cast<std::size_t>(filter.first[index] - source_first) * stride;
            // Taps of weight 0 add nothing: at a whole reduction factor every third one away from
            // the centre falls on a zero of the filter. Pairs need not be neighbouring rows.
            const std::uint8_t* rows[2 * MAX_PAIRS];
            // Unsigned, so that a negative weight is not sign-extended into its neighbour when two
            // are joined. Weights -1000 and 2000 are 0xFC18 and 0x07D0, and join to 0x07D0FC18.
            std::uint16_t taps[2 * MAX_PAIRS];
            int used = 0;
            for (int k = 0; k < count; ++k)
            {
                if (weights[k] == 0)
                    continue;
                rows[used] = first + static_cast<std::size_t>(k) * stride;
                taps[used++] = static_cast<std::uint16_t>(weights[k]);
            }
            // An odd number of taps is completed with weight 0. The row is still loaded, so its
            // pointer has to be a valid one.
            if (used % 2 != 0)
            {
                rows[used] = rows[used - 1];
                taps[used++] = 0;
            }
            std::uint32_t pairs[MAX_PAIRS];
            for (int p = 0; p < used / 2; ++p)
                pairs[p] = (static_cast<std::uint32_t>(taps[2 * p + 1]) << 16) | taps[2 * p];
            resample_row_avx2(rows, pairs, used / 2, out, bytes);
        }
        return;
    }
    const bool wide = has_avx2();
#endif
    // One sum per byte of the row, reused for each result row and therefore cleared before its
    // taps are added.
    sums_.resize(bytes);
    for (int o = 0; o < out_count; ++o)
    {
        const auto index = static_cast<std::size_t>(out_first + o);
        const int first = filter.first[index] - source_first;
        const int count = filter.count[index];
        const int* weights = &filter.weights[index * static_cast<std::size_t>(filter.stride)];
        std::uint8_t* out = result.data() + static_cast<std::size_t>(o) * bytes;
        if (dead(index))
        {
            std::memset(out, 0, bytes);
            continue;
        }
        std::fill(sums_.begin(), sums_.end(), 0);
        std::int32_t* acc = sums_.data();
#if defined(__SSE2__)
        for (int k = 0; k < count; k += 2)
        {
            const bool pair = k + 1 < count;
            const std::uint8_t* in0 = source + static_cast<std::size_t>(first + k) * stride;
            // The last tap of an odd count is paired with itself at weight 0, as the row after it
            // may lie outside the source.
            const std::uint8_t* in1 = pair ? in0 + stride : in0;
            const auto w0 = static_cast<std::uint16_t>(static_cast<std::int16_t>(weights[k]));
            const auto w1 = static_cast<std::uint16_t>(static_cast<std::int16_t>(pair ? weights[k + 1] : 0));
            const std::uint32_t both = (static_cast<std::uint32_t>(w1) << 16) | w0;
#if defined(HOPWATCH_LANCZOS_AVX2)
            if (wide)
            {
                accumulate_avx2(acc, in0, in1, both, bytes);
                continue;
            }
#endif
            accumulate_sse2(acc, in0, in1, both, bytes);
        }
#if defined(HOPWATCH_LANCZOS_AVX2)
        // Must make the same choice as the loop above, because the two paths leave their sums in
        // different orders.
        if (wide)
        {
            store_avx2(acc, out, bytes);
            continue;
        }
#endif
        store_sse2(acc, out, bytes);
#else
        for (int k = 0; k < count; ++k)
        {
            const std::int32_t w = weights[k];
            if (w == 0)
                continue;
            const std::uint8_t* in = source + static_cast<std::size_t>(first + k) * stride;
            for (std::size_t b = 0; b < bytes; b += BLOCK)
            {
                if (blank(in + b))
                    continue;
                for (std::size_t j = 0; j < BLOCK; ++j)
                    acc[b + j] += w * in[b + j];
            }
        }
        // The same rounding and clamping as in the vector paths, one byte at a time.
        for (std::size_t b = 0; b < bytes; ++b)
            out[b] = static_cast<std::uint8_t>(std::clamp((acc[b] + (ONE >> 1)) >> WEIGHT_BITS, 0, 255));
#endif
    }
}

// Finds which result columns change when source columns `from` to `to`, both included, change.
// Taps of weight 0 count too, so the range may be slightly wider than necessary. If nothing is
// reached the result is {out, -1}, a range whose first exceeds its last.
std::pair<int, int> LanczosScaler::columns_reached(int in, int out, int from, int to)
{
    const Kernel& filter = kernel(in, out);
    int first = out;
    int last = -1;
    for (int i = 0; i < out; ++i)
    {
        const auto index = static_cast<std::size_t>(i);
        if (filter.count[index] > 0 && filter.first[index] <= to && filter.first[index] + filter.count[index] > from)
        {
            first = std::min(first, i);
            last = i;
        }
    }
    return {first, last};
}

// The opposite question: which source columns result columns `first` to `last` read. From 300 to
// 100, column 10 alone reads 23 to 40. Both bounds must lie within 0 to out - 1, as they index the
// kernel unchecked. Without any taps the result is {in, -1}.
std::pair<int, int> LanczosScaler::columns_read(int in, int out, int first, int last)
{
    const Kernel& filter = kernel(in, out);
    int from = in;
    int to = -1;
    for (int i = first; i <= last; ++i)
    {
        const auto index = static_cast<std::size_t>(i);
        if (filter.count[index] == 0)
            continue;
        from = std::min(from, filter.first[index]);
        to = std::max(to, filter.first[index] + filter.count[index] - 1);
    }
    return {from, to};
}

// A row length that spares scale_columns its padded copy. Rounding a cut-out up to whole blocks
// adds fewer than BLOCK bytes, so the extra block keeps the read inside the row wherever it
// starts. A width of 100 gives 416 + 32 = 448 bytes.
std::size_t LanczosScaler::source_stride(int width)
{
    return padded(static_cast<std::size_t>(std::max(width, 0)) * 4) + BLOCK;
}

void LanczosScaler::scale(ConstPixels source, Pixels target)
{
    scale_columns(source, target, 0, target.width - 1);
}

// Rewrites only target columns `first` to `last`, clamped to the image, and leaves the others
// alone. Kernels are those of the full sizes, so a strip fits its untouched neighbours. Source
// rows outside `rows_first` to `rows_last` must be blank: result rows that read nothing else are
// zeroed without looking. With an empty image or range the target stays unchanged.
void LanczosScaler::scale_columns(ConstPixels source, Pixels target, int first, int last, int rows_first, int rows_last)
{
    first = std::max(first, 0);
    last = std::min(last, target.width - 1);
    if (source.empty() || target.empty() || first > last)
        return;
    const int in_width = source.width;
    const int in_height = source.height;
    const int width = target.width;
    const int height = target.height;
    const auto [from, to] = columns_read(in_width, width, first, last);
    if (from > to)
        return;
    const int columns = to - from + 1;
    const int out_columns = last - first + 1;

    // Columns first: whole rows combine into one, a loop over contiguous bytes.
    const std::size_t wide_bytes = padded(static_cast<std::size_t>(columns) * 4);
    // Starts at the first needed column. Rounding up to blocks may bring in pixels to the right of
    // the range; they are resampled along with the rest but dropped by the transpose, which takes
    // just `columns` pixels.
    const std::uint8_t* rows_in = source.bits + static_cast<std::size_t>(from) * 4;
    std::size_t rows_stride = source.stride;
    // The padding must not read past the image's last row.
    if (static_cast<std::size_t>(from) * 4 + wide_bytes > rows_stride)
    {
        reserve(padded_, static_cast<std::size_t>(in_height) * wide_bytes);
        for (int r = 0; r < in_height; ++r)
        {
            std::uint8_t* row = padded_.data() + static_cast<std::size_t>(r) * wide_bytes;
            std::memcpy(row,
                        source.bits + static_cast<std::size_t>(r) * source.stride + static_cast<std::size_t>(from) * 4,
                        static_cast<std::size_t>(columns) * 4);
            std::memset(row + static_cast<std::size_t>(columns) * 4, 0,
                        wide_bytes - static_cast<std::size_t>(columns) * 4);
        }
        rows_in = padded_.data();
        rows_stride = wide_bytes;
    }
    resample_rows(rows_in, rows_stride, wide_bytes, kernel(in_height, height), 0, 0, height, tall_, rows_first,
                  rows_last);

    // Then the other direction the same way, on the image turned on its side.
    const std::size_t side_bytes = padded(static_cast<std::size_t>(height) * 4);
    transpose(tall_.data(), height, columns, wide_bytes, side_bytes, turned_);
    // Each row is now a source column, the first being column `from`, so `from` and `first` tell
    // the kernel where this cut-out belongs.
    resample_rows(turned_.data(), side_bytes, side_bytes, kernel(in_width, width), from, first, out_columns, narrow_);
    const std::size_t back_stride = padded(static_cast<std::size_t>(out_columns) * 4);
    transpose(narrow_.data(), out_columns, height, side_bytes, back_stride, back_);

    for (int r = 0; r < height; ++r)
    {
        std::uint32_t* line = target.row(r) + first;
        std::memcpy(line, back_.data() + static_cast<std::size_t>(r) * back_stride,
                    static_cast<std::size_t>(out_columns) * 4);
        // Ringing can push a colour above its alpha, which premultiplied pixels cannot hold.
        int c = 0;
#if defined(__SSE2__)
        // Copies alpha into all four bytes of its pixel and takes the smaller value byte by byte.
        // Alpha 0x80 spreads to 0x80808080, so 0x80FF4010 becomes 0x80804010; alpha, compared with
        // itself, doesn't change.
        for (; c + 4 <= out_columns; c += 4)
        {
            auto* four = reinterpret_cast<__m128i*>(line + c);
            const __m128i pixels = _mm_loadu_si128(four);
            __m128i alpha = _mm_srli_epi32(pixels, 24);
            alpha = _mm_or_si128(alpha, _mm_slli_epi32(alpha, 8));
            alpha = _mm_or_si128(alpha, _mm_slli_epi32(alpha, 16));
            _mm_storeu_si128(four, _mm_min_epu8(pixels, alpha));
        }
#endif
        // The same limit for the last pixels of the row, or for the whole row without SSE2.
        for (; c < out_columns; ++c)
        {
            const std::uint32_t pixel = line[c];
            const std::uint32_t alpha = pixel >> 24;
            const auto part = [&](int shift) { return std::min((pixel >> shift) & 0xffU, alpha) << shift; };
            line[c] = (alpha << 24) | part(16) | part(8) | part(0);
        }
    }
}

} // namespace hopwatch
