#include "trace/network_facts.h"

#include "common/json_parse.h"
#include "common/utf8.h"
#include "platform/local_network.h"
#include "trace/destinations.h"

#include <exception>

namespace hopwatch
{

namespace
{

constexpr int LOCAL_NETWORK_TIMEOUT = 25;
constexpr int CURL_TIMEOUT = 20;

std::string trim_end(std::string text)
{
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\n' || text.back() == '\r' ||
                             text.back() == '\v' || text.back() == '\f'))
        text.pop_back();
    return text;
}

std::string trim(const std::string& text)
{
    std::string out = trim_end(text);
    const auto start = out.find_first_not_of(" \t\n\r\v\f");
    return start == std::string::npos ? std::string() : out.substr(start);
}

std::string join(const std::vector<std::string>& items, std::string_view separator)
{
    std::string out;
    for (const std::string& item : items)
    {
        if (!out.empty())
            out += separator;
        out += item;
    }
    return out;
}

bool is_ipv4(const std::string& text)
{
    return text.find(':') == std::string::npos && canonical_ip(text).has_value();
}

// The member `key` when it is an array of texts.
std::optional<std::vector<std::string>> text_array(const Json& object, const char* key)
{
    const auto found = object.find(key);
    if (found == object.end() || !found->is_array())
        return std::nullopt;
    std::vector<std::string> out;
    for (const Json& item : *found)
    {
        if (!item.is_string())
            return std::nullopt;
        out.push_back(item.get<std::string>());
    }
    return out;
}

struct LocalFacts
{
    std::vector<std::string> ip;
    std::string gateway;
    std::vector<std::string> dns;
};

// {"ip": [...], "gateway": "...", "dns": [...]} with an IPv4 gateway; nothing for anything else.
std::optional<LocalFacts> parse_local_network(const std::string& output)
{
    const Json facts = parse_json_or_discarded(output);
    if (!facts.is_object())
        return std::nullopt;
    std::optional<std::vector<std::string>> ip = text_array(facts, "ip");
    std::optional<std::vector<std::string>> dns = text_array(facts, "dns");
    const auto gateway = facts.find("gateway");
    if (!ip || !dns || gateway == facts.end() || !gateway->is_string() || !is_ipv4(gateway->get<std::string>()))
        return std::nullopt;
    return LocalFacts{std::move(*ip), gateway->get<std::string>(), std::move(*dns)};
}

// The `ip` member of the detailed service's answer, when it is an address.
std::optional<std::string> detailed_answer_ip(const std::string& output)
{
    const Json answer = parse_json_or_discarded(output);
    if (!answer.is_object())
        return std::nullopt;
    const auto ip = answer.find("ip");
    if (ip == answer.end() || !ip->is_string())
        return std::nullopt;
    return canonical_ip(ip->get<std::string>());
}

} // namespace

NetworkFacts::NetworkFacts(TextSink emit, std::shared_ptr<Event> stop, DiagnosticCommands commands)
    : stop_(stop ? std::move(stop) : std::make_shared<Event>()), commands_(std::move(commands)), emit_(std::move(emit))
{}

TextSink NetworkFacts::set_emit(TextSink emit)
{
    std::lock_guard lock(emit_mutex_);
    std::swap(emit_, emit);
    return emit;
}

void NetworkFacts::emit_text(const std::string& text) const
{
    TextSink sink;
    {
        std::lock_guard lock(emit_mutex_);
        sink = emit_;
    }
    if (sink)
        sink(text);
}

std::string NetworkFacts::command(const std::vector<std::string>& args, int timeout_seconds, bool stream)
{
    return run_command(
        args, timeout_seconds, stream, [this](const std::string& text) { emit_text(text); }, *stop_, failures_);
}

void NetworkFacts::local_network()
{
    std::string output;
    if (!commands_.local_network.empty())
    {
        output = command(commands_.local_network, LOCAL_NETWORK_TIMEOUT, false);
    }
    else if (!stop_->is_set())
    {
        try
        {
            const platform::LocalNetwork facts = platform::read_local_network();
            output = Json{{"ip", facts.ip}, {"gateway", facts.gateway}, {"dns", facts.dns}}.dump() + "\n";
        }
        catch (const std::exception& error)
        {
            // The same count a failed PowerShell run gets.
            ++failures_;
            output = std::string(error.what()) + "\n";
        }
    }

    emit_text("Local Network\n" + std::string(13, '-') + "\n");
    const std::optional<LocalFacts> facts = parse_local_network(output);
    if (!facts)
    {
        emit_text("[Local network details unavailable]\n" + output + "\n");
        return;
    }
    {
        std::lock_guard lock(facts_mutex_);
        gateway_ = canonical_ip(facts->gateway);
        local_facts_ = Json{{"ip", facts->ip}, {"gateway", facts->gateway}, {"dns", facts->dns}};
    }
    std::string block = "Local IP : " + (facts->ip.empty() ? std::string("Unavailable") : join(facts->ip, ", ")) + "\n";
    block += "Gateway IP : " + facts->gateway + "\n";
    for (std::size_t n = 0; n < facts->dns.size(); ++n)
        block += "DNS " + std::to_string(n + 1) + " : " + facts->dns[n] + "\n";
    if (facts->dns.empty())
        block += "DNS : Unavailable\n";
    emit_text(block);
}

std::optional<Json> NetworkFacts::local_facts() const
{
    std::lock_guard lock(facts_mutex_);
    return local_facts_;
}

void NetworkFacts::collect_public_ip(bool public_info)
{
    if (stop_->is_set())
        return;
    if (commands_.ip_info_url.empty() && commands_.ip_plain_url.empty())
    {
        emit_text("\n" + std::string(NO_PUBLIC_IP_SERVICES) + "\nPublic IP : Unavailable\n\n");
        return;
    }
    const std::string info_host = url_host(commands_.ip_info_url);
    const std::string plain_host = url_host(commands_.ip_plain_url);
    if (public_info)
    {
        const std::string title = "curl " + info_host;
        emit_text("\n" + title + "\n" + std::string(utf8_length(title), '-') + "\n");
        const std::string output = command(commands_.curl(commands_.ip_info_url), CURL_TIMEOUT, false);
        if (std::optional<std::string> address = detailed_answer_ip(output))
        {
            {
                std::lock_guard lock(facts_mutex_);
                source_ip_ = std::move(address);
            }
            emit_text(trim_end(output) + "\n\n");
            return;
        }
        emit_text("[" + info_host + " unavailable; trying " + plain_host + ".]\n");
    }
    if (!source_ip() && !stop_->is_set())
    {
        const std::string output = command(commands_.curl(commands_.ip_plain_url), CURL_TIMEOUT, false);
        if (std::optional<std::string> address = canonical_ip(trim(output)))
        {
            std::lock_guard lock(facts_mutex_);
            source_ip_ = std::move(address);
        }
    }
    if (!stop_->is_set())
        emit_text("\nPublic IP : " + source_ip().value_or("Unavailable") + "\n\n");
}

std::optional<std::string> NetworkFacts::source_ip() const
{
    std::lock_guard lock(facts_mutex_);
    return source_ip_;
}

std::optional<std::string> NetworkFacts::gateway() const
{
    std::lock_guard lock(facts_mutex_);
    return gateway_;
}

} // namespace hopwatch
