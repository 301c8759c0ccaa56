// A stand-in for the desktop: the real web server with a scripted bridge, so that the browser
// front end can be driven end to end without a window. The bridge answers `state` with a
// snapshot that changes over time (a trace filling its panes, or a ping producing samples),
// `report` with text, and every action with its result or its failure message.
//
// Usage: hopwatch_e2e_stand_in --web DIR [--port N] [--password P] [--probe-ms N]
// Prints "READY http://127.0.0.1:PORT/" once listening and runs until stdin closes.

#include "browser/web_server.h"
#include "browser/web_settings.h"
#include "common/json.h"
#include "common/user_error.h"
#include "trace/destinations.h"
#include "trace/report_files.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <iostream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

namespace
{

using namespace hopwatch;
using Clock = std::chrono::steady_clock;

constexpr int PBKDF2_FOR_TESTS = 1000;
constexpr int WINDOW = 100;
constexpr const char* BUSY = "A trace is already running. Stop it before changing destinations or folder.";
const std::vector<std::string> COLORS = {"#75baff", "#f6b76c", "#bba0ff", "#54d2c0",
                                         "#f385a1", "#c8db71", "#ff966c", "#94a9ff"};

std::string trim(const std::string& text)
{
    const auto first = text.find_first_not_of(" \t\r\n");
    if (first == std::string::npos)
        return "";
    return text.substr(first, text.find_last_not_of(" \t\r\n") - first + 1);
}

std::string decode_base64(const std::string& text)
{
    static const std::string ALPHABET = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    if (text.size() % 4 != 0)
        throw UserError("Invalid base64-encoded string: length is not a multiple of 4.");
    std::string out;
    unsigned buffer = 0;
    int bits = 0;
    std::size_t padding = 0;
    for (std::size_t i = 0; i < text.size(); ++i)
    {
        const char c = text[i];
        if (c == '=')
        {
            if (i + 2 < text.size() || (padding == 0 && i + 1 < text.size() && text[i + 1] != '='))
                throw UserError("Incorrect padding.");
            ++padding;
            continue;
        }
        const auto value = ALPHABET.find(c);
        if (value == std::string::npos || padding > 0)
            throw UserError("Only base64 data is allowed.");
        buffer = (buffer << 6) | static_cast<unsigned>(value);
        bits += 6;
        if (bits >= 8)
        {
            bits -= 8;
            out.push_back(static_cast<char>((buffer >> bits) & 0xff));
        }
    }
    return out;
}

std::string clock_text(std::chrono::system_clock::time_point when)
{
    const std::time_t t = std::chrono::system_clock::to_time_t(when);
    std::tm tm{};
    gmtime_r(&t, &tm);
    char text[16];
    std::snprintf(text, sizeof text, "%02d:%02d:%02d", tm.tm_hour, tm.tm_min, tm.tm_sec);
    return text;
}

struct Lane
{
    std::string host;
    std::string color;
};

// Everything a window would hold, advanced lazily from the time elapsed since the run began.
class Desktop
{
public:
    Json bridge(const std::string& action, const Json& data)
    {
        std::lock_guard lock(mutex_);
        advance();
        if (action == "state")
            return snapshot();
        if (action == "report")
            return report();
        if (action == "stop")
        {
            if (running_)
                finish("Stopped");
            return Json::object();
        }
        if (action == "settings")
            return apply_settings(data);
        if (action == "check_updates")
        {
            update_status_ = "Hopwatch is up to date (1.0.0).";
            return Json::object();
        }
        if (action == "update_settings")
        {
            if (!data.contains("enabled") || !data["enabled"].is_boolean())
                throw UserError("Invalid update option.");
            check_updates_ = data["enabled"].get<bool>();
            return Json::object();
        }
        if (action == "remote_key")
            return {{"key", "HW-7Q4K-93ZD-LM2X"}};
        if (action == "open_folder")
            return Json::object();
        if (action == "install_npcap")
        {
            if (running_)
                throw UserError("Stop the current test before installing Npcap.");
            return Json::object();
        }
        if (running_)
            throw UserError(BUSY);
        if (action == "start")
            return start(data);
        if (action == "import")
            return import(data);
        if (action == "folder")
            return folder(data);
        throw UserError("Unknown action.");
    }

