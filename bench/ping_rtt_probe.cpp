// Prints the round-trip time of COUNT echo requests to ADDRESS, one per line in milliseconds,
// so that bench/rtt_vs_ping.sh can set them beside iputils ping.
#include "ping/native_ping.h"
#include "platform/icmp.h"

#include <chrono>
#include <cstdio>
#include <exception>
#include <string>
#include <thread>

int main(int argc, char** argv)
{
    if (argc != 4)
    {
        std::fprintf(stderr, "usage: ping_rtt_probe ADDRESS COUNT INTERVAL_MS\n");
        return 2;
    }
    try
    {
        const std::string address = argv[1];
        const int count = std::stoi(argv[2]);
        const std::chrono::milliseconds interval(std::stoi(argv[3]));
        hopwatch::NativePing ping(address);
        std::fprintf(stderr, "socket: %s\n",
                     hopwatch::platform::IcmpEcho(address).uses_raw_socket() ? "raw" : "datagram");
        for (int i = 0; i < count; ++i)
        {
            const auto started = std::chrono::steady_clock::now();
            const auto [ms, status] = ping.probe();
            if (ms)
                std::printf("%.3f\n", *ms);
            else
                std::printf("lost %s\n", status.c_str());
            std::fflush(stdout);
            std::this_thread::sleep_until(started + interval);
        }
        ping.close();
    }
    catch (const std::exception& error)
    {
        std::fprintf(stderr, "%s\n", error.what());
        return 1;
    }
    return 0;
}
