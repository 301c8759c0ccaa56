#include "platform/memory.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <sys/resource.h>

namespace hopwatch::platform
{
namespace
{

long minor_faults()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_minflt;
}

// A block taken from the widened heap is written without a fault per page; without the margin a block
// this large comes fresh from the system and faults all of its 512 pages.
TEST(PrefaultHeap, BlocksFromTheMarginNeedNoPageFaults)
{
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the sanitizer's allocator keeps its own heap";
#endif
    constexpr std::size_t block = std::size_t{2} << 20;
    if (!prefault_heap(std::size_t{8} << 20))
        GTEST_SKIP() << "this system cannot fault heap pages in ahead";
    const long before = minor_faults();
    auto* data = static_cast<unsigned char*>(std::malloc(block));
    ASSERT_NE(data, nullptr);
    // Through a volatile pointer, so that the compiler keeps the writes.
    volatile unsigned char* const pages = data;
    for (std::size_t at = 0; at < block; at += 4096)
        pages[at] = 1;
    const long faults = minor_faults() - before;
    std::free(data);
    end_heap_margin();
    EXPECT_LT(faults, 32);
}

} // namespace
} // namespace hopwatch::platform
