#pragma once

#include <ctime>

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

} // namespace hopwatch::platform