    Json config;
    // Probe interval of the simulated ping; shorter than a real one so that tests reach scroll-back quickly.
    int probe_ms = 50;

private:
    Json start(const Json& data)
    {
        if (!data.contains("destinations") || !data["destinations"].is_string())
            throw UserError("Enter destinations.");
        const std::string raw = data["destinations"].get<std::string>();
        if (raw.size() > 100000)
            throw UserError("Destination list is too large.");
        const Json port = data.value("port", Json(443));
        const std::string operation = data.value("operation", Json("trace")).is_string()
                                          ? data.value("operation", std::string("trace"))
                                          : std::string();
        if (operation != "trace" && operation != "ping")
            throw UserError("Invalid operation.");
        std::string destinations = trim(raw);
        if (destinations.empty())
            destinations = "example.com";
        const auto targets = parse_targets(destinations, port);
        for (const char* name : {"public_info", "trace_all_ips", "enable_tracert", "enable_tracetcp"})
            if (!data.contains(name) || !data[name].is_boolean())
                throw UserError(std::string("Invalid ") + name + ".");
        for (const char* name : {"include_local_info", "include_nslookup"})
            if (data.contains(name) && !data[name].is_boolean())
                throw UserError(std::string("Invalid ") + name + ".");
        if (operation == "ping" && targets.size() > 64)
            throw UserError("Ping up to 64 destinations at a time.");

        destinations_ = destinations;
        port_ = port.is_string() ? port.get<std::string>() : port.dump();
        for (const char* name : {"public_info", "trace_all_ips", "enable_tracert", "enable_tracetcp",
                                 "include_local_info", "include_nslookup"})
            if (data.contains(name))
                options_[name] = data[name];
        operation_ = operation;
        hosts_.clear();
        for (const auto& target : targets)
        {
            const std::string host = target.host;
            if (std::find_if(hosts_.begin(), hosts_.end(), [&](const Lane& l) { return l.host == host; }) ==
                hosts_.end())
                hosts_.push_back({host, COLORS[hosts_.size() % COLORS.size()]});
        }
        running_ = true;
        ++runs_;
        run_id_ = "run-" + std::to_string(runs_);
        began_ = Clock::now();
        wall_began_ = std::chrono::system_clock::now();
        shown_ = 0;
        filename_ = "203.0.113.7 " + hosts_.front().host + ".txt";
        status_ = operation == "ping" ? "Pinging " + std::to_string(hosts_.size()) + " destination(s)…"
                                      : "Tracing " + std::to_string(hosts_.size()) + " destination(s)…";
        return Json::object();
    }

    Json import(const Json& data)
    {
        std::string content;
        if (data.contains("content"))
        {
            if (!data["content"].is_string())
                throw UserError("Only base64 data is allowed.");
            content = decode_base64(data["content"].get<std::string>());
        }
        Json settings = decode_report_settings(content);
        destinations_ = settings.value("destinations", destinations_);
        port_ = settings.value("ports", port_);
        for (const char* name : {"enable_tracert", "enable_tracetcp", "trace_all_ips", "include_nslookup"})
            if (settings.contains(name))
                options_[name] = settings[name];
        status_ = "Imported settings from browser upload.";
        return settings;
    }

