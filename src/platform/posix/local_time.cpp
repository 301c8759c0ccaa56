#include "platform/local_time.h"

#include <stdexcept>

namespace hopwatch::platform
{

LocalTime local_time(std::time_t t)
{
    LocalTime result;
    if (localtime_r(&t, &result.fields) == nullptr)
        throw std::runtime_error("local time is not available");
    result.utc_offset_seconds = result.fields.tm_gmtoff;
    return result;
}

} // namespace hopwatch::platform
