/*
 * Runs the real desktop window against a small simulated network and checks the report that each
 * run saves. The fixture wraps the system's diagnostic commands so that they execute inside the
 * lab's client namespace, and the ping test does the same for the native echo probes. Each test
 * then drives the window like a user: it fills in targets, starts a run, pumps events until output
 * arrives, waits for idle and reads the report file. The lab must outlive the window, since the
 * wrapped commands and probes hold references to it.
 */
#include "../netlab/netlab.h"
#include "window_fixture.h"
#include "window_widgets.h"

#include "desktop/ping_view.h"

#include <QDir>
#include <QPlainTextEdit>
#include <QTest>

#include <regex>

namespace hopwatch::test
{
namespace
{

namespace fs = std::filesystem;
using netlab::Netlab;

// The window traces the netlab server with the system's own commands, run inside the client namespace.
class NetlabWindowTest : public WindowTest
{
protected:
    // A skip here keeps the test body from running and leaves lab_ null, but TearDown still runs,
    // so it has to cope with a null lab.
    void SetUp() override
    {
        WindowTest::SetUp();
        const std::string reason = Netlab::unavailable_reason();
        if (!reason.empty())
            GTEST_SKIP() << reason;
        lab_ = std::make_unique<Netlab>();
    }

    // The window's tear-down comes before the lab goes, because the commands given to the window
    // refer to *lab_.
    void TearDown() override
    {
        WindowTest::TearDown();
        lab_.reset();
    }

    // Needs lab_ to be set. The lambdas keep the lab by reference but copy `system`, which is a
    // local that is gone by the time the window calls them.
    DiagnosticCommands lab_commands() const
    {
        const DiagnosticCommands system = linux_diagnostic_commands();
        DiagnosticCommands commands;
        const Netlab& lab = *lab_;
        // The lab's own facts: the native reader would see this machine's network instead.
        commands.local_network =
            lab.client_command({"printf", R"({"ip":["192.0.2.2"],"gateway":"192.0.2.1","dns":["192.0.2.1"]}\n)"});
        commands.curl = [&lab, system](const std::string& url) { return lab.client_command(system.curl(url)); };
        commands.nslookup = [&lab, system](const std::string& host) {
            return lab.client_command(system.nslookup(host));
        };
        commands.icmp_trace = [&lab, system](const std::string& address) {
            return lab.client_command(system.icmp_trace(address));
        };
        commands.tcp_trace = [&lab, system](const std::string& tool, const std::string& address, int port) {
            return lab.client_command(system.tcp_trace(tool, address, port));
        };
        // Nothing answers there, so no request leaves the lab; the report says the public IP is unavailable.
        commands.ip_info_url = "http://127.0.0.1:9/json";
        commands.ip_plain_url = "http://127.0.0.1:9/";
        return commands;
    }

    std::unique_ptr<Netlab> lab_;
};

// Does nothing unless HOPWATCH_SCREENSHOTS is set. The folder must already exist, because saving
// does not create it; a failed save marks the test as failed but lets it go on.
void save_screenshot(App& app, const char* name)
{
    if (const char* folder = std::getenv("HOPWATCH_SCREENSHOTS"))
    {
        EXPECT_TRUE(app.grab().save(QDir(folder).filePath(name)));
    }
}

TEST_F(NetlabWindowTest, TraceOfTheServerEndsWithASavedReportOfItsTwoHops)
{
    App& app = make(lab_commands());
    app.resize(1100, 840);
    app.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&app));
    ui(app).targets->setPlainText(QString(netlab::SERVER_NAME));
    ui(app).tracetcp_box->setChecked(true);
    app.start();
    // A refused start shows up as a dialog, so the first recorded dialog text becomes the failure
    // message.
    ASSERT_TRUE(app.controller().running()) << (dialogs_.shown.empty() ? "" : dialogs_.shown[0].text.toStdString());
    // Seeing hop 1 in the live pane proves that output streams in while the trace is still going,
    // and gives the first screenshot something to show.
    ASSERT_TRUE(wait_for([&] { return ui(app).outputs.at("left")->toPlainText().contains(" 1  192.0.2.1"); }, 30000));
    save_screenshot(app, "window_during_netlab_trace.png");
    wait_until_idle(120000);
    save_screenshot(app, "window_after_netlab_trace.png");

