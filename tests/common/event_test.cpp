#include "common/event.h"

#include <gtest/gtest.h>

#include <thread>

namespace hopwatch
{
namespace
{

using namespace std::chrono_literals;

TEST(Event, WaitTimesOutWhileUnset)
{
    Event event;
    EXPECT_FALSE(event.is_set());
    EXPECT_FALSE(event.wait_for(20ms));
}

TEST(Event, SetReleasesEveryWaiterAndStaysSet)
{
    Event event;
    bool results[3] = {};
    std::thread waiters[3];
    for (int i = 0; i < 3; ++i)
        waiters[i] = std::thread([&, i] { results[i] = event.wait_for(30s); });
    event.set();
    for (auto& waiter : waiters)
        waiter.join();
    for (bool result : results)
        EXPECT_TRUE(result);
    EXPECT_TRUE(event.wait_for(0ms));
    event.wait();
    event.clear();
    EXPECT_FALSE(event.is_set());
    EXPECT_FALSE(event.wait_for(1ms));
}

} // namespace
} // namespace hopwatch
