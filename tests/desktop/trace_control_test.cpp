/*
 * Drives a real application window over a fake command table and checks what a user would see: the
 * three output lanes, the status line, button colours, dialogs, the clipboard and the saved report
 * file. A typical test fills a FakeCommands, hands its table to make(), types targets, starts by
 * click or by start(), and then waits for a certain text or for the run to go idle. The fixture
 * supplies the shared state: root_ holds the folders, env_ changes the environment, and dialogs_
 * records messages instead of blocking on them. Environment and fake command settings are put in
 * place before make(), and report files are read only after the save.
 */
#include "window_fixture.h"
#include "window_widgets.h"

#include "common/user_error.h"
#include "settings/settings.h"
#include "trace/destinations.h"

#include <QApplication>
#include <QClipboard>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTest>

#include <fstream>

namespace hopwatch::test
{
namespace
{

namespace fs = std::filesystem;

// The status line and button texts are compared as QString and lane states as std::string, so the
// ellipsis is a QString and the dash is spelled out as UTF-8 bytes, matching what toStdString()
// yields.
const QString ELLIPSIS = QStringLiteral("\u2026");
const std::string DASH = "\xE2\x80\x94";

std::string lane_text(App& app, const std::string& lane)
{
    return ui(app).outputs.at(lane)->toPlainText().toStdString();
}

std::string lane_state(App& app, const std::string& lane)
{
    return ui(app).lane_status.at(lane)->text().toStdString();
}

// The fill colour the button is painted with, read a few pixels inside its left edge.
QColor fill_of(QPushButton* button)
{
    // grab() renders the button with its style sheet applied, so this tests the painted result and
    // not just the colour the sheet names. Half the height keeps the sample away from the top and
    // bottom edges, and a small x keeps it left of the centred text.
    const QImage image = button->grab().toImage();
    return image.pixelColor(6, image.height() / 2);
}

std::string saved_path_of(const QString& status)
{
    // Everything behind the marker counts as the path. In "Finished (0 command errors/skips).
    // Saved: /tmp/a.txt" the marker is at 35 and is 7 long, so the path starts at 42. The search
    // is case-sensitive, so "Report saved: " does not match. Without a marker the result is empty,
    // and the caller's comparison or file read then fails.
    const QString marker = QStringLiteral("Saved: ");
    const auto at = status.indexOf(marker);
    return at < 0 ? std::string() : status.mid(at + marker.size()).toStdString();
}

using TraceControlTest = WindowTest;

TEST_F(TraceControlTest, EmptyBoxTracesTheDefaultHostIntoItsLanesAndSavesTheReport)
{
    App& app = make();
    app.show();
    // Blanks and a newline rather than an empty string: input that is only whitespace must also
    // fall back to the default host, which the start then writes into the box.
    ui(app).targets->setPlainText("  \n ");
    ui(app).start_button->click();
    // No events are processed between the click and these checks, so the running state, the first
    // status text and the disabled import button must be set by the start itself, not by a later
    // callback.
    EXPECT_TRUE(app.controller().running());
    EXPECT_EQ(ui(app).targets->toPlainText().toStdString(), DEFAULT_DESTINATION_HOST);
    EXPECT_EQ(app.status(), QStringLiteral("Collecting IP information") + ELLIPSIS);
    EXPECT_FALSE(ui(app).import_button->isEnabled());
    EXPECT_EQ(operation_name(app.controller().operation()), "trace");
    EXPECT_FALSE(app.controller().run_id().empty());
    wait_until_idle();

    const std::string host(DEFAULT_DESTINATION_HOST);
    EXPECT_NE(lane_text(app, "info").find("Local IP : 192.0.2.10"), std::string::npos);
    EXPECT_NE(lane_text(app, "info").find("> nslookup " + host), std::string::npos);
    EXPECT_NE(lane_text(app, "left").find("icmp trace to " + host), std::string::npos);
    // The negative searches matter as much as the positive ones: ICMP output belongs only in the
    // left lane and TCP output only in the right one.
    EXPECT_EQ(lane_text(app, "left").find("tcp trace"), std::string::npos);
    EXPECT_NE(lane_text(app, "right").find("tcp trace to " + host + " port 443"), std::string::npos);
    EXPECT_EQ(lane_text(app, "right").find("icmp trace"), std::string::npos);

    EXPECT_EQ(lane_state(app, "info"), "Finished " + DASH + " 1/1 DNS lookups");
    EXPECT_EQ(lane_state(app, "left"), "Finished " + DASH + " 1/1 traces processed");
    EXPECT_EQ(lane_state(app, "right"), "Finished " + DASH + " 1/1 traces processed");

    const QString status = app.status();
    EXPECT_TRUE(status.startsWith("Finished (0 command errors/skips). Saved: ")) << status.toStdString();
    const fs::path saved = saved_path_of(status);
    // The path shown to the user and the one the controller remembers must be the same file.
    EXPECT_EQ(saved, app.controller().last_report());
    EXPECT_EQ(saved.parent_path(), root_ / "reports");
    EXPECT_EQ(saved.filename(), "203.0.113.7 " + host + ".txt");
    // The file has CRLF line ends while report_text() has plain LF, so the expected text is
    // converted first. Inserting "\r" at `at` moves the newline to at + 1, hence the search goes
    // on from at + 2; from at + 1 it would find the same newline forever. "a\nb\n" is changed at
    // 1, searched again from 3, and changed at 4, giving "a\r\nb\r\n".
    std::string expected = app.report_text();
    for (std::size_t at = expected.find('\n'); at != std::string::npos; at = expected.find('\n', at + 2))
        expected.insert(at, "\r");
    EXPECT_EQ(read_file(saved), expected);
    EXPECT_TRUE(ui(app).import_button->isEnabled());
    EXPECT_EQ(ui(app).start_button->text(), "Start Trace");
    EXPECT_TRUE(dialogs_.shown.empty());
}

TEST_F(TraceControlTest, BadInputFailsBeforeAnythingRuns)
{
    // One row of bad input. The folder flag has a default so that only the row that needs it has
    // to name it.
    struct Case
    {
        const char* name;
        std::string targets;
        bool tcp;
        std::string port;
        std::string message; // empty: the system's message, whatever its words
        bool unwritable_folder = false;
    };
    // The port rows switch TCP on because the port text is only validated then; the other rows
    // leave it off so that their own error is the one reported.
    const std::vector<Case> cases = {
        {"credentials", "https://user@example.com/", false, "443",
         "Invalid target 'https://user@example.com/': Credentials in URLs are not supported."},
        {"bad port with TCP", "example.com", true, "0",
         "TCP ports must be numbers from 1 to 65535, separated by commas."},
        {"no port with TCP", "example.com", true, "",
         "TCP ports must be numbers from 1 to 65535, separated by commas."},
        {"unwritable folder", "example.com", false, "443", "", true},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        // The dialog record belongs to the fixture and outlives a single row, so it is emptied
        // here to make the count of exactly one below hold for each case.
        dialogs_.shown.clear();
        App& app = make();
        ui(app).targets->setPlainText(QString::fromStdString(c.targets));
        ui(app).tracetcp_box->setChecked(c.tcp);
        ui(app).port_entry->setText(QString::fromStdString(c.port));
        if (c.unwritable_folder)
        {
            // A regular file stands where a parent directory is needed, so creating "reports"
            // below it fails whatever the user's rights, even for root. The temporary stream
            // closes at the end of the statement, so the file exists before the folder is set.
            std::ofstream(root_ / "plain-file") << "x";
            app.set_output_folder(root_ / "plain-file" / "reports");
        }
        app.start();
        EXPECT_FALSE(app.controller().running());
        // A null runner shows that the check failed before a trace was even set up, not that one
        // was started and stopped again.
        EXPECT_EQ(app.controller().trace_runner(), nullptr);
        EXPECT_EQ(ui(app).start_button->text(), "Start Trace");
        // Fatal, because the lines below index the first dialog.
        ASSERT_EQ(dialogs_.shown.size(), 1u);
        EXPECT_EQ(dialogs_.shown[0].kind, MessageKind::error);
        EXPECT_EQ(dialogs_.shown[0].title, "Check input / Output Folder");
        if (c.message.empty())
            EXPECT_FALSE(dialogs_.shown[0].text.isEmpty());
        else
            EXPECT_EQ(dialogs_.shown[0].text.toStdString(), c.message);

        // A browser start gets the same message instead of a dialog.
        dialogs_.shown.clear();
        try
        {
            app.start(true);
            ADD_FAILURE() << "a remote start did not fail";
        }
        catch (const UserError& error)
        {
            // The system's wording for the folder failure varies, so that row only requires that a
            // UserError is thrown.
            if (!c.message.empty())
            {
                EXPECT_EQ(error.what(), c.message);
            }
        }
        EXPECT_TRUE(dialogs_.shown.empty());
        EXPECT_FALSE(app.controller().running());
    }
}

TEST_F(TraceControlTest, MissingProgramsAreNamedWithTheirPackages)
{
    // PATH points at an existing but empty directory, so the real Linux command table finds
    // neither program and the message must name both, each with its package.
    fs::create_directories(root_ / "empty-bin");
    env_.set("PATH", (root_ / "empty-bin").string());
    App& app = make(linux_diagnostic_commands());
    ui(app).targets->setPlainText("127.0.0.1");
    app.start();
    EXPECT_FALSE(app.controller().running());
    ASSERT_EQ(dialogs_.shown.size(), 1u);
    EXPECT_EQ(dialogs_.shown[0].title, "Check input / Output Folder");
    EXPECT_EQ(dialogs_.shown[0].text.toStdString(),
              "This application requires nslookup and traceroute, which are missing on this system. Install the "
              "bind9-dnsutils and traceroute packages.");
}

TEST_F(TraceControlTest, TcpWithoutTracerouteReadinessUnchecksTheBoxInsteadOfStarting)
{
    const std::string missing = "TCP tracing requires root or the CAP_NET_RAW capability.";
    // No traceroute on PATH: there is nothing to offer raw sockets to, so the box names what is missing.
    env_.set("PATH", root_.string());
    // The second argument is the reason why TCP tracing is unavailable; the same text must come
    // back in the dialog and in the exception.
    App& app = make(FakeCommands{}.make(), missing);
    ui(app).targets->setPlainText("example.com");
    ui(app).tracetcp_box->setChecked(true);
    app.start();
    EXPECT_FALSE(app.controller().running());
    EXPECT_FALSE(ui(app).tracetcp_box->isChecked());
    EXPECT_FALSE(ui(app).port_entry->isEnabled());
    ASSERT_EQ(dialogs_.shown.size(), 1u);
    EXPECT_EQ(dialogs_.shown[0].title, "TCP traceroute unavailable");
    // Only the reason and the blank line after it are fixed here; the advice that follows may
    // change freely.
    EXPECT_TRUE(dialogs_.shown[0].text.startsWith(QString::fromStdString(missing + "\n\n")));

    ui(app).tracetcp_box->setChecked(true);
    // The inner catch checks the text and rethrows so that EXPECT_THROW can check the type. Commas
    // in this block must stay inside parentheses, or the preprocessor would split the macro's
    // arguments there.
    EXPECT_THROW(
        {
            try
            {
                app.start(true);
            }
            catch (const UserError& error)
            {
                EXPECT_EQ(error.what(), missing);
                throw;
            }
        },
        UserError);
    // Unlike the start from the window, a remote start leaves the box as it was: it reports the
    // problem and changes no choice of the user.
    EXPECT_TRUE(ui(app).tracetcp_box->isChecked());

    // A click on the box checks the same way.
    ui(app).tracetcp_box->setChecked(false);
    // The box is off at this point, so the click below tries to switch it on, and the record is
    // cleared so that the one dialog counted comes from that click.
    dialogs_.shown.clear();
    app.show();
    // A check box reacts only on its indicator and label. The default click point is the widget's
    // centre, which can miss both in a wide box, so the click goes near the left edge.
    QTest::mouseClick(ui(app).tracetcp_box, Qt::LeftButton, {}, QPoint(9, ui(app).tracetcp_box->height() / 2));
    EXPECT_FALSE(ui(app).tracetcp_box->isChecked());
    EXPECT_EQ(dialogs_.shown.size(), 1u);
}

TEST_F(TraceControlTest, PortFieldIsIgnoredWhenTcpIsOff)
{
    App& app = make();
    ui(app).targets->setPlainText("192.0.2.9");
    ui(app).tracetcp_box->setChecked(false);
    ui(app).tracert_box->setChecked(false);
    // This text would be refused with TCP on. With both traces off the run still does the DNS part
    // and saves a report, while the two lanes read "Disabled" from start to end.
    ui(app).port_entry->setText("not a port");
    app.start();
    EXPECT_TRUE(app.controller().running());
    EXPECT_EQ(lane_state(app, "left"), "Disabled");
    EXPECT_EQ(lane_state(app, "right"), "Disabled");
    wait_until_idle();
    EXPECT_TRUE(dialogs_.shown.empty());
    EXPECT_EQ(lane_state(app, "left"), "Disabled");
    EXPECT_TRUE(app.status().startsWith("Finished (0 command errors/skips). Saved: "));
}

TEST_F(TraceControlTest, StopDuringTheDnsPhaseSavesThePartialReport)
{
    FakeCommands fake;
    fake.slow_nslookup = true;
    App& app = make(fake.make());
    app.show();
    ui(app).targets->setPlainText("example.com");
    app.start();
    // Stopping is only meaningful here once the lookup is under way; the slow nslookup keeps the
    // run in this phase long enough to act on it.
    ASSERT_TRUE(wait_for([&] { return app.status() == QStringLiteral("Resolving targets") + ELLIPSIS; }));
    EXPECT_EQ(lane_state(app, "info"), "DNS Lookup: lookup 1/1 " + DASH + " example.com");
    EXPECT_EQ(lane_state(app, "left"), "Waiting\xE2\x80\xA6");

    ui(app).start_button->click(); // Stop Trace
    EXPECT_EQ(app.status(), QStringLiteral("Stopping") + ELLIPSIS);
    EXPECT_EQ(ui(app).start_button->text(), QStringLiteral("Stopping") + ELLIPSIS);
    // While the run winds down the button is disabled, so a second click can neither stop again
    // nor start a new run.
    EXPECT_FALSE(ui(app).start_button->isEnabled());
    wait_until_idle(5000);

    const QString status = app.status();
    // The number of errors is left open, so only the text on both sides of it is compared. The
    // interrupted lookup does not count as done, hence 0/1 in the lane.
    EXPECT_TRUE(status.startsWith("Stopped (")) << status.toStdString();
    EXPECT_TRUE(status.contains(" command errors/skips). Saved: ")) << status.toStdString();
    EXPECT_EQ(lane_state(app, "info"), "Stopped " + DASH + " 0/1 DNS lookups");
    EXPECT_EQ(lane_state(app, "left"), "Stopped " + DASH + " 0/1 traces processed");
    const std::string saved = read_file(saved_path_of(status));
    EXPECT_NE(saved.find("Local IP : 192.0.2.10"), std::string::npos);
    EXPECT_NE(saved.find("> nslookup example.com"), std::string::npos);
    EXPECT_NE(saved.find("[Stopped by user]"), std::string::npos);
    // The stop flag outlasts the run: it is still set when the controller is idle and the button
    // offers a start again.
    EXPECT_TRUE(app.controller().stopping());
    EXPECT_EQ(ui(app).start_button->text(), "Start Trace");
}

TEST_F(TraceControlTest, ButtonsFollowTheOperationWithTheirColours)
{
    const QColor green(0x23, 0x86, 0x36);
    const QColor red(0xb8, 0x32, 0x32);
    FakeCommands fake;
    fake.hanging = {"192.0.2.9"};
    App& app = make(fake.make());
    app.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&app));

