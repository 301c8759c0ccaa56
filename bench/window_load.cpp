// The window's own cost during a 64-host ping of loopback addresses (real ICMP echoes): its CPU time
// over a measured span after a warm-up, and its resident memory sampled along the way. Run by
// bench/window_load.sh, in a network namespace, with the web server on and off in turns.
//
//   window_load on|off WARM_UP_SECONDS SECONDS [SAMPLE_SECONDS]
//
// Prints "cpu_percent P" (of one core, user and system) and, every SAMPLE_SECONDS from the start,
// "rss_kib SECONDS RSS ANONYMOUS FILE" in KiB. No browser connects.
#include "desktop/app.h"
#include "desktop/theme.h"
#include "settings/settings.h"

#include <QApplication>
#include <QTimer>

#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>

namespace
{

using namespace hopwatch;
using Clock = std::chrono::steady_clock;

// No local network, no public address, no gateway: nothing but the echoes leaves the process.
class QuietCollector : public PingCollector
{
public:
    void set_emit(TextSink) override {}
    void local_network() override {}
    void collect_public_ip(bool) override {}
    std::string command(const std::vector<std::string>&, int) override { return {}; }
    std::optional<std::string> gateway() const override { return std::nullopt; }
    std::optional<std::string> source_ip() const override { return "127.0.0.1"; }
};

double cpu_seconds()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    const auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// A field of /proc/self/status in KiB ("VmRSS", "RssAnon", "RssFile").
long status_kib(const std::string& field)
{
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind(field + ":", 0) == 0)
            return std::stol(line.substr(field.size() + 1));
    return -1;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 4)
    {
        std::fprintf(stderr, "usage: window_load on|off WARM_UP_SECONDS SECONDS [SAMPLE_SECONDS]\n");
        return 2;
    }
    const bool server = std::string(argv[1]) == "on";
    const auto warm_up = std::chrono::seconds(std::atoi(argv[2]));
    const auto span = std::chrono::seconds(std::atoi(argv[3]));
    const auto sample_every = std::chrono::seconds(argc > 4 ? std::atoi(argv[4]) : 0);

    const std::filesystem::path root =
        std::filesystem::temp_directory_path() / ("hopwatch-window-load-" + std::to_string(::getpid()));
    std::filesystem::remove_all(root);
    std::filesystem::create_directories(root);
    setenv("LOCALAPPDATA", root.c_str(), 1);
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    save_settings(root / "reports", OptionFlags(),
                  {{"webserver", {{"enabled", server}, {"https", false}, {"http_port", 0}}},
                   {"check_updates", false},
                   {"include_local_info", false},
                   {"include_nslookup", false}});
    QApplication app(argc, argv);
    theme::apply(app);

    AppOptions options;
    options.resolver = [](const std::string& host) { return host; };
    options.ping_collector = [](TextSink, std::shared_ptr<Event>) { return std::make_unique<QuietCollector>(); };
    options.work_area = QSize(1920, 1080);
    options.is_administrator = [] { return true; };
    options.services = [](ServicesOptions& services) { services.web.allow_any_port = true; };
    App window(std::move(options));
    window.show();

    std::string hosts;
    for (int n = 1; n <= 64; ++n)
        hosts += "127.0.0." + std::to_string(n) + "\n";
    window.services().action("start", {{"destinations", hosts},
                                       {"operation", "ping"},
                                       {"public_info", false},
                                       {"trace_all_ips", false},
                                       {"enable_tracert", false},
                                       {"enable_tracetcp", false}});
    const auto start = Clock::now();
    auto next_sample = start;
    double cpu_before = 0;
    bool measuring = false;
    // The window's own event loop; the check looks in once a second.
    QTimer check;
    QObject::connect(&check, &QTimer::timeout, [&] {
        const auto now = Clock::now();
        if (!measuring && now >= start + warm_up)
        {
            measuring = true;
            cpu_before = cpu_seconds();
        }
        if (sample_every.count() > 0 && now >= next_sample)
        {
            // The file part is mostly the chart history's mapped database, which the system may drop.
            std::printf("rss_kib %lld %ld %ld %ld\n",
                        static_cast<long long>(std::chrono::duration_cast<std::chrono::seconds>(now - start).count()),
                        status_kib("VmRSS"), status_kib("RssAnon"), status_kib("RssFile"));
            std::fflush(stdout);
            next_sample += sample_every;
        }
        if (now >= start + warm_up + span)
            app.quit();
    });
    check.start(1000);
    if (warm_up.count() == 0)
    {
        measuring = true;
        cpu_before = cpu_seconds();
    }
    app.exec();
    std::printf("progress %s\n", window.panel().lane_status(Lane::left).c_str());
    std::printf("cpu_percent %.2f\n", 100 * (cpu_seconds() - cpu_before) / static_cast<double>(span.count()));
    std::fflush(stdout);
    window.stop();
    while (window.controller().running())
        app.processEvents(QEventLoop::AllEvents, 5);
    std::filesystem::remove_all(root);
    return 0;
}
