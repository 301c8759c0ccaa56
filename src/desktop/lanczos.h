#pragma once

#include <QImage>
#include <QSize>

#include <cstdint>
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
    QImage scale(const QImage& source, QSize size);

private:
    struct Kernel
    {
        std::vector<int> first;
        std::vector<int> count;
        std::vector<int> weights; // `stride` per output index
        int stride = 0;
    };

    const Kernel& kernel(int in, int out);
    void resample_rows(const std::uint8_t* source, int rows, std::size_t stride, std::size_t bytes, int out_rows,
                       std::vector<std::uint8_t>& result);

    std::map<std::pair<int, int>, Kernel> kernels_;
    std::vector<std::int32_t> sums_;
    std::vector<std::uint8_t> padded_;
    std::vector<std::uint8_t> tall_;
    std::vector<std::uint8_t> turned_;
    std::vector<std::uint8_t> narrow_;
    std::vector<std::uint8_t> back_;
};

// One-off resize with a fresh scaler.
QImage lanczos_scaled(const QImage& source, QSize size);

} // namespace hopwatch