    EXPECT_TRUE(app.status().startsWith("Finished (")) << app.status().toStdString();
    const std::string report = read_file(app.controller().last_report());
    // With no public IP to be had, "unknown-source" stands where the source address would be in
    // the file name.
    EXPECT_EQ(app.controller().last_report().filename(), std::string("unknown-source ") + netlab::SERVER_NAME + ".txt");
    // The report uses the Windows command spellings as headings, although Linux commands ran.
    const auto icmp = report.find(std::string("> tracert -w 1000 -d ") + netlab::SERVER_NAME);
    const auto tcp = report.find(std::string(">tracetcp.exe ") + netlab::SERVER_NAME + ":443");
    ASSERT_NE(icmp, std::string::npos) << report;
    ASSERT_NE(tcp, std::string::npos) << report;
    // Both positions were asserted above, so substr cannot throw. Searching from each heading
    // keeps the ICMP hops, when they come earlier in the report, from passing for the TCP trace's
    // own.
    for (const auto start : {icmp, tcp})
    {
        const std::string block = report.substr(start, 600);
        EXPECT_NE(block.find(" 1  192.0.2.1 "), std::string::npos) << block;
        EXPECT_NE(block.find(" 2  198.51.100.2 "), std::string::npos) << block;
    }
    EXPECT_NE(report.find("Address: 198.51.100.2"), std::string::npos);
}

// Lines of the report that match `pattern`.
int count_matches(const std::string& report, const std::string& pattern)
{
    // The iterators point at this regex, so it needs a name and must live until the counting is
    // done. The count is the distance from the first match to the default-constructed end
    // iterator.
    const std::regex line(pattern);
    return static_cast<int>(
        std::distance(std::sregex_iterator(report.begin(), report.end(), line), std::sregex_iterator()));
}

TEST_F(NetlabWindowTest, PingOfTwoServersAndTheGatewayEndsWithASavedReport)
{
    // The window's own native echo probes, opened inside the client namespace.
    const ProbeFactory native = native_probe_factory();
    const Netlab& lab = *lab_;
    AppOptions with_probes = options(lab_commands());
    // The scope object lasts until the probe has been built and then leaves the namespace again.
    // That is enough, as a Linux socket stays in the network namespace it was opened in.
    with_probes.probe_factory = [&lab, native](const std::string& address) {
        const Netlab::InClient scope(lab);
        return native(address);
    };
    App& app = make(std::move(with_probes));
    ui(app).public_info_box->setChecked(false);
    app.resize(1100, 840);
    app.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&app));
    ui(app).targets->setPlainText(
        QString("%1\n%2\n%3").arg(netlab::SERVER_IPV4, netlab::SERVER_SECOND_IPV4, netlab::SERVER_IPV6));
    app.toggle_ping();
    ASSERT_TRUE(app.controller().running()) << (dialogs_.shown.empty() ? "" : dialogs_.shown[0].text.toStdString());
    // The views are checked with fatal assertions first, because the references below dereference
    // the same pointers.
    ASSERT_NE(test::ping_view(app, Lane::left), nullptr);
    ASSERT_NE(test::ping_view(app, Lane::right), nullptr);
    PingView& left = *test::ping_view(app, Lane::left);
    PingView& right = *test::ping_view(app, Lane::right);
    left.toggle();
    // About ten seconds of echoes; the gateway pane fills once the gateway is known.
    ASSERT_TRUE(wait_for([&] { return left.series(netlab::SERVER_IPV6).size() >= 10; }, 30000));
    ASSERT_EQ(right.hosts().size(), 1U);
    EXPECT_GE(right.series(right.hosts()[0]).size(), 5U);
    EXPECT_FALSE(left.hover_points().empty());
    save_screenshot(app, "window_during_netlab_ping.png");
    // The same call that started the run now stops it; the report can be read only after the
    // window is idle.
    app.toggle_ping();
    wait_until_idle(30000);

    const std::string report = read_file(app.controller().last_report());
    ASSERT_FALSE(report.empty()) << app.status().toStdString();
    for (const char* address : {netlab::SERVER_IPV4, netlab::SERVER_SECOND_IPV4, netlab::SERVER_IPV6})
    {
        SCOPED_TRACE(address);
        EXPECT_NE(report.find(std::string("Pinging ") + address + " [" + address + "] with 32 bytes of data:"),
                  std::string::npos)
            << report;
        // Ten samples were awaited above, and a sample can also be a lost echo, so a floor of
        // eight leaves room for a couple of losses.
        EXPECT_GE(count_matches(report, std::string(R"(\] Reply from )") + address + ": "), 8);
    }
    EXPECT_NE(report.find(std::string("Gateway ") + netlab::ROUTER_IPV4 + " — Ping"), std::string::npos) << report;
    // The gateway starts later than the destinations, hence the lower floor, which matches the
    // five samples required of its pane.
    EXPECT_GE(count_matches(report, std::string(R"(\] Reply from )") + netlab::ROUTER_IPV4 + ": "), 5) << report;
    EXPECT_NE(report.find("Ping stopped: "), std::string::npos);
    EXPECT_TRUE(dialogs_.shown.empty());
}

} // namespace
} // namespace hopwatch::test
