#pragma once

#include "common/json.h"

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace hopwatch
{

// What changed in the panes and the ping part, one JSON object per change, each with the next
// revision: pushed browsers read the changes after the revision they have instead of the whole
// state. Bounded: a reader that fell behind the oldest kept change starts again from a full state.
// Pushed on the panel's thread; read and waited for on any thread.
class ChangeLog
{
public:
    // About half a minute of a 64-host ping: a stream reads at least once a second.
    static constexpr std::size_t KEPT = 2048;

    // The changes, in order:
    //   {"pane": lane, "append": text}        text added at the end of a pane
    //   {"pane": lane, "drop": bytes}         bytes dropped from the front of a pane
    //   {"panes": "clear"}                    every pane emptied (a run starts)
    //   {"ping": "reset"}                     the ping part emptied (a run starts)
    //   {"ping": lane, "clear": true}         the lane's hosts removed
    //   {"ping": lane, "add": host}           a host appended to the lane, as the state has it
    //   {"ping": lane, "host": index, "sample": [sequence, time, ms], "text": text, "at": ms since
    //    1970, and when they changed "summary", "outages"; "drop": bytes of text and one sample
    //    dropped from the front; "pane": 1 when the text was appended to the lane's pane too}
    //   {"hop_paths": [path...]}             the hop part as a run starts (empty without every hop)
    //   {"hop_path": path}                    a round of one path: its figures, and per hop only
    //                                         the round's samples, to append to those held
    std::uint64_t push(Json change);
    // Marks the latest change, a sample, as appended to its lane's pane too; false when the latest
    // change is not that lane's sample with this text.
    bool mark_sample_in_pane(const std::string& lane, const std::string& text);

    std::uint64_t revision() const;
    // The changes after `after`; nothing when some of them are no longer kept.
    std::optional<std::vector<Json>> since(std::uint64_t after) const;
    // Waits until a change after `after` is pushed, `wake` is called, or `until` comes.
    void wait(std::uint64_t after, std::chrono::steady_clock::time_point until) const;
    // Ends the waits now, as a change would (the state's other fields changed).
    void wake() const;

private:
    mutable std::mutex lock_;
    mutable std::condition_variable changed_;
    std::deque<Json> changes_;
    std::uint64_t revision_ = 0;
    mutable std::uint64_t wakes_ = 0;
};

} // namespace hopwatch