    Json folder(const Json& data)
    {
        const std::string path = data.value("path", Json()).is_string() ? data["path"].get<std::string>() : "";
        const bool drive = path.size() >= 3 && std::isalpha(static_cast<unsigned char>(path[0])) && path[1] == ':' &&
                           (path[2] == '\\' || path[2] == '/');
        const bool unc = path.rfind("\\\\", 0) == 0 && path.size() > 2;
        if (!drive && !unc)
            throw UserError("Enter an absolute folder path on the Hopwatch computer.");
        output_folder_ = path;
        status_ = "Output Folder: " + path;
        return Json::object();
    }

    Json apply_settings(const Json& data)
    {
        if (!data.contains("webserver") || !data["webserver"].is_object() || !data.contains("startup") ||
            !data["startup"].is_object())
            throw UserError("Invalid settings request.");
        Json web = validate_settings(data["webserver"], config);
        Json startup = Json::object();
        for (const char* name : {"windows_startup", "tray", "start_hidden"})
        {
            if (!data["startup"].contains(name) || !data["startup"][name].is_boolean())
                throw UserError("Invalid startup options.");
            startup[name] = data["startup"][name];
        }
        if (startup["start_hidden"].get<bool>() && !startup["tray"].get<bool>())
            throw UserError("Enable the system tray before starting hidden.");
        config = web;
        startup_ = startup;
        return {{"message", "Settings saved. Reconnect using the selected address/port if changed."}};
    }

    void finish(const std::string& state)
    {
        running_ = false;
        stopped_at_ = Clock::now();
        const std::string path = output_folder_ + "\\" + filename_;
        status_ = state + " (0 command errors/skips). Saved: " + path;
        for (auto& [lane, text] : lane_status_.items())
            text = operation_ == "ping" ? "Stopped · " + ping_summary(lane) : state;
    }

    std::string ping_summary(const std::string& lane) const
    {
        const int probes = probes_done();
        const int lost = probes / 7;
        const int hosts = lane == "right" ? 1 : static_cast<int>(hosts_.size());
        if (lane == "info")
            return "Information collected";
        return std::to_string(hosts * (probes - lost)) + "/" + std::to_string(hosts * probes) + " replies · " +
               std::to_string(probes == 0 ? 0 : lost * 100 / probes) + "% loss";
    }

    int probes_done() const
    {
        const auto end = running_ ? Clock::now() : stopped_at_;
        return static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(end - began_).count() / probe_ms);
    }

    // Trace lines appear one by one; the trace ends on its own after the last one.
    std::vector<std::pair<std::string, std::string>> trace_script() const
    {
        std::vector<std::pair<std::string, std::string>> lines;
        lines.push_back({"info", "Local IP : 192.168.1.20\nGateway : 192.168.1.1\nDNS Server : 192.168.1.1\n"});
        lines.push_back({"info", "Public IP : 203.0.113.7\nCity : Example City\nOrg : AS64500 Example Net\n"});
        for (const auto& lane : hosts_)
        {
            lines.push_back({"left", "> tracert -d " + lane.host + "\n\nTracing route to " + lane.host +
                                         " over a maximum of 30 hops\n\n"});
            lines.push_back({"right", "> tracetcp " + lane.host + ":" + port_ + "\n\nTracing route to " + lane.host +
                                          " on port " + port_ + "\n"});
            for (int hop = 1; hop <= 6; ++hop)
            {
                const std::string address = "198.51.100." + std::to_string(hop * 10);
                lines.push_back({"left", "  " + std::to_string(hop) + "    " + std::to_string(hop * 3) + " ms    " +
                                             std::to_string(hop * 3 + 1) + " ms    " + std::to_string(hop * 3) +
                                             " ms  " + (hop == 4 ? "*" : address) + "\n"});
                lines.push_back(
                    {"right", std::to_string(hop) + "\t" + std::to_string(hop * 3 + 2) + " ms\t" + address + "\n"});
            }
            lines.push_back({"left", "\nTrace complete.\n"});
            lines.push_back({"right", "Destination reached.\n"});
        }
        return lines;
    }

