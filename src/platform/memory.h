#pragma once

#include <cstddef>
#include <utility>

namespace hopwatch::platform
{

// Asks for large pages under the whole 2 MiB blocks of a buffer that is about to be filled: a
// buffer of many megabytes then costs a few page faults instead of thousands. A hint only.
void advise_large_pages(void* data, std::size_t size);

// Widens the heap by `size` bytes and faults its pages in with one call, so that the allocations of a
// start-up touch no fresh page one at a time: on a virtual machine each such first touch is a trap.
// The heap keeps that margin until end_heap_margin(). Returns whether the pages were faulted in.
bool prefault_heap(std::size_t size);

// Back to the usual small margin once the start is over, so freed memory goes back to the system again.
void end_heap_margin();

// Zero-filled memory straight from the system, on large pages where it allows, and handed back to
// it whole when freed: a big table that lives for one task neither pays for zeroing twice nor
// stays resident in the heap after its end. Throws std::bad_alloc.
class ZeroedPages
{
public:
    ZeroedPages() = default;
    explicit ZeroedPages(std::size_t size);
    ~ZeroedPages();
    ZeroedPages(ZeroedPages&& other) noexcept
        : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0))
    {}
    ZeroedPages& operator=(ZeroedPages&& other) noexcept
    {
        std::swap(data_, other.data_);
        std::swap(size_, other.size_);
        return *this;
    }

    void* data() const { return data_; }
    std::size_t size() const { return size_; }

private:
    void* data_ = nullptr;
    std::size_t size_ = 0;
};

} // namespace hopwatch::platform
