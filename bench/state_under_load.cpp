// How long a state read takes while the window thread is busy: a 64-host ping with its chart in view,
// probes every 20 ms, and a reader on another thread calling the bridge like a browser's request thread.
// Prints the read latencies with the window idle (anchor) and busy, measured in the same run.
#include "desktop/app.h"
#include "desktop/theme.h"
#include "settings/settings.h"

#include <QApplication>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <thread>
#include <vector>

namespace
{

using namespace hopwatch;
using Clock = std::chrono::steady_clock;

class ReplyingProbe : public PingProbe
{
public:
    ProbeResult probe() override { return {4.0 + static_cast<double>(++count_ % 9), "Reply"}; }
    Json details() const override { return Json{{"bytes", 32}, {"ttl", 64}}; }
    void close() override {}

private:
    int count_ = 0;
};

// No local network, no public address, no gateway: nothing leaves the process.
class QuietCollector : public PingCollector
{
public:
    void set_emit(TextSink) override {}
    void local_network() override {}
    void collect_public_ip(bool) override {}
    std::string command(const std::vector<std::string>&, int) override { return {}; }
    std::optional<std::string> gateway() const override { return std::nullopt; }
    std::optional<std::string> source_ip() const override { return "198.51.100.7"; }
};

struct Latencies
{
    double p50 = 0, p99 = 0, max = 0;
};

// `shared`: the snapshot itself, as the web server and the cloud loop read it; else a copy through the bridge.
Latencies read_states(DesktopServices& services, int reads, bool shared)
{
    std::vector<double> micros;
    micros.reserve(static_cast<std::size_t>(reads));
    for (int n = 0; n < reads; ++n)
    {
        const auto start = Clock::now();
        const std::size_t fields = shared ? services.state()->size() : services.bridge("state", Json::object()).size();
        micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
        if (fields == 0)
            std::abort();
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    std::sort(micros.begin(), micros.end());
    return {micros[micros.size() / 2], micros[micros.size() * 99 / 100], micros.back()};
}

// Reads states on another thread while the window thread keeps handling its events.
Latencies read_while_running(QApplication& app, DesktopServices& services, int reads, bool shared)
{
    std::atomic<bool> done = false;
    Latencies result;
    std::thread reader([&] {
        result = read_states(services, reads, shared);
        done = true;
    });
    while (!done)
        app.processEvents(QEventLoop::AllEvents, 5);
    reader.join();
    return result;
}

} // namespace

int main(int argc, char** argv)
{
    const std::filesystem::path root = std::filesystem::temp_directory_path() / "hopwatch-state-bench";
    std::filesystem::remove_all(root);
    std::filesystem::create_directories(root);
    setenv("LOCALAPPDATA", root.c_str(), 1);
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    // The panes are copied into the snapshot only while a web server is on.
    save_settings(root / "reports", OptionFlags(),
                  {{"webserver", {{"enabled", true}, {"https", false}, {"http_port", 0}}},
                   {"include_local_info", false},
                   {"include_nslookup", false}});
    QApplication app(argc, argv);
    theme::apply(app);

    AppOptions options;
    options.probe_factory = [](const std::string&) { return std::make_unique<ReplyingProbe>(); };
    options.resolver = [](const std::string& host) { return host; };
    options.ping_collector = [](TextSink, std::shared_ptr<Event>) { return std::make_unique<QuietCollector>(); };
    options.ping_interval = std::chrono::milliseconds(20);
    options.work_area = QSize(1920, 1080);
    options.is_administrator = [] { return true; };
    options.services = [](ServicesOptions& services) { services.web.allow_any_port = true; };
    App window(std::move(options));
    window.show();

    const int reads = 20000;
    const Latencies idle = read_while_running(app, window.services(), reads, true);

    std::string hosts;
    for (int n = 1; n <= 64; ++n)
        hosts += "127.0.0." + std::to_string(n) + "\n";
    window.services().action("start", {{"destinations", hosts},
                                       {"operation", "ping"},
                                       {"public_info", false},
                                       {"trace_all_ips", false},
                                       {"enable_tracert", false},
                                       {"enable_tracetcp", false}});
    // Let the chart fill before measuring.
    const auto warm = Clock::now() + std::chrono::seconds(3);
    while (Clock::now() < warm)
        app.processEvents(QEventLoop::AllEvents, 5);
    const Latencies busy = read_while_running(app, window.services(), reads, true);
    const Latencies copied = read_while_running(app, window.services(), reads / 10, false);
    const std::size_t snapshot_bytes = window.services().state()->dump().size();
    window.stop();
    while (window.controller().running())
        app.processEvents(QEventLoop::AllEvents, 5);

    const char* busy_name = "64-host ping, 20 ms probes, chart";
    std::printf("state reads on another thread, microseconds\n");
    std::printf("%-52s %8s %8s %8s\n", "read, window", "p50", "p99", "max");
    const auto line = [](const std::string& name, const Latencies& l) {
        std::printf("%-52s %8.1f %8.1f %8.1f\n", name.c_str(), l.p50, l.p99, l.max);
    };
    line("shared snapshot, idle window (anchor)", idle);
    line(std::string("shared snapshot, ") + busy_name, busy);
    line(std::string("bridge copy, ") + busy_name, copied);
    std::printf("snapshot: %zu bytes of JSON\n", snapshot_bytes);
    std::filesystem::remove_all(root);
    return 0;
}
