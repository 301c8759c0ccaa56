#pragma once

#include "operations/operation_controller.h"

#include <chrono>
#include <functional>
#include <iosfwd>
#include <optional>

namespace hopwatch
{

// Exit statuses of the run modes.
inline constexpr int EXIT_DONE = 0;    // finished, or stopped by the user
inline constexpr int EXIT_FAILED = 1;  // the run failed or its report could not be saved; a ping: a
                                       // destination never answered
inline constexpr int EXIT_INVALID = 2; // bad input, or a run that cannot start here

// Hands the started run's events to `on_event` until it ends and returns its end. Ctrl-C, SIGTERM,
// `stop_when` (checked after events) and `deadline` stop the run as the window's Stop does. Sleeps
// until one of them or an event comes, never on a timer of its own. `on_producer_threads`: the
// events are handled on the run's threads as they come, one at a time, and this thread sleeps until
// the end, a stop or the deadline.
RunEnded run_to_end(OperationController& controller, const std::function<void(const OperationEvent&)>& on_event,
                    const std::function<bool()>& stop_when = {},
                    std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt,
                    bool on_producer_threads = false);

// Prints "{state} ({n} command errors/skips)." and the saved path, the save failure or that the
// report was not to be saved; returns the exit status.
int report_end(std::ostream& err, const RunEnded& ended);

} // namespace hopwatch
