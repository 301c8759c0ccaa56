#include "platform/memory.h"

#include <array>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <sys/mman.h>
#include <unistd.h>

#ifdef __GLIBC__
#include <malloc.h>
#endif

namespace hopwatch::platform
{

void advise_large_pages(void* data, std::size_t size)
{
#ifdef MADV_HUGEPAGE
    constexpr std::uintptr_t block = std::uintptr_t{2} << 20;
    const auto start = reinterpret_cast<std::uintptr_t>(data);
    const std::uintptr_t first = (start + block - 1) & ~(block - 1);
    const std::uintptr_t end = (start + size) & ~(block - 1);
    if (end > first)
        madvise(reinterpret_cast<void*>(first), end - first, MADV_HUGEPAGE);
#else
    (void)data;
    (void)size;
#endif
}

bool prefault_heap(std::size_t size)
{
#if defined(__GLIBC__) && defined(MADV_POPULATE_WRITE)
    if (size > INT_MAX || mallopt(M_TOP_PAD, static_cast<int>(size)) == 0)
        return false;
    // The margin applies the next time the heap grows: take blocks from it until it does.
    char* const start = static_cast<char*>(sbrk(0));
    std::array<void*, 128> blocks{};
    std::size_t taken = 0;
    while (taken < blocks.size() && sbrk(0) == start)
        blocks[taken++] = std::malloc(64 * 1024);
    for (std::size_t i = 0; i < taken; ++i)
        std::free(blocks[i]);
    const auto page = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
    const std::uintptr_t first = (reinterpret_cast<std::uintptr_t>(start) + page - 1) & ~(page - 1);
    const std::uintptr_t end = reinterpret_cast<std::uintptr_t>(sbrk(0)) & ~(page - 1);
    return end > first && madvise(reinterpret_cast<void*>(first), end - first, MADV_POPULATE_WRITE) == 0;
#else
    (void)size;
    return false;
#endif
}

void end_heap_margin()
{
#ifdef __GLIBC__
    constexpr int USUAL_TOP_PAD = 128 * 1024;
    mallopt(M_TOP_PAD, USUAL_TOP_PAD);
#endif
}

ZeroedPages::ZeroedPages(std::size_t size)
{
    if (size == 0)
        return;
    void* data = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (data == MAP_FAILED)
        throw std::bad_alloc();
    advise_large_pages(data, size);
    data_ = data;
    size_ = size;
}

ZeroedPages::~ZeroedPages()
{
    if (data_ != nullptr)
        munmap(data_, size_);
}

} // namespace hopwatch::platform
