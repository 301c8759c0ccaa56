#include "platform/exit_signal.h"

#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <stdexcept>

namespace hopwatch::platform
{
namespace
{

using namespace std::chrono_literals;

TEST(ExitSignal, EachSignalSetsTheEventInsteadOfEndingTheProcess)
{
    for (const int number : {SIGINT, SIGTERM, SIGHUP})
    {
        SCOPED_TRACE(number);
        auto event = std::make_shared<Event>();
        const ExitSignal signal(event);
        EXPECT_FALSE(signal.requested());
        ASSERT_EQ(raise(number), 0);
        EXPECT_TRUE(event->wait_for(10s));
        EXPECT_TRUE(signal.requested());
    }
}

TEST(ExitSignal, RestoresThePreviousHandlingAndAllowsOneAtATime)
{
    struct sigaction ignore{};
    ignore.sa_handler = SIG_IGN;
    struct sigaction before{};
    ASSERT_EQ(sigaction(SIGHUP, &ignore, &before), 0);
    {
        auto event = std::make_shared<Event>();
        const ExitSignal signal(event);
        EXPECT_THROW(ExitSignal{std::make_shared<Event>()}, std::logic_error);
        struct sigaction during{};
        ASSERT_EQ(sigaction(SIGHUP, nullptr, &during), 0);
        EXPECT_NE(during.sa_handler, SIG_IGN);
    }
    struct sigaction after{};
    ASSERT_EQ(sigaction(SIGHUP, &before, &after), 0);
    EXPECT_EQ(after.sa_handler, SIG_IGN);

    // A new one may be made once the old one is gone.
    const ExitSignal again(std::make_shared<Event>());
    EXPECT_FALSE(again.requested());
}

} // namespace
} // namespace hopwatch::platform
