#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <vector>

namespace hopwatch
{

// Unbounded multi-producer FIFO queue.
template <class T> class Queue
{
public:
    void push(T value)
    {
        {
            std::lock_guard lock(mutex_);
            items_.push_back(std::move(value));
        }
        available_.notify_one();
    }

    std::optional<T> try_pop()
    {
        std::lock_guard lock(mutex_);
        return take_front();
    }

    // Waits at most `timeout` for an item.
    template <class Rep, class Period> std::optional<T> pop_for(std::chrono::duration<Rep, Period> timeout)
    {
        std::unique_lock lock(mutex_);
        available_.wait_for(lock, timeout, [this] { return !items_.empty(); });
        return take_front();
    }

    // Takes up to `limit` items in FIFO order without waiting.
    std::vector<T> drain(std::size_t limit)
    {
        std::vector<T> out;
        std::lock_guard lock(mutex_);
        while (out.size() < limit && !items_.empty())
        {
            out.push_back(std::move(items_.front()));
            items_.pop_front();
        }
        return out;
    }

    std::size_t size() const
    {
        std::lock_guard lock(mutex_);
        return items_.size();
    }

    bool empty() const { return size() == 0; }

private:
    std::optional<T> take_front()
    {
        if (items_.empty())
            return std::nullopt;
        std::optional<T> value(std::move(items_.front()));
        items_.pop_front();
        return value;
    }

    mutable std::mutex mutex_;
    std::condition_variable available_;
    std::deque<T> items_;
};

} // namespace hopwatch
