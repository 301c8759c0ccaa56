#include "cloud/remote_state.h"

#include <algorithm>
#include <array>

namespace hopwatch
{

namespace
{

bool continuation(char c)
{
    return (static_cast<unsigned char>(c) & 0xC0) == 0x80;
}

std::string text_member(const Json& map, const char* key)
{
    if (!map.is_object())
        return {};
    const auto item = map.find(key);
    return item != map.end() && item->is_string() ? item->get<std::string>() : std::string();
}

constexpr std::array<const char*, 3> LANES{"info", "left", "right"};

} // namespace

std::string last_characters(std::string_view text, std::size_t count)
{
    std::size_t start = text.size();
    std::size_t seen = 0;
    while (start > 0 && seen < count)
    {
        --start;
        if (!continuation(text[start]))
            ++seen;
    }
    return std::string(text.substr(start));
}

std::string last_bytes(std::string_view text, std::size_t count)
{
    if (text.size() <= count)
        return std::string(text);
    std::size_t start = text.size() - count;
    while (start < text.size() && continuation(text[start]))
        ++start;
    return std::string(text.substr(start));
}

std::string compact_json(const Json& value)
{
    return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

Json remote_state(const Json& state)
{
    const Json& outputs = state.is_object() && state.contains("outputs") ? state.at("outputs") : Json::object();
    Json bounded = Json::object();
    for (const char* lane : LANES)
        bounded[lane] = last_bytes(last_characters(text_member(outputs, lane), LANE_CHARACTERS), LANE_BYTES);

    Json result = Json::object();
    result["outputs"] = bounded;
    const auto lane_status = state.is_object() ? state.find("lane_status") : state.end();
    result["lane_status"] =
        state.is_object() && lane_status != state.end() && !lane_status->is_null() ? *lane_status : Json::object();
    result["status"] = text_member(state, "status");
    if (text_member(state, "operation") != "ping")
        return result;

    result["operation"] = "ping";
    result["outputs"] =
        Json{{"info", last_bytes(bounded["info"].get<std::string>(), PING_INFO_BYTES)}, {"left", ""}, {"right", ""}};
    const Json& ping = state.contains("ping") && state.at("ping").is_object() ? state.at("ping") : Json::object();
    std::size_t rows = 0;
    for (const auto& [lane, hosts] : ping.items())
        if (hosts.is_array())
            rows += hosts.size();
    const std::size_t text_bytes = std::max<std::size_t>(200, LANE_CHARACTERS / std::max<std::size_t>(rows, 1));

    Json lanes = Json::object();
    for (const char* lane : {"left", "right"})
    {
        Json list = Json::array();
        const auto hosts = ping.find(lane);
        if (hosts != ping.end() && hosts->is_array())
            for (const Json& host : *hosts)
            {
                Json samples = Json::array();
                if (host.is_object() && host.contains("samples") && host.at("samples").is_array())
                {
                    const Json& all = host.at("samples");
                    const std::size_t from = all.size() > PING_SAMPLES ? all.size() - PING_SAMPLES : 0;
                    for (std::size_t n = from; n < all.size(); ++n)
                        samples.push_back(all[n]);
                }
                list.push_back(Json{{"host", text_member(host, "host")},
                                    {"color", text_member(host, "color")},
                                    {"samples", std::move(samples)},
                                    {"text", last_bytes(text_member(host, "text"), text_bytes)}});
            }
        lanes[lane] = std::move(list);
    }
    result["ping"] = std::move(lanes);

    // Shrink every series by 15 % a round until the whole state fits.
    while (compact_json(result).size() > PING_STATE_BYTES)
    {
        bool shrunk = false;
        for (const char* lane : {"left", "right"})
            for (Json& row : result["ping"][lane])
            {
                Json& samples = row["samples"];
                const std::size_t count = samples.size();
                if (count <= 1)
                    continue;
                const std::size_t keep = std::max<std::size_t>(1, count * 85 / 100);
                samples.erase(samples.begin(), samples.begin() + static_cast<std::ptrdiff_t>(count - keep));
                shrunk = true;
            }
        if (!shrunk)
            break;
    }
    return result;
}

std::string online_report(std::string_view report)
{
    if (report.size() <= REPORT_BYTES)
        return std::string(report);
    std::size_t end = REPORT_BYTES;
    // A character whose bytes run past the cut is dropped whole.
    while (end > 0 && continuation(report[end]))
        --end;
    return std::string(report.substr(0, end)) + "\n[Online report truncated. Full report is saved on the client PC.]\n";
}

void PollingLevels::connected(const Json& answer)
{
    v2 = answer.is_object() && answer.value("polling_v2", Json()) == true;
    v3 = answer.is_object() && answer.value("polling_v3", Json()) == true;
}

void PollingLevels::answered(const Json& answer)
{
    if (answer.is_object() && answer.value("polling_v2", Json()) == true)
        v2 = true;
    if (answer.is_object() && answer.value("polling_v3", Json()) == true)
        v3 = true;
}

double cycle_wait(double delay, bool level2, double cycle_seconds)
{
    if (level2 && (delay == 4 || delay == 10 || delay == 60))
        return std::max(0.1, delay - cycle_seconds);
    return delay;
}

double idle_delay(bool accounts_linked)
{
    return accounts_linked ? 10 : 60;
}

} // namespace hopwatch
