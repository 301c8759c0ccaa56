// The report texts' local times, the same on every OS over local_time().
#include "platform/local_time.h"

#include <cstdio>

namespace hopwatch::platform
{

namespace
{

struct LocalParts
{
    std::tm tm{};
    long offset_seconds = 0;
    long micros = 0;
};

LocalParts local_parts(SystemTime when)
{
    using namespace std::chrono;
    const auto seconds = floor<std::chrono::seconds>(when);
    const LocalTime local = local_time(system_clock::to_time_t(seconds));
    LocalParts parts;
    parts.tm = local.fields;
    parts.offset_seconds = local.utc_offset_seconds;
    parts.micros = static_cast<long>(duration_cast<microseconds>(when - seconds).count());
    return parts;
}

std::string format(SystemTime when, bool with_fraction)
{
    const LocalParts p = local_parts(when);
    char buffer[64];
    int n = std::snprintf(buffer, sizeof buffer, "%04d-%02d-%02dT%02d:%02d:%02d", p.tm.tm_year + 1900, p.tm.tm_mon + 1,
                          p.tm.tm_mday, p.tm.tm_hour, p.tm.tm_min, p.tm.tm_sec);
    std::string out(buffer, static_cast<std::size_t>(n));
    if (with_fraction && p.micros != 0)
    {
        n = std::snprintf(buffer, sizeof buffer, ".%06ld", p.micros);
        out.append(buffer, static_cast<std::size_t>(n));
    }
    const long offset = p.offset_seconds;
    const long magnitude = offset < 0 ? -offset : offset;
    n = std::snprintf(buffer, sizeof buffer, "%c%02ld:%02ld", offset < 0 ? '-' : '+', magnitude / 3600,
                      (magnitude % 3600) / 60);
    out.append(buffer, static_cast<std::size_t>(n));
    if (magnitude % 60 != 0)
    {
        n = std::snprintf(buffer, sizeof buffer, ":%02ld", magnitude % 60);
        out.append(buffer, static_cast<std::size_t>(n));
    }
    return out;
}

} // namespace

std::string iso_local_seconds(SystemTime when)
{
    return format(when, false);
}

std::string iso_local_micro(SystemTime when)
{
    return format(when, true);
}

std::string local_time_of_day(SystemTime when)
{
    const LocalParts p = local_parts(when);
    char buffer[16];
    const int n = std::snprintf(buffer, sizeof buffer, "%02d:%02d:%02d", p.tm.tm_hour, p.tm.tm_min, p.tm.tm_sec);
    return std::string(buffer, static_cast<std::size_t>(n));
}

} // namespace hopwatch::platform
