#pragma once

#include <chrono>
#include <string>

namespace hopwatch
{

using SystemTime = std::chrono::system_clock::time_point;

// Local time with its UTC offset, to the second: 2024-05-01T09:15:03+02:00
std::string iso_local_seconds(SystemTime when);

// Local time with its UTC offset; the six-digit fraction appears only when it is not
// zero: 2024-05-01T09:15:02.125000+02:00
std::string iso_local_micro(SystemTime when);

// Local time of day: 09:15:03
std::string local_time_of_day(SystemTime when);

} // namespace hopwatch
