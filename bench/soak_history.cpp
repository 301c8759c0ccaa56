// The soak's history check: stores every sample of a `hopwatch ping --json` document in the chart
// history, as the window does while it pings, then reads each host's window at the start, middle and
// end of the run and checks that it answers with that host's samples. Prints the slowest read.
//
//   soak_history PING_JSON
#include "ping/ping_history.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>

int main(int argc, char** argv)
{
    using hopwatch::Json;
    if (argc != 2)
    {
        std::fputs("usage: soak_history PING_JSON\n", stderr);
        return 2;
    }
    std::ifstream in(argv[1]);
    const Json document = Json::parse(in, nullptr, false);
    if (!document.is_object() || !document.contains("targets"))
    {
        std::fprintf(stderr, "%s is not a ping document\n", argv[1]);
        return 1;
    }
    hopwatch::PingHistory history;
    for (const Json& target : document["targets"])
        for (const Json& sample : target["samples"])
        {
            hopwatch::PingSample stored;
            stored.sequence = sample.value("sequence", 0LL);
            if (const Json& rtt = sample["rtt_ms"]; rtt.is_number())
                stored.ms = rtt.get<double>();
            stored.status = sample.value("status", std::string());
            stored.time = sample.value("time", std::string());
            history.append(target["host"].get<std::string>(), stored);
        }

    int faults = 0;
    double slowest_us = 0;
    for (const Json& target : document["targets"])
    {
        const std::string host = target["host"];
        const Json& samples = target["samples"];
        const auto count = static_cast<std::int64_t>(samples.size());
        for (const std::int64_t end : {std::min<std::int64_t>(count, hopwatch::WINDOW), count / 2, count})
        {
            const auto start = std::chrono::steady_clock::now();
            const std::vector<hopwatch::HistoryPoint> points = history.window(host, end);
            slowest_us =
                std::max(slowest_us,
                         std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
            // Positions count from 1: the window ending at `end` holds samples end - WINDOW + 1 to end.
            const std::int64_t first = std::max<std::int64_t>(0, end - hopwatch::WINDOW);
            bool same = static_cast<std::int64_t>(points.size()) == end - first;
            for (std::size_t i = 0; same && i < points.size(); ++i)
            {
                const Json& rtt = samples[static_cast<std::size_t>(first) + i]["rtt_ms"];
                same = points[i].position == first + static_cast<std::int64_t>(i) + 1 &&
                       points[i].ms.has_value() == !rtt.is_null() &&
                       (rtt.is_null() || std::abs(*points[i].ms - rtt.get<double>()) < 1e-9);
            }
            if (!same)
            {
                ++faults;
                std::printf("%s: the window ending at %lld does not hold its samples\n", host.c_str(),
                            static_cast<long long>(end));
            }
        }
    }
    std::printf("history: %zu hosts, windows at start, middle and end; %d wrong, slowest read %.0f us\n",
                document["targets"].size(), faults, slowest_us);
    return faults == 0 ? 0 : 1;
}