    struct Expected
    {
        QString text;
        bool enabled;
        QColor fill;
    };
    // Checks both buttons at once, since each operation also affects the other's button: during a
    // trace the ping button keeps its text and green fill but is disabled.
    auto check = [&](const char* situation, Expected trace, Expected ping) {
        SCOPED_TRACE(situation);
        EXPECT_EQ(ui(app).start_button->text(), trace.text);
        EXPECT_EQ(ui(app).start_button->isEnabled(), trace.enabled);
        EXPECT_EQ(fill_of(ui(app).start_button), trace.fill);
        EXPECT_EQ(ui(app).ping_button->text(), ping.text);
        EXPECT_EQ(ui(app).ping_button->isEnabled(), ping.enabled);
        EXPECT_EQ(fill_of(ui(app).ping_button), ping.fill);
    };
    check("idle", {"Start Trace", true, green}, {"Start Ping", true, green});
    // The fill sample cannot show this colour in the button's present state, so the style sheet
    // text is searched for it.
    EXPECT_TRUE(ui(app).start_button->styleSheet().contains("#2c974b"));

    ui(app).targets->setPlainText("192.0.2.9");
    app.start();
    check("trace running", {"Stop Trace", true, red}, {"Start Ping", false, green});
    EXPECT_TRUE(ui(app).start_button->styleSheet().contains("#d43c3c"));
    EXPECT_TRUE(ui(app).start_button->styleSheet().contains("#f0caca"));
    // No wait follows before the check, so "Stopping" must appear within the call to stop(), while
    // the hanging trace has yet to end.
    app.stop();
    check("trace stopping", {QStringLiteral("Stopping") + ELLIPSIS, false, red}, {"Start Ping", false, green});
    wait_until_idle(5000);
    check("idle again", {"Start Trace", true, green}, {"Start Ping", true, green});