    void advance()
    {
        if (!running_ || operation_ != "trace")
            return;
        const auto lines = trace_script();
        const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - began_).count();
        const std::size_t due = std::min<std::size_t>(lines.size(), static_cast<std::size_t>(elapsed / 120));
        if (due >= lines.size())
            finish("Done");
        shown_ = due;
    }

    Json outputs() const
    {
        Json out = {{"info", ""}, {"left", ""}, {"right", ""}};
        if (runs_ == 0)
            return out;
        if (operation_ == "trace")
        {
            const auto lines = trace_script();
            for (std::size_t i = 0; i < shown_ && i < lines.size(); ++i)
                out[lines[i].first] = out[lines[i].first].get<std::string>() + lines[i].second;
        }
        else
        {
            out["info"] = "Local IP : 192.168.1.20\nGateway : 192.168.1.1\nPublic IP : 203.0.113.7\n";
        }
        return out;
    }

    Json lane(const std::vector<Lane>& lanes, int offset) const
    {
        Json list = Json::array();
        const int probes = probes_done();
        for (std::size_t h = 0; h < lanes.size(); ++h)
        {
            Json samples = Json::array();
            std::string text;
            for (int seq = std::max(1, probes - WINDOW + 1); seq <= probes; ++seq)
            {
                const auto when = wall_began_ + std::chrono::milliseconds(seq * probe_ms);
                const double wave = std::sin((seq + static_cast<int>(h) * 11 + offset) * 0.37);
                const double ms =
                    std::round((8.0 + 6.0 * static_cast<double>(h) + 5.0 * wave + (seq % 23 == 0 ? 40 : 0)) * 10) / 10;
                const bool lost = (seq + static_cast<int>(h) * 3 + offset) % 17 == 0;
                samples.push_back(Json::array({seq, clock_text(when), lost ? Json() : Json(ms)}));
                text += lost ? "Request timed out.\n"
                             : "Reply from " + lanes[h].host + ": time=" + Json(ms).dump() + "ms\n";
            }
            list.push_back({{"host", lanes[h].host}, {"color", lanes[h].color}, {"samples", samples}, {"text", text}});
        }
        return list;
    }

    Json ping_state() const
    {
        if (operation_ != "ping" || runs_ == 0)
            return Json::object();
        const bool gateway_known = probes_done() >= 3;
        const std::vector<Lane> gateway = {{gateway_known ? "192.168.1.1" : "Default gateway", COLORS[0]}};
        Json state = Json::object();
        state["left"] = lane(hosts_, 0);
        state["right"] =
            gateway_known
                ? lane(gateway, 5)
                : Json::array(
                      {{{"host", "Default gateway"}, {"color", COLORS[0]}, {"samples", Json::array()}, {"text", ""}}});
        return state;
    }

    Json snapshot()
    {
        if (running_ && operation_ == "ping")
        {
            lane_status_["info"] = "Information collected";
            lane_status_["left"] = ping_summary("left");
            lane_status_["right"] = ping_summary("right");
        }
        else if (running_)
        {
            const auto lines = trace_script();
            lane_status_["info"] = shown_ > 2 ? "Information collected" : "Collecting…";
            lane_status_["left"] = "Tracing " + std::to_string(std::min(shown_, lines.size())) + "/" +
                                   std::to_string(lines.size()) + " lines";
            lane_status_["right"] = "TCP tracing…";
        }
        Json web = Json::object();
        for (const auto& [key, value] : config.items())
            if (key != "password_hash")
                web[key] = value;
        web["password_set"] = !config.value("password_hash", std::string()).empty();
        return {
            {"destinations", destinations_},
            {"port", port_},
            {"public_info", options_["public_info"]},
            {"trace_all_ips", options_["trace_all_ips"]},
            {"include_local_info", options_["include_local_info"]},
            {"include_nslookup", options_["include_nslookup"]},
            {"enable_tracert", options_["enable_tracert"]},
            {"enable_tracetcp", options_["enable_tracetcp"]},
            {"running", running_},
            {"operation", operation_},
            {"run_id", run_id_},
            {"ping", ping_state()},
            {"filename", filename_},
            {"npcap_installed", true},
            {"remote",
             {{"status", "Not connected to cloud.example.net"},
              {"connected", false},
              {"remote_accounts", Json::array()},
              {"account_status", "Not connected to remote account : None"},
              {"accounts_known", false}}},
            {"update_status", update_status_},
            {"check_updates", check_updates_},
            {"output_folder", output_folder_},
            {"status", status_},
            {"outputs", outputs()},
            {"lane_status", lane_status_},
            {"webserver", web},
            {"startup", startup_},
            {"server_error", ""},
        };
    }

    std::string report() const
    {
        if (runs_ == 0)
            return "";
        std::ostringstream out;
        if (operation_ == "ping")
        {
            out << "Hopwatch continuous ping\n";
            for (const auto& lane : hosts_)
                out << "Ping destination : " << lane.host << "\n";
            out << "Include DNS Lookup : yes\n";
            return out.str();
        }
        const auto lines = trace_script();
        for (const auto& [lane, text] : lines)
            out << text;
        return out.str();
    }

    std::mutex mutex_;
    std::string destinations_;
    std::string port_ = "443";
    Json options_ = {{"public_info", true},      {"trace_all_ips", false}, {"include_local_info", true},
                     {"include_nslookup", true}, {"enable_tracert", true}, {"enable_tracetcp", true}};
    bool running_ = false;
    std::string operation_ = "trace";
    std::string run_id_;
    int runs_ = 0;
    std::vector<Lane> hosts_;
    Clock::time_point began_;
    Clock::time_point stopped_at_;
    std::chrono::system_clock::time_point wall_began_;
    std::size_t shown_ = 0;
    std::string filename_;
    std::string update_status_;
    bool check_updates_ = true;
    std::string output_folder_ = "C:\\Users\\demo\\Documents\\Hopwatch";
    std::string status_ = "Ready";
    Json lane_status_ = {{"info", "Ready"}, {"left", "Ready"}, {"right", "Ready"}};
    Json startup_ = STARTUP_DEFAULTS;
};

} // namespace

