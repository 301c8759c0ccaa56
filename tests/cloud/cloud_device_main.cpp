// A device of the cloud service with the build's own origin and the system's trust store, for tests that
// run it inside a network namespace: links with a new key, then hands every job it is given to a bridge that
// writes it out. Standard output: "LINKED <info>" once connected, "JOB <job>" for each start. Each line read
// from standard input, a job id, finishes that job with a short report; end of input shuts down.
#include "cloud/cloud_connection.h"

#include <condition_variable>
#include <cstdio>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>

int main(int argc, char** argv)
{
    using namespace hopwatch;
    if (argc != 2)
    {
        std::cerr << "usage: hopwatch_cloud_device DATA_FOLDER\n";
        return 2;
    }
    std::mutex output;
    const auto say = [&output](const std::string& line) {
        const std::scoped_lock guard(output);
        std::cout << line << std::endl;
    };
    CloudOptions options;
    options.folder = argv[1];
    options.host_name = [] { return std::string("netlab-client"); };
    options.bridge = [&say](const std::string& action, const Json& data) {
        if (action == "cloud_start")
            say("JOB " + data.dump());
        return action == "state" ? Json{{"running", false}, {"status", "Ready"}} : Json::object();
    };
    CloudConnection connection(std::move(options));
    connection.generate_key("");
    std::thread([&] {
        const std::string connected = "Connected to " + origin_host(CLOUD_ORIGIN);
        for (;;)
        {
            const Json info = connection.info();
            if (info.at("status") == connected && !info.at("share_key").get<std::string>().empty())
            {
                say("LINKED " + info.dump());
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }).detach();
    for (std::string id; std::getline(std::cin, id);)
        connection.capture(id, "Report of " + id + " from the netlab client\n",
                           Json{{"filename", "netlab.txt"}, {"stopped", false}});
    connection.shutdown();
    return 0;
}