    // The ping side of the table is checked where a ping runs (ping control tests).
}

TEST_F(TraceControlTest, VanishedFolderKeepsTheReportAndCancelsTheQuitUntilAnotherFolderTakesIt)
{
    FakeCommands fake;
    fake.hanging = {"192.0.2.9"};
    App& app = make(fake.make());
    app.show();
    ui(app).targets->setPlainText("192.0.2.9");
    app.start();
    ASSERT_TRUE(app.controller().running());
    // Waits until the traceroute has written output and hangs, so that there is a partial report
    // to lose when the folder disappears.
    ASSERT_TRUE(wait_for([&] { return lane_text(app, "left").find("waiting") != std::string::npos; }));
    // The folder goes away and a file takes its name, so even root cannot write there.
    fs::remove_all(root_ / "reports");
    std::ofstream(root_ / "reports") << "in the way";
    // Quitting during a trace first stops it and saves. closing() is true meanwhile and falls back
    // to false when the save fails, because leaving then would throw away the only copy of the
    // report.
    app.quit_application();
    EXPECT_TRUE(app.closing());
    wait_until_idle(5000);

    EXPECT_FALSE(app.closing());
    EXPECT_FALSE(app.window_destroyed());
    EXPECT_TRUE(app.controller().unsaved_report());
    const QString status = app.status();
    EXPECT_TRUE(status.startsWith("Stopped. Save failed: ")) << status.toStdString();
    EXPECT_TRUE(status.endsWith(". Use Settings > Output to choose another folder and retry.")) << status.toStdString();
    ASSERT_EQ(dialogs_.shown.size(), 1u);
    EXPECT_EQ(dialogs_.shown[0].title, "Report not saved");
    const QString prefix = QString::fromStdString("Could not save to " + (root_ / "reports").string() +
                                                  ".\nUse Settings > Output to select a writable folder and save "
                                                  "this report.\n\n");
    EXPECT_TRUE(dialogs_.shown[0].text.startsWith(prefix)) << dialogs_.shown[0].text.toStdString();
    // Something must follow the fixed text, namely the reason for the failure, whose wording is
    // not pinned down.
    EXPECT_GT(dialogs_.shown[0].text.size(), prefix.size());

    // Choosing a folder saves the pending report there at once.
    const fs::path elsewhere = root_ / "elsewhere";
    // The folder dialog is faked as well: this is the answer it gives when choose_output_folder()
    // asks.
    dialogs_.next_folder = QString::fromStdString(elsewhere.string());
    app.choose_output_folder();
    EXPECT_EQ(app.output_folder(), elsewhere);
    EXPECT_FALSE(app.controller().unsaved_report());
    EXPECT_EQ(app.controller().last_report().parent_path(), elsewhere);
    EXPECT_EQ(app.status().toStdString(), "Report saved: " + app.controller().last_report().string());
    const std::string saved = read_file(app.controller().last_report());
    EXPECT_NE(saved.find("> tracert -w 1000 -d 192.0.2.9\r\n"), std::string::npos);
    EXPECT_NE(saved.find("[Stopped by user]"), std::string::npos);
    // Reading the settings again shows that the new folder was stored, not merely used for this
    // one save.
    EXPECT_EQ(setting_output_folder(load_settings()), elsewhere);
}

