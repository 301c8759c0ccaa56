/*
 * Turns the watch's JSON into WatchSettings and back, and checks what comes in. Stored settings
 * and browser requests go through the same target parser but treat trouble differently: reading
 * the stored object notes a problem for a rejected target or URL and keeps the rest, while a
 * request is refused with a UserError on its first problem. A request works on a copy of the
 * current settings, so a refusal leaves those as they were.
 */
#include "watch/watch_settings.h"

#include "common/url.h"
#include "common/user_error.h"
#include "trace/destinations.h"

#include <algorithm>

namespace hopwatch
{

namespace
{

// The host as a destination list would take it, or why it cannot be one.
std::string checked_host(const std::string& text, std::string& problem)
{
    try
    {
        const std::vector<Destination> parsed = parse_targets(text);
        // A watched entry stands for one host, so a text that parses to none or to several is
        // refused instead of being cut to its first.
        if (parsed.size() != 1)
        {
            problem = "\"" + text + "\" is not one destination";
            return {};
        }
        return parsed.front().host;
    }
    catch (const std::exception& error)
    {
        problem = "\"" + text + "\": " + error.what();
        return {};
    }
}

std::optional<WatchTarget> target_from(const Json& entry, std::string& problem)
{
    WatchTarget target;
    std::string host;
    if (entry.is_string())
        host = entry.get<std::string>();
    else if (entry.is_object() && entry.contains("host") && entry.at("host").is_string())
    {
        host = entry.at("host").get<std::string>();
        target.every_hop = entry.value("every_hop", false) == true;
    }
    else
    {
        problem = "a watched target must be a host text or an object with \"host\"";
        return std::nullopt;
    }
    target.host = checked_host(host, problem);
    if (target.host.empty())
        return std::nullopt;
    return target;
}

// Adds the targets of `list`, without repeats and up to the limit; problems for the rest.
void add_targets(const Json& list, WatchSettings& watch)
{
    for (const Json& entry : list)
    {
        std::string problem;
        const std::optional<WatchTarget> target = target_from(entry, problem);
        if (!target)
        {
            watch.problems.push_back(problem);
            continue;
        }
        // Repeats are passed over silently and before the limit is checked: with 64 targets taken,
        // a repeat of one adds no problem, while a new host does and ends the loop. The first
        // entry wins, so a repeat's every_hop is lost.
        if (std::any_of(watch.targets.begin(), watch.targets.end(),
                        [&](const WatchTarget& known) { return known.host == target->host; }))
            continue;
        if (watch.targets.size() == MAX_WATCH_TARGETS)
        {
            watch.problems.push_back("more than " + std::to_string(MAX_WATCH_TARGETS) + " watched targets; " +
                                     target->host + " and later ones are left out");
            break;
        }
        watch.targets.push_back(*target);
    }
}

} // namespace

std::string webhook_url_problem(const std::string& url)
{
    if (url.rfind("https://", 0) != 0)
        return "The webhook URL must start with https://.";
    const std::string rest = url.substr(8);
    // The text after the prefix is cut at the first /, ? or #, so host:8443/hook gives host:8443.
    // An @ further on, in a path or query, is therefore accepted.
    const std::string authority = rest.substr(0, rest.find_first_of("/?#"));
    if (authority.empty() || authority.find('@') != std::string::npos)
        return "The webhook URL needs a host and no user name or password.";
    // Through unsigned char, the bytes of non-ASCII text stay above 0x20; as signed char they
    // would be negative and be refused here.
    if (std::any_of(url.begin(), url.end(), [](char c) { return static_cast<unsigned char>(c) <= 0x20; }))
        return "The webhook URL must not contain blanks or control characters.";
    return {};
}

WatchSettings watch_settings_from(const Json& settings)
{
    WatchSettings watch;
    const auto found = settings.find("watch");
    if (found == settings.end() || !found->is_object())
        return watch;
    const Json& stored = *found;
    watch.enabled = stored.value("enabled", false) == true;
    watch.in_window = stored.value("window", false) == true;
    watch.ping_gateway = stored.value("ping_gateway", false) == true;
    if (const auto targets = stored.find("targets"); targets != stored.end() && targets->is_array())
        add_targets(*targets, watch);
    if (const auto url = stored.find("webhook_url"); url != stored.end() && url->is_string() && !url->get_ref<const std::string&>().empty())
    {
        const std::string text = url->get<std::string>();
        // A bad URL leaves webhook_url empty, so the watch itself still runs, without POSTs.
        if (const std::string problem = webhook_url_problem(text); problem.empty())
            watch.webhook_url = text;
        else
            watch.problems.push_back(problem + " No outage POSTs are sent.");
    }
    return watch;
}

Json watch_settings_json(const WatchSettings& watch)
{
    Json targets = Json::array();
    for (const WatchTarget& target : watch.targets)
        targets.push_back(Json{{"host", target.host}, {"every_hop", target.every_hop}});
    return Json{{"enabled", watch.enabled},
                {"targets", std::move(targets)},
                {"window", watch.in_window},
                {"ping_gateway", watch.ping_gateway},
                {"webhook_url", watch.webhook_url}};
}

WatchSettings watch_request(const Json& data, const WatchSettings& current)
{
    WatchSettings watch = current;
    // Problems left from reading the file would otherwise make the check below refuse a good
    // target list.
    watch.problems.clear();
    if (const auto targets = data.find("targets"); targets != data.end())
    {
        if (!targets->is_array())
            throw UserError("targets must be a list of hosts.");
        watch.targets.clear();
        add_targets(*targets, watch);
        if (!watch.problems.empty())
            throw UserError("Cannot watch " + watch.problems.front() + ".");
    }
    if (const auto enabled = data.find("enabled"); enabled != data.end())
    {
        if (!enabled->is_boolean())
            throw UserError("enabled must be true or false.");
        watch.enabled = enabled->get<bool>();
    }
    // Checked on the merged result: a request with just "enabled" works if the current settings
    // have targets, and emptying the list fails while the watch stays enabled.
    if (watch.enabled && watch.targets.empty())
        throw UserError("Add at least one target to watch.");
    return watch;
}

} // namespace hopwatch
