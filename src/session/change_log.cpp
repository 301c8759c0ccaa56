/*
 * Numbers each pushed change with the next revision and keeps the latest ones in a queue, so the
 * last entry is at `revision_` and the others count down from it. A reader takes what `since`
 * returns, then calls `wait` with the revision it has reached. One mutex guards the queue and both
 * counters, and notifying happens after it is released.
 */
#include "session/change_log.h"

namespace hopwatch
{

std::uint64_t ChangeLog::push(Json change)
{
    std::uint64_t revision = 0;
    {
        const std::scoped_lock guard(lock_);
        changes_.push_back(std::move(change));
        if (changes_.size() > KEPT)
            changes_.pop_front();
        revision = ++revision_;
    }
    changed_.notify_all();
    return revision;
}

bool ChangeLog::mark_sample_in_pane(const std::string& lane, const std::string& text)
{
    const std::scoped_lock guard(lock_);
    if (changes_.empty())
        return false;
    Json& last = changes_.back();
    const auto ping = last.find("ping");
    const auto sample_text = last.find("text");
    if (ping == last.end() || *ping != lane || !last.contains("sample") || sample_text == last.end() ||
        *sample_text != text || last.contains("pane"))
        return false;
    last["pane"] = 1;
    return true;
}

std::uint64_t ChangeLog::revision() const
{
    const std::scoped_lock guard(lock_);
    return revision_;
}

std::optional<std::vector<Json>> ChangeLog::since(std::uint64_t after) const
{
    const std::scoped_lock guard(lock_);
    // At revision 10 with four changes kept, 6 returns changes 7 to 10, while 5 returns nothing
    // because change 6 is gone. A revision from the future is refused first, since the subtraction
    // would wrap around.
    if (after > revision_ || revision_ - after > changes_.size())
        return std::nullopt;
    return std::vector<Json>(changes_.end() - static_cast<std::ptrdiff_t>(revision_ - after), changes_.end());
}

void ChangeLog::wait(std::uint64_t after, std::chrono::steady_clock::time_point until) const
{
    std::unique_lock guard(lock_);
    // The count is remembered under the lock, so a `wake` during the wait is told apart from a
    // spurious wake-up even though the revision stays the same.
    const std::uint64_t wakes = wakes_;
    changed_.wait_until(guard, until, [&] { return revision_ != after || wakes_ != wakes; });
}

void ChangeLog::wake() const
{
    {
        const std::scoped_lock guard(lock_);
        ++wakes_;
    }
    changed_.notify_all();
}

} // namespace hopwatch