TEST_F(TraceControlTest, CopyDuringATraceTakesTheReportInDestinationOrder)
{
    // The first TCP traceroute ends after the second ICMP one, so the panes see its hops later.
    FakeCommands fake;
    // The first address gets the short TCP delay and the second the long one, which leaves a span
    // where the first TCP trace has finished but the run has not. The copy is taken in that span.
    fake.tcp_delays = {{"192.0.2.21", "1"}, {"192.0.2.22", "4"}};
    App& app = make(fake.make());
    ui(app).targets->setPlainText("192.0.2.21, 192.0.2.22");
    app.start();
    const std::string late_hops = " 2  192.0.2.21  0.2 ms";
    ASSERT_TRUE(wait_for([&] { return lane_text(app, "right").find(late_hops) != std::string::npos; }));
    ASSERT_TRUE(app.controller().running());
    app.copy();
    const std::string copied = QGuiApplication::clipboard()->text().toStdString();
    EXPECT_EQ(copied, app.report_text());
    // The searched text runs from the TCP header of the first host through both of its hops, so it
    // proves that they stand together as one block. That block must come before the second host's
    // ICMP trace, though its last hop arrived later.
    const auto first_tcp_hops = copied.find("port 443\n 1  192.0.2.1  0.1 ms\n" + late_hops);
    const auto second_icmp = copied.find("icmp trace to 192.0.2.22");
    ASSERT_NE(first_tcp_hops, std::string::npos) << copied;
    ASSERT_NE(second_icmp, std::string::npos) << copied;
    // If "Local Network" were absent, find() would return npos, the largest value, and this
    // comparison would fail too.
    EXPECT_LT(copied.find("Local Network"), first_tcp_hops);
    EXPECT_LT(first_tcp_hops, second_icmp);
    // The panes got them the other way round.
    EXPECT_NE(lane_text(app, "left").find("icmp trace to 192.0.2.22"), std::string::npos);
    // The second TCP trace has no hop yet, which confirms that the copy was made mid-run.
    EXPECT_EQ(copied.find("tcp trace to 192.0.2.22 port 443\n 1"), std::string::npos);
    wait_until_idle();
}

