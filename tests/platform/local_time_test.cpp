/*
 * Formats one fixed instant under different zones and compares the exact texts. A test builds a
 * ScopedTimeZone before calling a formatter, because the zone is process-wide state read through
 * TZ, and its destructor restores the old setting before the next case.
 */
#include "platform/local_time.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

namespace hopwatch::platform
{
namespace
{

using namespace std::chrono;

// Sets TZ for one test and puts the old value back.
class ScopedTimeZone
{
public:
    explicit ScopedTimeZone(const char* zone)
    {
        // Copied into a string because the storage getenv points to may change once setenv runs.
        if (const char* old = std::getenv("TZ"))
            old_ = old;
        setenv("TZ", zone, 1);
        tzset();
    }
    ~ScopedTimeZone()
    {
        // A variable that was absent is removed again, which is not the same as setting it to an
        // empty text.
        if (old_)
            setenv("TZ", old_->c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
    }

private:
    std::optional<std::string> old_;
};

// 2024-05-01T07:15:03Z
const SystemTime INSTANT = sys_days(year(2024) / May / 1) + hours(7) + minutes(15) + seconds(3);

TEST(TimeFormat, WritesLocalTimeWithItsOffset)
{
    struct Case
    {
        const char* zone; // POSIX TZ: the sign is west of UTC
        const char* seconds;
        const char* micro;
    };
    // XYZ11 covers the change of date: 07:15:03 minus 11 hours is 20:15:03 on 30 April.
    const Case cases[] = {
        {"UTC0", "2024-05-01T07:15:03+00:00", "2024-05-01T07:15:03.125000+00:00"},
        {"IST-5:30", "2024-05-01T12:45:03+05:30", "2024-05-01T12:45:03.125000+05:30"},
        {"EST5", "2024-05-01T02:15:03-05:00", "2024-05-01T02:15:03.125000-05:00"},
        {"XYZ11", "2024-04-30T20:15:03-11:00", "2024-04-30T20:15:03.125000-11:00"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.zone);
        ScopedTimeZone zone(c.zone);
        EXPECT_EQ(iso_local_seconds(INSTANT + milliseconds(125)), c.seconds);
        EXPECT_EQ(iso_local_micro(INSTANT + milliseconds(125)), c.micro);
    }
}

TEST(TimeFormat, LeavesOutAZeroFraction)
{
    ScopedTimeZone zone("CET-1");
    EXPECT_EQ(iso_local_micro(INSTANT), "2024-05-01T08:15:03+01:00");
    // Seven microseconds keep their leading zeros.
    EXPECT_EQ(iso_local_micro(INSTANT + microseconds(7)), "2024-05-01T08:15:03.000007+01:00");
}

TEST(TimeFormat, TimeOfDay)
{
    ScopedTimeZone zone("IST-5:30");
    EXPECT_EQ(local_time_of_day(INSTANT), "12:45:03");
}

} // namespace
} // namespace hopwatch::platform
