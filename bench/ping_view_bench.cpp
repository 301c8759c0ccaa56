#include "desktop/ping_view.h"
#include "desktop/theme.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QHBoxLayout>
#include <QImage>
#include <QLabel>
#include <QPlainTextEdit>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <ctime>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace
{

using hopwatch::Json;
using hopwatch::PingView;

constexpr int HOSTS = 64;

// The window's Qt application for one benchmark, offscreen.
class Gui
{
public:
    Gui()
    {
        setenv("QT_QPA_PLATFORM", "offscreen", 1);
        app_ = std::make_unique<QApplication>(argc_, argv_);
        hopwatch::theme::apply(*app_);
    }

private:
    int argc_ = 1;
    char name_[16] = "hopwatch_bench";
    char* argv_[2] = {name_, nullptr};
    std::unique_ptr<QApplication> app_;
};

// A pane like the window's: body with the output box, header with the title, and the graph toggle.
struct Pane
{
    Pane()
    {
        window = std::make_unique<QWidget>();
        auto* layout = new QVBoxLayout(window.get());
        layout->setContentsMargins(0, 0, 0, 0);
        auto* header = new QWidget(window.get());
        auto* header_layout = new QHBoxLayout(header);
        auto* title = new QLabel("Ping", header);
        header_layout->addWidget(title);
        header_layout->addStretch(1);
        auto* body = new QWidget(window.get());
        auto* body_layout = new QVBoxLayout(body);
        body_layout->setContentsMargins(0, 0, 0, 0);
        auto* output = new QPlainTextEdit(body);
        body_layout->addWidget(output, 1);
        auto* toggle = new QToolButton(body);
        body_layout->addWidget(toggle);
        layout->addWidget(header);
        layout->addWidget(body, 1);
        view = std::make_unique<PingView>(hopwatch::PingPane{body, header, output, toggle, title, {}});
    }

    ~Pane()
    {
        view.reset();
        window.reset();
    }

    std::unique_ptr<QWidget> window;
    std::unique_ptr<PingView> view;
};

std::vector<std::string> host_names()
{
    std::vector<std::string> hosts;
    for (int i = 0; i < HOSTS; ++i)
        hosts.push_back("host-" + std::to_string(i) + ".example");
    return hosts;
}

// A host's latency: its own base between 5 and 60 ms, jitter, a spike now and then, 2 % loss.
hopwatch::PingSample sample(std::size_t host, std::int64_t sequence, std::mt19937& random)
{
    std::normal_distribution<double> jitter(0, 1.5);
    const double base = 5.0 + static_cast<double>(host % HOSTS) * 55.0 / HOSTS;
    const bool lost = random() % 50 == 0;
    const bool spike = random() % 20 == 0;
    hopwatch::PingSample record;
    record.key = "k";
    record.host = "h";
    record.sequence = sequence;
    if (!lost)
        record.ms = std::max(0.0, base + jitter(random) + (spike ? 25.0 : 0.0));
    record.status = lost ? "Request timed out" : "Reply";
    record.text = "[04:00:00] Reply from 192.0.2.1: bytes=32 time=12ms TTL=57\n";
    record.time = "2026-12-15T04:00:00+00:00";
    record.short_time = "04:00:00";
    return record;
}

double thread_cpu_seconds()
{
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

// A view in graph mode on a 900 x 300 chart, 64 hosts with 100 samples each.
struct FullChart
{
    FullChart()
    {
        pane.window->resize(1000, 500);
        pane.window->show();
        pane.view->activate(hosts);
        for (std::int64_t i = 1; i <= 100; ++i)
            add(i);
        pane.view->toggle();
        pane.view->chart()->setFixedSize(900, 300);
        QApplication::processEvents();
    }

    void add(std::int64_t sequence)
    {
        for (std::size_t h = 0; h < hosts.size(); ++h)
            add(h, sequence);
    }

    void add(std::size_t host, std::int64_t sequence)
    {
        pane.view->sample(hosts[host], sample(host, sequence, random));
    }

    Gui gui;
    Pane pane;
    std::vector<std::string> hosts = host_names();
    std::mt19937 random{1};
};

// One full chart redraw, as when the live window moves on by a sample.
void ping_view_redraw(benchmark::State& state)
{
    FullChart chart;
    PingView& view = *chart.pane.view;
    std::int64_t sequence = 100;
    for (auto _ : state)
    {
        state.PauseTiming();
        chart.add(++sequence);
        state.ResumeTiming();
        view.redraw();
        benchmark::DoNotOptimize(view.chart()->plot.constBits());
    }
    state.counters["points"] = static_cast<double>(view.hover_points().size());
}
BENCHMARK(ping_view_redraw)->Unit(benchmark::kMillisecond);

// One full frame as the window shows it: the redraw and the chart painted into an image. With
// HOPWATCH_BENCH_FRAMES set to a folder, first saves a whole frame and one after a strip redraw there,
// to compare drawings pixel for pixel across changes.
void ping_view_frame(benchmark::State& state)
{
    FullChart chart;
    PingView& view = *chart.pane.view;
    QImage frame(view.chart()->size(), QImage::Format_ARGB32_Premultiplied);
    std::int64_t sequence = 100;
    if (const char* folder = std::getenv("HOPWATCH_BENCH_FRAMES"))
    {
        view.redraw();
        view.chart()->render(&frame);
        frame.save(QString::fromUtf8(folder) + "/whole.png");
        chart.add(0, ++sequence);
        view.redraw();
        chart.add(1, sequence);
        view.redraw();
        view.chart()->render(&frame);
        frame.save(QString::fromUtf8(folder) + "/strip.png");
        for (std::size_t h = 2; h < chart.hosts.size(); ++h)
            chart.add(h, sequence);
    }
    for (auto _ : state)
    {
        state.PauseTiming();
        chart.add(++sequence);
        state.ResumeTiming();
        view.redraw();
        view.chart()->render(&frame);
        benchmark::DoNotOptimize(frame.constBits());
    }
}
BENCHMARK(ping_view_frame)->Unit(benchmark::kMillisecond);

// A redraw after one host that lags behind the longest series got a sample: the window stands still and
// only a strip at its right edge changes.
void ping_view_redraw_strip(benchmark::State& state)
{
    FullChart chart;
    PingView& view = *chart.pane.view;
    std::int64_t sequence = 101;
    std::size_t next = 1;
    chart.add(0, sequence);
    view.redraw();
    for (auto _ : state)
    {
        state.PauseTiming();
        if (next == chart.hosts.size())
        {
            chart.add(0, ++sequence);
            view.redraw();
            next = 1;
        }
        chart.add(next++, sequence);
        state.ResumeTiming();
        view.redraw();
        benchmark::DoNotOptimize(view.chart()->plot.constBits());
    }
}
BENCHMARK(ping_view_redraw_strip)->Unit(benchmark::kMillisecond);

// The window thread's busy share while 64 hosts deliver one sample a second each in graph mode, as the
// window receives them: drained every 75 ms. Arg 0: the probe workers tick together (as the runner's do,
// spread by their round-trip times); arg 1: the samples are spread evenly over the second (worst case
// for the coalesced redraw).
void ping_view_busy_share(benchmark::State& state)
{
    Gui gui;
    Pane pane;
    pane.window->resize(1000, 420);
    pane.window->show();
    PingView& view = *pane.view;
    const auto hosts = host_names();
    view.activate(hosts);
    std::mt19937 random(2);
    for (int i = 1; i <= 100; ++i)
    {
        for (std::size_t h = 0; h < hosts.size(); ++h)
            view.sample(hosts[h], sample(h, i, random));
    }
    view.toggle();
    QApplication::processEvents();

    const bool spread = state.range(0) == 1;
    const int seconds = std::getenv("HOPWATCH_BENCH_SECONDS") ? std::atoi(std::getenv("HOPWATCH_BENCH_SECONDS")) : 10;
    std::vector<int> offsets_ms; // when in each second a host's sample is due
    std::uniform_int_distribution<int> round_trip(5, 60);
    for (int i = 0; i < HOSTS; ++i)
        offsets_ms.push_back(spread ? i * 1000 / HOSTS : round_trip(random));

    for (auto _ : state)
    {
        std::vector<std::int64_t> next(HOSTS, 101);
        QElapsedTimer clock;
        QTimer poll;
        poll.setInterval(75);
        QObject::connect(&poll, &QTimer::timeout, [&] {
            const qint64 now = clock.elapsed();
            for (std::size_t h = 0; h < hosts.size(); ++h)
            {
                while ((next[h] - 101) * 1000 + offsets_ms[h] <= now)
                {
                    view.sample(hosts[h], sample(h, next[h], random));
                    ++next[h];
                }
            }
        });
        const double cpu_before = thread_cpu_seconds();
        clock.start();
        poll.start();
        QEventLoop loop;
        QTimer::singleShot(seconds * 1000, &loop, &QEventLoop::quit);
        loop.exec();
        poll.stop();
        const double busy = thread_cpu_seconds() - cpu_before;
        const double wall = static_cast<double>(clock.elapsed()) / 1000.0;
        state.counters["busy_percent"] = 100.0 * busy / wall;
        state.counters["samples"] = static_cast<double>((next[0] - 101) * HOSTS);
    }
}
BENCHMARK(ping_view_busy_share)->Arg(0)->Arg(1)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();

} // namespace