TEST_F(TraceControlTest, BeforeAnyRunTheReportIsEmptyAndTheNameIsUnknown)
{
    App& app = make();
    EXPECT_EQ(app.filename(), "unknown-source target.txt");
    EXPECT_EQ(app.report_text(), "");
    // Old text is put on the clipboard first, so the test can tell a copy of an empty report from
    // a copy that did nothing.
    QGuiApplication::clipboard()->setText("old");
    app.copy();
    EXPECT_EQ(QGuiApplication::clipboard()->text(), "");
}

TEST_F(TraceControlTest, ADiagnosticsErrorEndsTheRunWithANoteAndASave)
{
    // A command table that fails for the traced address makes the run itself fail.
    DiagnosticCommands commands = FakeCommands{}.make();
    // The original function is saved and captured by value before the member is replaced; calling
    // through the member instead would make the new function call itself.
    const auto fake_icmp = commands.icmp_trace;
    commands.icmp_trace = [fake_icmp](const std::string& address) {
        if (address == "192.0.2.9")
            throw std::runtime_error("no traceroute for this address");
        return fake_icmp(address);
    };
    App& app = make(commands);
    ui(app).targets->setPlainText("192.0.2.9");
    ui(app).tracetcp_box->setChecked(false);
    app.start();
    ASSERT_TRUE(app.controller().running());
    wait_until_idle();
    const std::string note = "\n[Diagnostics error: no traceroute for this address]\n";
    EXPECT_NE(lane_text(app, "left").find(note), std::string::npos);
    const std::string report = app.report_text();
    // Guards the subtraction below: sizes are unsigned, so a report shorter than the note would
    // wrap round to a huge offset and make substr() throw.
    ASSERT_GE(report.size(), note.size());
    EXPECT_EQ(report.substr(report.size() - note.size()), note);
    // An error inside the run counts as one command error and still ends in "Finished" with a
    // saved report, since nobody stopped it.
    EXPECT_TRUE(app.status().startsWith("Finished (1 command errors/skips). Saved: ")) << app.status().toStdString();
}

