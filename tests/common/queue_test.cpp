#include "common/queue.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace hopwatch
{
namespace
{

using namespace std::chrono_literals;

TEST(Queue, KeepsEachProducersOrderAndLosesNothing)
{
    constexpr int PRODUCERS = 4;
    constexpr int ITEMS = 5000;
    Queue<std::pair<int, int>> queue;
    std::vector<std::thread> producers;
    for (int p = 0; p < PRODUCERS; ++p)
        producers.emplace_back([&queue, p] {
            for (int i = 0; i < ITEMS; ++i)
                queue.push({p, i});
        });

    std::vector<int> next(PRODUCERS, 0);
    for (int received = 0; received < PRODUCERS * ITEMS;)
    {
        for (auto [producer, index] : queue.drain(200))
        {
            ASSERT_EQ(index, next[producer]) << "producer " << producer;
            ++next[producer];
            ++received;
        }
    }
    for (auto& producer : producers)
        producer.join();
    EXPECT_TRUE(queue.empty());
}

TEST(Queue, PopForWaitsForAPush)
{
    Queue<int> queue;
    EXPECT_EQ(queue.pop_for(10ms), std::nullopt);
    std::thread producer([&queue] { queue.push(7); });
    EXPECT_EQ(queue.pop_for(30s), 7);
    producer.join();
    EXPECT_EQ(queue.try_pop(), std::nullopt);
}

TEST(Queue, DrainTakesAtMostTheLimit)
{
    Queue<int> queue;
    for (int i = 0; i < 5; ++i)
        queue.push(i);
    EXPECT_EQ(queue.drain(3), (std::vector<int>{0, 1, 2}));
    EXPECT_EQ(queue.drain(3), (std::vector<int>{3, 4}));
}

} // namespace
} // namespace hopwatch
