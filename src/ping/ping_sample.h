#pragma once

#include "trace/runner.h"

#include <optional>
#include <string>

namespace hopwatch
{

// One recorded probe of one target, as the runner hands it to the views, the panel and the
// history store. Plain values: JSON is made of it only where it leaves the program.
struct PingSample
{
    Lane lane = Lane::left;             // left: a destination, right: the gateway
    std::string key;                    // the target's report key (GATEWAY for the gateway)
    std::string host;                   // as the user typed it
    std::optional<std::string> address; // what the host resolved to; none before a lookup worked
    long long sequence = 0;
    std::optional<double> ms; // the round trip on the microsecond grid; none: no reply
    std::string status;       // "Reply", or why there was none
    std::string text;         // the pane's line: "[12:00:00] Reply from …\n"
    std::string report_text;  // the report's line, with the date
    std::string time;         // ISO local time to the second
    std::string short_time;   // "12:00:00"
    std::optional<long long> bytes;
    std::optional<long long> ttl;
    std::optional<std::string> reply_address; // the host that answered, when the probe said
};

} // namespace hopwatch
