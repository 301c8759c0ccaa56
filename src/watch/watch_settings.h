#pragma once

#include "common/json.h"

#include <string>
#include <vector>

namespace hopwatch
{

// The most targets one watch pings, as a manual ping.
inline constexpr std::size_t MAX_WATCH_TARGETS = 64;

// One watched destination with its ping options.
struct WatchTarget
{
    std::string host;
    // The per-hop mode, for when the ping has one; kept and passed on as it is until then.
    bool every_hop = false;
};

// The `watch` object of settings.json.
struct WatchSettings
{
    std::vector<WatchTarget> targets;
    // Set by a start, cleared when the user stops the watch: the watch resumes at start-up only
    // while it is set.
    bool enabled = false;
    // The window watches too (serve always does).
    bool in_window = false;
    bool ping_gateway = false;
    // HTTPS URL that receives a JSON POST when an outage starts and ends; empty: none.
    std::string webhook_url;
    // Entries of the file that were left out, each with why; empty when all were taken.
    std::vector<std::string> problems;
};

// Reads settings["watch"]; a malformed entry is left out with a problem, never thrown.
WatchSettings watch_settings_from(const Json& settings);
// The object stored under "watch".
Json watch_settings_json(const WatchSettings& watch);

// A checked watch request from a browser: {"targets": ["host", {"host": ..., "every_hop": ...}],
// "enabled": bool}. Throws UserError with the message for the user.
WatchSettings watch_request(const Json& data, const WatchSettings& current);

// Empty when `url` can take the webhook POST (https with a host), else why not.
std::string webhook_url_problem(const std::string& url);

} // namespace hopwatch
