// The chart's pixel work on its own: drawing a 64-host minute on the threefold supersampled layer of an
// 1100 x 400 plot, and reducing that layer with the Lanczos filter, whole and as the narrow strip of
// one new sample. The plain painter is the anchor for the vector one.
#include "chart/lanczos.h"
#include "chart/layer_painter.h"

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

namespace
{

using hopwatch::LanczosScaler;
using hopwatch::LayerPainter;
using hopwatch::PixelPoint;
using hopwatch::Pixels;

constexpr int WIDTH = 1100;
constexpr int HEIGHT = 400;
constexpr int SUPERSAMPLE = 3;
constexpr int HOSTS = 64;
constexpr int SAMPLES = 60;

struct Layer
{
    Layer(int width_, int height_)
        : width(width_), height(height_), stride(LanczosScaler::source_stride(width_)),
          bytes(stride * static_cast<std::size_t>(height_))
    {}
    Pixels pixels() { return {bytes.data(), width, height, stride}; }

    int width;
    int height;
    std::size_t stride;
    std::vector<std::uint8_t> bytes;
};

// Lines and dots as the view draws them, one series per host.
void draw_minute(Layer& layer, LayerPainter::Vectors vectors)
{
    std::mt19937 random(5);
    std::normal_distribution<double> jitter(0, 4);
    const double k = SUPERSAMPLE;
    LayerPainter painter(layer.pixels(), 0, layer.width - 1, vectors);
    for (int host = 0; host < HOSTS; ++host)
    {
        painter.set_color(0xff000000U | static_cast<std::uint32_t>(host * 0x030507));
        PixelPoint previous;
        for (int i = 0; i < SAMPLES; ++i)
        {
            const PixelPoint point{(44 + i * 17.5) * k, (200 + host + jitter(random)) * k};
            if (i > 0)
                painter.line(previous, point, 2 * k, false);
            painter.fill_disc(point, 1.5 * k);
            previous = point;
        }
    }
    benchmark::DoNotOptimize(layer.bytes.data());
}

void chart_draw(benchmark::State& state)
{
    const auto vectors = state.range(0) == 0 ? LayerPainter::Vectors::plain : LayerPainter::Vectors::best;
    Layer layer(WIDTH * SUPERSAMPLE, HEIGHT * SUPERSAMPLE);
    for (auto _ : state)
        draw_minute(layer, vectors);
    state.SetLabel(state.range(0) == 0 ? "plain (anchor)" : "best (AVX2 where present)");
}
BENCHMARK(chart_draw)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

void chart_reduce(benchmark::State& state)
{
    Layer layer(WIDTH * SUPERSAMPLE, HEIGHT * SUPERSAMPLE);
    draw_minute(layer, LayerPainter::Vectors::best);
    Layer plot(WIDTH, HEIGHT);
    LanczosScaler scaler;
    const bool strip = state.range(0) == 1;
    const auto [first, last] = strip ? scaler.columns_reached(layer.width, WIDTH, 2000, 2030)
                                     : std::pair<int, int>{0, WIDTH - 1};
    for (auto _ : state)
    {
        scaler.scale_columns(layer.pixels(), plot.pixels(), first, last);
        benchmark::DoNotOptimize(plot.bytes.data());
    }
    state.SetLabel(strip ? "strip of one new sample" : "whole plot");
}
BENCHMARK(chart_reduce)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

} // namespace
