#include "platform/memory.h"

#include <new>
#include <windows.h>

namespace hopwatch::platform
{

// Large pages need a privilege on Windows that an ordinary user does not hold.
void advise_large_pages(void*, std::size_t)
{}

// The heap there grows by committing pages the system faults in as usual.
bool prefault_heap(std::size_t)
{
    return false;
}

void end_heap_margin()
{}

ZeroedPages::ZeroedPages(std::size_t size)
{
    if (size == 0)
        return;
    void* data = VirtualAlloc(nullptr, size, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE);
    if (data == nullptr)
        throw std::bad_alloc();
    data_ = data;
    size_ = size;
}

ZeroedPages::~ZeroedPages()
{
    if (data_ != nullptr)
        VirtualFree(data_, 0, MEM_RELEASE);
}

} // namespace hopwatch::platform
