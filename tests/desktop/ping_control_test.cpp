/*
 * Tests the window's ping mode from start to saved report, with a fake network in place of real
 * probes. A test sets up the fake network, builds the window, clicks the ping button, and pumps
 * events until enough samples have reached a pane. It then compares the widgets, the state given
 * to browsers and the report file. Stopping is asynchronous, so the tests wait for idle before
 * they read a final status or a report.
 */
#include "fake_ping.h"
#include "window_fixture.h"
#include "window_widgets.h"

#include "common/user_error.h"
#include "desktop/ping_view.h"

#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTest>
#include <QToolButton>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <stdexcept>

namespace hopwatch::test
{
namespace
{

namespace fs = std::filesystem;

// One character, not three dots; the window's texts are compared with it exactly.
const QString ELLIPSIS = QStringLiteral("\u2026");

class PingControlTest : public WindowTest
{
protected:
    // The tests choose the gateway and failure settings in net_ before calling this. Public info
    // and nslookup are switched off so that a run consists of pings alone. The window is owned by
    // app_, so the returned reference is good only until app_ is reset or replaced.
    App& make_ping(std::chrono::milliseconds interval = std::chrono::milliseconds(50))
    {
        AppOptions options = WindowTest::options();
        use_fake_ping(options, net_, interval);
        make(std::move(options));
        ui(*app_).public_info_box->setChecked(false);
        ui(*app_).nslookup_box->setChecked(false);
        return *app_;
    }

    // For example, a count of 2 with the suffix ":8443" gives "host1.example:8443" and
    // "host2.example:8443", each ending in a newline.
    static std::string numbered_hosts(int count, const std::string& suffix = {})
    {
        std::string text;
        for (int i = 1; i <= count; ++i)
            text += "host" + std::to_string(i) + ".example" + suffix + "\n";
        return text;
    }

    // The pane's ping view, which the window makes when the first ping starts.
    PingView& view(const std::string& lane)
    {
        // Any lane name other than "right" means the left pane. A missing view throws, so the test
        // fails with a message instead of dereferencing null.
        PingView* found = test::ping_view(*app_, lane == "right" ? Lane::right : Lane::left);
        if (found == nullptr)
            throw std::logic_error("no ping view yet");
        return *found;
    }

    // The ping part of the state as browsers get it.
    static Json browser_ping_state(const App& app) { return app.panel().view(true).ping(); }

    // Returns false on timeout. The checks run in a fixed order: view() throws while there is no
    // view, and the host may be absent at first, as the gateway's address replaces a placeholder
    // only once it is known.
    bool wait_for_samples(const std::string& host, std::size_t count, const std::string& lane = "left")
    {
        return wait_for([&] {
            if (test::ping_view(*app_, lane == "right" ? Lane::right : Lane::left) == nullptr)
                return false;
            const auto& hosts = view(lane).hosts();
            return std::find(hosts.begin(), hosts.end(), host) != hosts.end() &&
                   view(lane).series(host).size() >= count;
        });
    }

