#pragma once

#include <chrono>
#include <ctime>
#include <string>

namespace hopwatch::platform
{

struct LocalTime
{
    std::tm fields{};
    long utc_offset_seconds = 0;
};

// The local calendar time of `t` and the offset from UTC in force then.
// Throws std::runtime_error when the C library cannot convert it.
LocalTime local_time(std::time_t t);

using SystemTime = std::chrono::system_clock::time_point;

// Local time with its UTC offset, to the second: 2024-05-01T09:15:03+02:00
std::string iso_local_seconds(SystemTime when);

// Local time with its UTC offset; the six-digit fraction appears only when it is not
// zero: 2024-05-01T09:15:02.125000+02:00
std::string iso_local_micro(SystemTime when);

// Local time of day: 09:15:03
std::string local_time_of_day(SystemTime when);

} // namespace hopwatch::platform
