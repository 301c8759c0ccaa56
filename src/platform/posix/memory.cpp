#include "platform/memory.h"

#include <cstdint>
#include <new>
#include <sys/mman.h>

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