    FakeNetwork net_;
};

TEST_F(PingControlTest, StartsWithUpTo64DistinctHostsAndDropsPorts)
{
    struct Case
    {
        std::string text;
        bool starts;
        std::size_t hosts;
    };
    // In the first case a.example and a.example:8443 are the same ping destination, so three
    // entries make two hosts.
    const std::vector<Case> cases = {
        {"a.example\na.example:8443\n192.0.2.1\n", true, 2},
        {numbered_hosts(64), true, 64},
        // 70 entries, six of them only adding a port.
        {numbered_hosts(64) + numbered_hosts(6, ":8443"), true, 64},
        {numbered_hosts(65), false, 0},
    };
    // One window serves all the cases, so an accepted case has to be stopped and idle again before
    // the next begins.
    App& app = make_ping();
    for (const Case& test : cases)
    {
        SCOPED_TRACE(test.text.substr(0, 40));
        dialogs_.shown.clear();
        ui(app).targets->setPlainText(QString::fromStdString(test.text));
        ui(app).ping_button->click();
        EXPECT_EQ(app.controller().running(), test.starts);
        if (!test.starts)
        {
            ASSERT_EQ(dialogs_.shown.size(), 1U);
            EXPECT_EQ(dialogs_.shown[0].title, "Start Ping");
            EXPECT_EQ(dialogs_.shown[0].text, "Enter up to 64 different ping destinations per run.");
            // The same refusal on the remote path arrives as an exception. The inner catch checks
            // the text and rethrows, so that EXPECT_THROW can still check the type.
            EXPECT_THROW(
                {
                    try
                    {
                        app.start_ping(true);
                    }
                    catch (const UserError& error)
                    {
                        EXPECT_STREQ(error.what(), "Enter up to 64 different ping destinations per run.");
                        throw;
                    }
                },
                UserError);
            // Still the one dialog from the click: the remote attempt must not open another on the
            // desktop.
            EXPECT_EQ(dialogs_.shown.size(), 1U);
            continue;
        }
        EXPECT_TRUE(dialogs_.shown.empty());
        EXPECT_EQ(operation_name(app.controller().operation()), "ping");
        EXPECT_EQ(view("left").hosts().size(), test.hosts);
        EXPECT_EQ(ui(app).pane_titles.at("left")->text(), "Ping");
        EXPECT_EQ(ui(app).pane_titles.at("right")->text(), "Gateway Ping");
        EXPECT_EQ(ui(app).start_button->isEnabled(), false);
        EXPECT_EQ(ui(app).ping_button->text(), "Stop Ping");
        // While a ping runs, the button stops it.
        ui(app).ping_button->click();
        wait_until_idle();
    }
    // The last case was refused, so the view still holds the hosts of the accepted run before it,
    // beginning with host1.example.
    ASSERT_FALSE(view("left").hosts().empty());
    EXPECT_EQ(view("left").hosts().front(), "host1.example");
}

TEST_F(PingControlTest, InvalidDestinationFailsRemotelyWithoutADialog)
{
    App& app = make_ping();
    ui(app).targets->setPlainText("bad host name!");
    // Passing true asks for errors as exceptions, so that a remote caller gets them and no dialog
    // waits at the desktop.
    EXPECT_THROW(app.start_ping(true), UserError);
    EXPECT_TRUE(dialogs_.shown.empty());
    EXPECT_FALSE(app.controller().running());
    // The refused ping must not have changed the operation, which is still the initial one.
    EXPECT_EQ(operation_name(app.controller().operation()), "trace");
}

TEST_F(PingControlTest, GatewayPaneKeepsGraphModeOrTellsItIsMissing)
{
    for (const bool known : {true, false})
    {
        SCOPED_TRACE(known ? "gateway known" : "no gateway");
        net_.gateway = known ? std::optional<std::string>("192.0.2.254") : std::nullopt;
        // A fresh, unset event for each pass holds back the gateway lookup, so the placeholder
        // state can be checked before the answer arrives.
        net_.gateway_known = std::make_shared<Event>();
        App& app = make_ping();
        app.show();
        ui(app).targets->setPlainText("192.0.2.1");
        ui(app).ping_button->click();
        ASSERT_TRUE(app.controller().running());
        EXPECT_EQ(ui(app).lane_status.at("right")->text(), "Finding default gateway" + ELLIPSIS);
        ASSERT_EQ(view("right").hosts(), std::vector<std::string>{"Default gateway"});
        // Graph mode is chosen while only the placeholder is listed; it has to survive both the
        // swap to the real address and the failed lookup.
        ui(app).graph_toggles.at("right")->click();
        ASSERT_TRUE(view("right").graph_mode());
        // Releases the lookup. From here the pane either gets the real address or reports that
        // there is none.
        net_.gateway_known->set();
        if (known)
        {
            ASSERT_TRUE(wait_for_samples("192.0.2.254", 2, "right"));
            EXPECT_TRUE(view("right").graph_mode());
            EXPECT_EQ(view("right").hosts(), std::vector<std::string>{"192.0.2.254"});
            EXPECT_EQ(app.status(), "Ping running — Stop Ping saves the complete output.");
        }
        else
        {
            // Without a gateway the placeholder host stays, and its text box carries the
            // explanation. The run itself continues until it is stopped below.
            ASSERT_TRUE(wait_for([&] { return ui(app).lane_status.at("right")->text() == "Gateway unavailable"; }));
            EXPECT_TRUE(view("right").graph_mode());
            EXPECT_EQ(view("right").textbox("Default gateway")->toPlainText(),
                      "No IPv4 default gateway was found. Destination pings continue.\n");
        }
        app.stop();
        wait_until_idle();
        if (!known)
        {
            // rfind with position 0 can match only at the start, so this is a prefix test.
            // Stopping must replace "Gateway unavailable" even though this lane never pinged
            // anything.
            EXPECT_EQ(ui(app).lane_status.at("right")->text().toStdString().rfind("Stopped", 0), 0U)
                << ui(app).lane_status.at("right")->text().toStdString();
        }
        // Destroys the window before the next pass puts a new gateway and event into net_.
        app_.reset();
    }
}

TEST_F(PingControlTest, StartThenStopSavesTheReport)
{
    App& app = make_ping();
    app.show();
    ui(app).targets->setPlainText("192.0.2.1\n192.0.2.2");
    ui(app).ping_button->click();
    ASSERT_TRUE(app.controller().running());
    // These texts are set by the click itself, before any events are pumped, so no waiting is
    // needed.
    EXPECT_EQ(app.status(), "Pinging destinations; finding the default gateway" + ELLIPSIS);
    EXPECT_EQ(ui(app).lane_status.at("left")->text(), "Pinging" + ELLIPSIS);
    // Both lanes need samples before the stop, as the report is searched for both destinations and
    // the gateway.
    ASSERT_TRUE(wait_for_samples("192.0.2.2", 3));
    ASSERT_TRUE(wait_for_samples("192.0.2.254", 1, "right"));
    // The hidden lane boxes gather the live lines for the browser snapshot.
    EXPECT_TRUE(ui(app).outputs.at("left")->toPlainText().contains("192.0.2.2"));
    EXPECT_FALSE(ui(app).outputs.at("left")->isVisible());

    ui(app).ping_button->click();
    // The stop only begins here. The disabled button keeps a second click from doing anything
    // until the run has ended and the report is saved.
    EXPECT_EQ(ui(app).ping_button->text(), "Stopping" + ELLIPSIS);
    EXPECT_FALSE(ui(app).ping_button->isEnabled());
    EXPECT_EQ(app.status(), "Stopping" + ELLIPSIS);
    wait_until_idle();

    const QString status = app.status();
    const QString prefix = QStringLiteral("Stopped (0 command errors/skips). Saved: ");
    // Fatal, because the rest of the status after this prefix is taken as the path of the report.
    ASSERT_TRUE(status.startsWith(prefix)) << status.toStdString();
    const fs::path saved = status.mid(prefix.size()).toStdString();
    EXPECT_EQ(saved.parent_path(), root_ / "reports");
    EXPECT_NE(saved.filename().string().find("192.0.2.1"), std::string::npos);
    const std::string report = read_file(saved);
    for (const std::string expected : {"192.0.2.1", "192.0.2.2", "Ping gateway : 192.0.2.254"})
        EXPECT_NE(report.find(expected), std::string::npos) << expected;
    for (const std::string lane : {"left", "right"})
        EXPECT_EQ(ui(app).lane_status.at(lane)->text().toStdString().rfind("Stopped", 0), 0U);
    // Once idle, the window is ready for another run: the button is back to its start text and the
    // other actions are enabled.
    EXPECT_EQ(ui(app).ping_button->text(), "Start Ping");
    EXPECT_TRUE(ui(app).start_button->isEnabled());
    EXPECT_TRUE(ui(app).import_button->isEnabled());
}

TEST_F(PingControlTest, FailedRunNotesTheErrorAndStillSaves)
{
    // Makes the fake collector throw, so the run ends by itself without a click on stop.
    net_.collector_throws = true;
    App& app = make_ping();
    ui(app).targets->setPlainText("192.0.2.1");
    ui(app).ping_button->click();
    wait_until_idle();
    EXPECT_TRUE(ui(app).outputs.at("left")->toPlainText().endsWith("[Ping error: collector broke]\n"))
        << ui(app).outputs.at("left")->toPlainText().toStdString();
    // The left box hides behind the ping view; the line must show where the user looks.
    EXPECT_FALSE(ui(app).outputs.at("left")->isVisibleTo(&app));
    EXPECT_TRUE(ui(app).info_output->isVisibleTo(&app));
    EXPECT_TRUE(ui(app).info_output->toPlainText().contains("[Ping error: collector broke]"));
    // The collector's failure counts as one error, and the partial report is saved all the same.
    const QString prefix = QStringLiteral("Stopped (1 command errors/skips). Saved: ");
    ASSERT_TRUE(app.status().startsWith(prefix)) << app.status().toStdString();
    const std::string report = read_file(app.status().mid(prefix.size()).toStdString());
    EXPECT_NE(report.find("\n[Ping error: collector broke]\n"), std::string::npos);
}

TEST_F(PingControlTest, StoppedRunKeepsItsBrowserStateUntilATraceStarts)
{
    App& app = make_ping();
    // Before the first ping the browser gets an empty object, not empty lanes.
    EXPECT_EQ(browser_ping_state(app), Json::object());
    ui(app).targets->setPlainText("192.0.2.1\n192.0.2.3");
    ui(app).ping_button->click();
    // Five samples guarantee that index 3, the lost fourth echo checked below, exists.
    ASSERT_TRUE(wait_for_samples("192.0.2.3", 5));
    app.stop();
    wait_until_idle();

    const Json state = browser_ping_state(app);
    ASSERT_EQ(state.size(), 2U);
    EXPECT_EQ(state.begin().key(), "left");
    const Json& left = state.at("left");
    ASSERT_EQ(left.size(), 2U);
    EXPECT_EQ(left[0]["host"], "192.0.2.1");
    // Colours go by a host's position in the list, so the browser and the desktop can draw the
    // same host alike.
    EXPECT_EQ(left[0]["color"], series_color(0));
    EXPECT_EQ(left[1]["color"], series_color(1));
    // The run is over, so the series no longer grows and can be compared one to one with the
    // browser's copy.
    const auto& series = view("left").series("192.0.2.3");
    const Json& samples = left[1]["samples"];
    ASSERT_EQ(samples.size(), series.size());
    std::string text;
    for (std::size_t i = 0; i < series.size(); ++i)
    {
        const PingSample& record = *series[i];
        // A sample travels as an array of sequence, short time and round-trip milliseconds; a lost
        // echo has no time and gives null in the third place.
        EXPECT_EQ(samples[i], Json::array({record.sequence, record.short_time, record.ms ? Json(*record.ms) : Json()}));
        text += record.text;
    }
    // The host's text is the text of its samples joined in order, with nothing added between them.
    EXPECT_EQ(left[1]["text"], text);
    // Every fourth echo to .3 is lost and shows as null.
    EXPECT_TRUE(samples[3][2].is_null());
    EXPECT_EQ(state.at("right")[0]["host"], "192.0.2.254");

    // Starting a trace drops the ping state for browsers, and the pane goes back to its trace
    // title and its plain output box.
    ui(app).targets->setPlainText("127.0.0.1");
    ui(app).start_button->click();
    ASSERT_TRUE(app.controller().running());
    EXPECT_EQ(browser_ping_state(app), Json::object());
    EXPECT_EQ(ui(app).pane_titles.at("left")->text(), "ICMP Trace Route");
    EXPECT_TRUE(ui(app).outputs.at("left")->isVisibleTo(&app));
    wait_until_idle();
}

// Writes a window screenshot for review when HOPWATCH_SCREENSHOTS names a folder.
TEST_F(PingControlTest, Screenshot)
{
    const char* folder = std::getenv("HOPWATCH_SCREENSHOTS");
    if (folder == nullptr)
        GTEST_SKIP() << "HOPWATCH_SCREENSHOTS is not set";
    App& app = make_ping(std::chrono::milliseconds(40));
    app.resize(1280, 860);
    app.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&app));
    ui(app).targets->setPlainText("192.0.2.1\n192.0.2.2\n192.0.2.3");
    ui(app).ping_button->click();
    ui(app).graph_toggles.at("left")->click();
    ui(app).graph_toggles.at("right")->click();
    // At one echo every 40 ms, 70 samples take about 2.8 seconds, enough for a graph with some
    // length.
    ASSERT_TRUE(wait_for_samples("192.0.2.3", 70));
    // Pumps events a little longer so that pending repaints are done before the grab.
    QTest::qWait(300);
    EXPECT_TRUE(app.grab().save(QString::fromStdString((fs::path(folder) / "ping_window.png").string())));
    app.stop();
    wait_until_idle();
}

} // namespace
} // namespace hopwatch::test
