#include "platform/local_time.h"

#include <stdexcept>

namespace hopwatch::platform
{

LocalTime local_time(std::time_t t)
{
    LocalTime result;
    if (localtime_s(&result.fields, &t) != 0)
        throw std::runtime_error("local time is not available");
    // mktime reads the broken-down UTC value as local time; the difference is the offset.
    std::tm utc{};
    if (gmtime_s(&utc, &t) != 0)
        throw std::runtime_error("local time is not available");
    utc.tm_isdst = result.fields.tm_isdst;
    result.utc_offset_seconds = static_cast<long>(std::difftime(t, std::mktime(&utc)));
    return result;
}

} // namespace hopwatch::platform