int main(int argc, char** argv)
{
    std::string web;
    int port = 0;
    std::string password = "hopwatch-e2e";
    int probe_ms = 50;
    for (int i = 1; i + 1 < argc; i += 2)
    {
        const std::string name = argv[i];
        if (name == "--web")
            web = argv[i + 1];
        else if (name == "--port")
            port = std::stoi(argv[i + 1]);
        else if (name == "--password")
            password = argv[i + 1];
        else if (name == "--probe-ms")
            probe_ms = std::max(1, std::stoi(argv[i + 1]));
    }
    if (web.empty())
    {
        std::cerr << "usage: hopwatch_e2e_stand_in --web DIR [--port N] [--password P] [--probe-ms N]\n";
        return 2;
    }

    Desktop desktop;
    desktop.probe_ms = probe_ms;
    desktop.config = DEFAULTS;
    desktop.config["enabled"] = true;
    desktop.config["https"] = false;
    desktop.config["force_https"] = false;
    desktop.config["http_port"] = port;
    desktop.config["password_hash"] = password_hash(password, PBKDF2_FOR_TESTS);

    WebServerOptions options;
    options.pbkdf2_iterations = PBKDF2_FOR_TESTS;
    WebServer server(
        desktop.config, [&](const std::string& action, const Json& data) { return desktop.bridge(action, data); }, web,
        std::filesystem::temp_directory_path() / "hopwatch-e2e-tls", options);
    server.start();
    desktop.config["http_port"] = server.ports().at(0);
    std::cout << "READY http://127.0.0.1:" << server.ports().at(0) << "/" << std::endl;

    std::string line;
    while (std::getline(std::cin, line))
    {}
    server.stop();
    return 0;
}
