// One libFuzzer executable per target; HOPWATCH_FUZZ_ENTRY names its entry.
#include "fuzz_entries.h"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    hopwatch::fuzz::HOPWATCH_FUZZ_ENTRY(std::string_view(reinterpret_cast<const char*>(data), size));
    return 0;
}
