#pragma once

#include "common/json.h"

#include <cstddef>
#include <string>
#include <string_view>

namespace hopwatch
{

// What a progress post may carry, and what the final post may carry.
inline constexpr std::size_t LANE_CHARACTERS = 16000;
inline constexpr std::size_t LANE_BYTES = 24000;
inline constexpr std::size_t PING_INFO_BYTES = 8000;
inline constexpr std::size_t PING_SAMPLES = 100;
inline constexpr std::size_t PING_STATE_BYTES = 95000;
inline constexpr std::size_t REPORT_BYTES = 1000000;

// The last `count` code points of UTF-8 text.
std::string last_characters(std::string_view text, std::size_t count);
// The last `count` bytes of UTF-8 text; a character cut in two at the front is dropped.
std::string last_bytes(std::string_view text, std::size_t count);
// Compact JSON as the service receives it: no spaces, non-ASCII characters as UTF-8.
std::string compact_json(const Json& value);

// The bounded live state of a progress post, from a snapshot or final state (members `outputs`,
// `lane_status`, `status`, `operation`, `ping`).
Json remote_state(const Json& state);

// The report text of the final post: at most REPORT_BYTES of it, then the truncation note.
std::string online_report(std::string_view report);

// The polling level the service has asked for: a connect answer sets both flags afresh, every other
// answer can only switch them on.
struct PollingLevels
{
    bool v2 = false;
    bool v3 = false;

    void connected(const Json& answer);
    void answered(const Json& answer);
};

// Seconds to wait before the next cycle: at level 2 the idle delays count from the cycle start,
// but never less than 0.1 s.
double cycle_wait(double delay, bool level2, double cycle_seconds);

// The idle delay at level 3: often while someone can send jobs, once a minute otherwise.
double idle_delay(bool accounts_linked);

} // namespace hopwatch
