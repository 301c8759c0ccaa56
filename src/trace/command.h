#pragma once

#include "common/event.h"

#include <atomic>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace hopwatch
{

using TextSink = std::function<void(const std::string&)>;

// Runs one outside command to its end: output decoded piece by piece (and handed to
// `emit` as it arrives when `stream` is set), killed when `stop` is set or after
// `timeout_seconds`. Every failure (could not start, stopped, timed out, non-zero exit)
// becomes a bracketed note at the end of the result and one count in `failures`.
// Returns empty text, starting nothing, when `stop` is already set.
std::string run_command(const std::vector<std::string>& args, int timeout_seconds, bool stream, const TextSink& emit,
                        const Event& stop, std::atomic<int>& failures);

// What the failure note that run_command put at the end of `output` says ("Command exited with
// code 2"); nothing when the command did not fail.
std::optional<std::string> command_failure(std::string_view output);

} // namespace hopwatch