// Writes a screenshot of a running trace for review when HOPWATCH_SCREENSHOTS names a folder.
TEST_F(TraceControlTest, ScreenshotDuringATrace)
{
    const char* folder = std::getenv("HOPWATCH_SCREENSHOTS");
    if (folder == nullptr)
        GTEST_SKIP() << "set HOPWATCH_SCREENSHOTS to a folder to write screenshots";
    FakeCommands fake;
    // Only the second address hangs, so the picture can show one completed trace next to one still
    // waiting.
    fake.hanging = {"192.0.2.22"};
    App& app = make(fake.make());
    app.resize(1100, 840);
    app.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&app));
    ui(app).targets->setPlainText("192.0.2.21, 192.0.2.22");
    app.start();
    ASSERT_TRUE(wait_for([&] { return lane_text(app, "left").find("icmp waiting") != std::string::npos; }));
    // qWait() keeps processing events, which gives the window time to paint the latest output
    // before it is grabbed.
    QTest::qWait(200);
    // save() creates no directories and returns false on failure, so the named folder has to exist
    // already.
    EXPECT_TRUE(app.grab().save(QString(folder) + "/window_during_trace.png"));
    app.stop();
    wait_until_idle();
    QTest::qWait(100);
    EXPECT_TRUE(app.grab().save(QString(folder) + "/window_after_stop.png"));
}

} // namespace
} // namespace hopwatch::test
