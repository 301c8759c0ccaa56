#include "common/utf8.h"

#include <benchmark/benchmark.h>

#include <string>

namespace
{

// Command output arrives in pieces of up to 4096 bytes; decoding must keep up easily.
void decode_pieces(benchmark::State& state)
{
    std::string text;
    while (text.size() < 4096)
        text += "  3     2 ms     1 ms     2 ms  192.0.2.1  \xE2\x80\x94 M\xC3\xBCnchen\n";
    text.resize(4096);
    for (auto _ : state)
    {
        hopwatch::Utf8Decoder decoder;
        benchmark::DoNotOptimize(decoder.decode(text));
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
}
BENCHMARK(decode_pieces);

} // namespace
