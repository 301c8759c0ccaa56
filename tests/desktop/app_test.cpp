/*
 * Drives the real main window through its widgets and checks its text, layout, settings and
 * tooltips. The fixture gives each test a fresh data folder and builds the window with replaced
 * dialogs, capability checks and work area. A test writes its settings file first, then calls
 * make(), because the options are read while the window is built. Geometry may be read only after
 * shown() or resize_and_settle(), which wait for the delayed layout pass. Dialogs raised by the
 * window end up in a list owned by the fixture, and saved options are checked by reading the file
 * back.
 */
#include "desktop/app.h"

#include "../platform/env_guard.h"
#include "desktop/tooltip.h"
#include "qt_app.h"
#include "settings/settings.h"
#include "window_widgets.h"
#include "../support/features.h"
#include "trace/diagnostic_commands.h"

#include <QCheckBox>
#include <QCursor>
#include <QDir>
#include <QGridLayout>
#include <QGuiApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScreen>
#include <QSignalSpy>
#include <QSplitter>
#include <QTest>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <vector>

namespace hopwatch
{
using test::ui;
namespace
{

namespace fs = std::filesystem;

struct RecordedDialog
{
    MessageKind kind;
    QString title;
    QString text;
};

// Holds a reference to the fixture's log, because the object itself is moved into the window's
// options and is out of the test's reach afterwards. The log must therefore outlive the window.
class RecordingDialogs : public Dialogs
{
public:
    explicit RecordingDialogs(std::vector<RecordedDialog>& log) : log_(log) {}
    void message(MessageKind kind, const QString& title, const QString& text) override
    {
        log_.push_back({kind, title, text});
    }
    // A question is logged with the information kind, so a test can tell it from a plain message
    // only by title or text. The answer is no, so a step that needs consent does not go ahead.
    bool ask_yes_no(const QString& title, const QString& text) override
    {
        log_.push_back({MessageKind::information, title, text});
        return false;
    }
    // Both pickers act like a user who cancels, and they leave nothing in the log.
    QString open_file(const QString&, const QString&, const QString&) override { return {}; }
    QString choose_folder(const QString&, const QString&) override { return {}; }

private:
    std::vector<RecordedDialog>& log_;
};

// A window over its own per-user data folder, with recorded dialogs and a large work area.
class AppTest : public testing::Test
{
protected:
    void SetUp() override
    {
        // Qt needs an application object before the first widget is built, so this comes ahead of
        // everything else.
        test_application();
        std::random_device random;
        root_ = fs::temp_directory_path() / ("hopwatch-app-" + std::to_string(random()));
        fs::create_directories(root_);
        // Has to be set before the first use of settings_path() or a window, so that both work
        // inside the new folder and not in the user's own data.
        env_.set("LOCALAPPDATA", root_.string());
    }

    void TearDown() override
    {
        // The window goes first, so nothing it owns still uses the folder while that is being
        // removed.
        app_.reset();
        std::error_code error;
        // The overload with an error code does not throw, so a file that cannot be deleted leaves
        // a stray folder but does not fail the test.
        fs::remove_all(root_, error);
    }

    // Replaces the whole file with exactly these bytes, which may be broken JSON on purpose. Call
    // it before make(); a window that already exists has read its options.
    void write_settings(const std::string& text)
    {
        fs::create_directories(settings_path().parent_path());
        // The temporary stream is closed at the end of this statement, so the text is on disk when
        // the function returns.
        std::ofstream(settings_path(), std::ios::binary) << text;
    }

    // Builds a window without showing it. A second call replaces the first window, and references
    // to that one then dangle. The new window is built before the old one is destroyed, so both
    // exist for a moment.
    App& make(bool capture = true, bool administrator = true, QSize work_area = {1920, 1080})
    {
        AppOptions options;
        options.dialogs = std::make_unique<RecordingDialogs>(dialogs_);
        // With capture the check reports no problem. Otherwise it gives the reason, and the window
        // then starts with the TCP box off. The flag is captured by value because the function
        // outlives this call.
        options.tcp_traceroute_missing = [capture] {
            return capture ? std::string() : std::string("TCP tracing requires the traceroute program.");
        };
        options.is_administrator = [administrator] { return administrator; };
        options.work_area = work_area;
        app_ = std::make_unique<App>(std::move(options));
        return *app_;
    }

    // Uses the window the test has already made, or makes one with the defaults. A test that needs
    // other options calls make() first and then this.
    App& shown(int width = 1100, int height = 840)
    {
        App& app = app_ ? *app_ : make();
        app.resize(width, height);
        app.show();
        EXPECT_TRUE(QTest::qWaitForWindowExposed(&app));
        settle();
        return app;
    }

    // Waits until no layout pass is pending any more.
    void settle()
    {
        // Runs the event loop briefly so that posted resize events can arrive and mark a pass as
        // pending. Without it the check below could succeed before the pass was even scheduled.
        QTest::qWait(10);
        QTRY_VERIFY_WITH_TIMEOUT(!test::layout_pending(*app_), 3000);
    }

    void resize_and_settle(int width, int height)
    {
        app_->resize(width, height);
        settle();
    }

    // Finds the row and column of a widget in the TCP options grid. A widget wrapped in a
    // container is not in the grid itself, so its parent is looked up instead. The result is {-1,
    // -1} when neither is there.
    static std::pair<int, int> grid_cell(App& app, QWidget* widget)
    {
        auto* grid = qobject_cast<QGridLayout*>(ui(app).tcp_options->layout());
        int row = -1, column = -1, row_span = 0, column_span = 0;
        const int index = grid->indexOf(widget);
        if (index < 0)
            index_of_parent(grid, widget, row, column);
        else
            grid->getItemPosition(index, &row, &column, &row_span, &column_span);
        return {row, column};
    }

    // Goes up one level only, and leaves row and column untouched when the parent is not in the
    // grid either.
    static void index_of_parent(QGridLayout* grid, QWidget* widget, int& row, int& column)
    {
        int row_span = 0, column_span = 0;
        const int index = grid->indexOf(widget->parentWidget());
        if (index >= 0)
            grid->getItemPosition(index, &row, &column, &row_span, &column_span);
    }

    fs::path root_;
    EnvGuard env_;
    // Declared before app_ and so destroyed after it, since the window's dialogs refer to this
    // list.
    std::vector<RecordedDialog> dialogs_;
    std::unique_ptr<App> app_;
};

TEST_F(AppTest, StartsDarkTitledAndReady)
{
    App& app = shown();
    EXPECT_EQ(app.windowTitle(), QString("Hopwatch by vorn"));
    EXPECT_FALSE(app.windowIcon().isNull());
    EXPECT_FALSE(app.windowIcon().pixmap(16, 16).isNull());
    EXPECT_EQ(app.status(), QString("Ready"));
    // at() throws for an unknown lane, so a missing one fails here and is not quietly added.
    for (const char* lane : {"info", "left", "right"})
        EXPECT_EQ(ui(app).lane_status.at(lane)->text(), QString("Ready")) << lane;
    EXPECT_EQ(operation_name(app.controller().operation()), "trace");
    EXPECT_EQ(app.controller().first_target(), "target");
    EXPECT_FALSE(app.controller().running());
    EXPECT_EQ(ui(app).port_entry->text(), QString("443"));
    EXPECT_TRUE(ui(app).public_info_box->isChecked());
    EXPECT_TRUE(ui(app).tracert_box->isChecked());
    EXPECT_EQ(ui(app).pane_titles.at("left")->text(), QString("ICMP Trace Route"));
    EXPECT_EQ(ui(app).pane_titles.at("right")->text(), QString("TCP Trace Route"));
    const QImage shot = app.grab().toImage();
    // Three pixels from the left edge is inside the window margin, so this samples the plain
    // background colour.
    EXPECT_EQ(QColor(shot.pixel(3, shot.height() / 2)), QColor(0x19, 0x19, 0x19));
    // The centre may fall on a widget or its text, so only darkness is checked: lightness runs
    // from 0 to 255, and 64 is a quarter of that.
    EXPECT_LT(QColor(shot.pixel(shot.width() / 2, shot.height() / 2)).lightness(), 64);
}

TEST_F(AppTest, WithoutAdministratorRightsTheStatusLineSaysSo)
{
    make(true, false);
    EXPECT_EQ(
        app_->status(),
        QString("Ready — TCP traceroute may require running this app as root or with the CAP_NET_RAW capability."));
}

TEST_F(AppTest, WindowSizeFollowsTheWorkArea)
{
    struct Case
    {
        QSize work_area;
        QSize minimum;
        QSize initial;
    };
    // The numbers fit a work area less 24 across and 48 down, capped at 900x540 for the minimum
    // and 1100x840 for the first size. For 800x500 that leaves 776x452, below both caps, so the
    // two sizes are equal. For 1200x800 only the height is cut: 800 - 48 = 752.
    const Case cases[] = {
        {{1920, 1080}, {900, 540}, {1100, 840}},
        {{1200, 800}, {900, 540}, {1100, 752}},
        {{800, 500}, {776, 452}, {776, 452}},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(testing::Message() << c.work_area.width() << "x" << c.work_area.height());
        const WindowSizes sizes = window_sizes(c.work_area);
        EXPECT_EQ(sizes.minimum, c.minimum);
        EXPECT_EQ(sizes.initial, c.initial);
    }
    // The table checks the calculation alone; this checks that the window really applies both
    // sizes.
    App& app = make(true, true, QSize(800, 500));
    EXPECT_EQ(app.minimumSize(), QSize(776, 452));
    EXPECT_EQ(app.size(), QSize(776, 452));
}

// Tests both sides of the limit: 760 is still roomy and 759 is compact. Going back to 760 shows
// that the heights are restored and not merely reduced once.
TEST_F(AppTest, CompactBelow760LogicalPixels)
{
    App& app = shown(1100, 760);
    EXPECT_EQ(ui(app).targets->height(), 34);
    EXPECT_EQ(ui(app).start_button->height(), 34);

    resize_and_settle(1100, 759);
    EXPECT_EQ(ui(app).targets->height(), 30);
    EXPECT_EQ(ui(app).start_button->height(), 30);
    EXPECT_EQ(ui(app).public_info_box->height(), 24);
    EXPECT_EQ(test::named<QLabel>(app, "card_title")->height(), 18);

    resize_and_settle(1100, 760);
    EXPECT_EQ(ui(app).targets->height(), 34);
    EXPECT_EQ(ui(app).public_info_box->height(), 28);
}

TEST_F(AppTest, NarrowWindowMovesTheTcpPortToASecondRow)
{
    // Roomy margins are 18: a column is (width - 36 - 12) / 2, so 1048 is the narrowest wide window.
    App& app = shown(1048, 800);
    EXPECT_EQ(grid_cell(app, ui(app).port_label), std::make_pair(0, 2));
    EXPECT_EQ(grid_cell(app, ui(app).port_entry), std::make_pair(0, 3));
    // In the wide form the label is centred on the box beside it, so half of the height difference
    // is added to the box's top.
    EXPECT_EQ(ui(app).port_label->y(),
              ui(app).tracert_box->y() + (ui(app).tracert_box->height() - ui(app).port_label->height()) / 2);

    // One pixel less gives (1047 - 48) / 2 = 499.5, under the 500 a column has at 1048.
    resize_and_settle(1047, 800);
    EXPECT_EQ(grid_cell(app, ui(app).port_label), std::make_pair(1, 0));
    EXPECT_EQ(grid_cell(app, ui(app).port_entry), std::make_pair(1, 1));
    // The box's last pixel row is y + height - 1, so the label must start below the whole box.
    EXPECT_GT(ui(app).port_label->y(), ui(app).tracert_box->y() + ui(app).tracert_box->height() - 1);

    resize_and_settle(1200, 800);
    EXPECT_EQ(grid_cell(app, ui(app).port_label), std::make_pair(0, 2));
}

TEST_F(AppTest, BurstOfResizesGivesOneLayoutPass)
{
    App& app = shown(1100, 840);
    // Attached after shown() has settled, so the passes from opening the window are not counted.
    QSignalSpy passes(&app, &App::laid_out);
    // Each resize of a shown window is delivered at once and pushes the pending pass back.
    for (int step = 0; step < 10; ++step)
        app.resize(1100 + step * 5, 800 + step);
    EXPECT_TRUE(test::layout_pending(app));
    EXPECT_EQ(passes.count(), 0);
    // Nothing is pending once it ran, so no later pass can follow.
    QTRY_VERIFY_WITH_TIMEOUT(!test::layout_pending(app), 3000);
    // Ten resizes, but one pass: each restarts the delay, and only the last one lets it run out.
    EXPECT_EQ(passes.count(), 1);
}

TEST_F(AppTest, DraggedDividerStaysUntilTheWidthChanges)
{
    App& app = shown(1100, 840);
    const QList<int> equal = ui(app).panes->sizes();
    ASSERT_EQ(equal.size(), 2);
    // An odd total cannot be split evenly, so a difference of one pixel is accepted.
    EXPECT_LE(std::abs(equal[0] - equal[1]), 1);

    // Stands in for dragging the divider. The two sizes add up to the old total, so the splitter
    // has no reason to scale them and the left pane gets exactly 300.
    ui(app).panes->setSizes({300, equal[0] + equal[1] - 300});
    // A height change keeps the pane area's width, so the divider stays.
    resize_and_settle(1100, 820);
    EXPECT_EQ(ui(app).panes->sizes()[0], 300);

    // The width grows by 80, which makes the layout pass share the space equally again and drop
    // the dragged position.
    resize_and_settle(1180, 820);
    const QList<int> after = ui(app).panes->sizes();
    EXPECT_LE(std::abs(after[0] - after[1]), 1);
    // Both panes and the divider between them must fill the splitter with no gap left over.
    EXPECT_EQ(after[0] + after[1] + App::DIVIDER, ui(app).panes->width());
}

TEST_F(AppTest, PortFieldFollowsTcpTraceRoute)
{
    App& without = make(false);
    EXPECT_FALSE(ui(without).tracetcp_box->isChecked());
    EXPECT_FALSE(ui(without).port_entry->isEnabled());
    EXPECT_TRUE(ui(without).npcap_indicator->isEnabled());
    // The missing program only sets the starting state; the box can still be switched on, and the
    // port field follows it.
    ui(without).tracetcp_box->setChecked(true);
    EXPECT_TRUE(ui(without).port_entry->isEnabled());
    ui(without).tracetcp_box->setChecked(false);
    EXPECT_FALSE(ui(without).port_entry->isEnabled());

    // This destroys the first window, so `without` must not be used from here on.
    App& with = make(true);
    EXPECT_TRUE(ui(with).tracetcp_box->isChecked());
    EXPECT_TRUE(ui(with).port_entry->isEnabled());
    EXPECT_FALSE(ui(with).npcap_indicator->isEnabled());
}

TEST_F(AppTest, OptionsComeFromTheSettingsFile)
{
    struct Case
    {
        const char* file; // null: no file
        bool local_info;
        bool nslookup;
        bool all_ips;
    };
    // A missing, broken or non-object file gives the defaults. Inside a valid object only a real
    // true counts as on: 1, "true" and null all switch an option off, even one that defaults to
    // on. In the last row include_local_info is absent, not wrong, so it keeps its default of
    // true.
    const Case cases[] = {
        {nullptr, true, true, false},
        {"[1, 2]", true, true, false},
        {"{broken", true, true, false},
        {R"({"include_local_info": false, "include_nslookup": false, "trace_all_ips": true})", false, false, true},
        {R"({"include_local_info": 1, "include_nslookup": "true", "trace_all_ips": 1})", false, false, false},
        {R"({"include_nslookup": null, "trace_all_ips": "true"})", true, false, false},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.file ? c.file : "no file");
        std::error_code error;
        // The rounds share one data folder, so the file of the previous round has to go first. A
        // file that is not there is no error.
        fs::remove(settings_path(), error);
        if (c.file)
            write_settings(c.file);
        App& app = make();
        EXPECT_EQ(ui(app).local_info_box->isChecked(), c.local_info);
        EXPECT_EQ(ui(app).nslookup_box->isChecked(), c.nslookup);
        EXPECT_EQ(ui(app).trace_all_ips_box->isChecked(), c.all_ips);
        EXPECT_TRUE(ui(app).public_info_box->isChecked());
        EXPECT_EQ(ui(app).port_entry->text(), QString("443"));
        EXPECT_EQ(app.output_folder(), reports_directory());
    }
}

TEST_F(AppTest, OutputFolderAndServiceHostsComeFromTheSettingsFile)
{
    HOPWATCH_NEEDS_PUBLIC_IP();
    write_settings(R"({"output_folder": "/srv/reports", "public_ip_info_url": "http://127.0.0.1:8080/json",
                       "public_ip_plain_url": "https://plain.example/ip"})");
    App& app = make();
    EXPECT_EQ(app.output_folder(), fs::path("/srv/reports"));
    // The tip shows just the host of each address: scheme, port 8080 and path are dropped.
    EXPECT_EQ(tooltip_of(ui(app).public_info_box)->text(),
              QString("Show detailed information from 127.0.0.1. When off or unavailable, plain.example supplies the "
                      "Public IP for the display, report, and filename."));
}

TEST_F(AppTest, ToggledOptionsAreRemembered)
{
    write_settings(R"({"webserver": {"enabled": true}, "check_updates": false})");
    App& app = make();
    ui(app).nslookup_box->setChecked(false);
    ui(app).trace_all_ips_box->setChecked(true);
    const Json saved = load_settings();
    // Comparing the whole text also fixes the key order. The two keys already in the file stay in
    // front with their values unchanged, and the remembered options follow, including those the
    // test never touched.
    EXPECT_EQ(saved.dump(), R"({"webserver":{"enabled":true},"check_updates":false,"include_local_info":true,)"
                            R"("include_nslookup":false,"every_hop":false,"output_folder":")" +
                                reports_directory().string() + R"(","trace_all_ips":true})");
    EXPECT_TRUE(dialogs_.empty());
}

// Each row of the flags table has its box, which edits the form, and a remembered one reaches the file.
TEST_F(AppTest, EveryOptionFlagHasABoxBoundToTheForm)
{
    App& app = make();
    for (const OptionFlagInfo& info : OPTION_FLAGS)
    {
        SCOPED_TRACE(std::string(info.key));
        // The widget name carries its own length, which is passed on so that no terminating null
        // is needed.
        auto* box = app.findChild<QCheckBox*>(QString::fromUtf8(info.widget.data(), qsizetype(info.widget.size())));
        ASSERT_NE(box, nullptr);
        EXPECT_EQ(box->text().toStdString(), info.label);
        ASSERT_NE(tooltip_of(box), nullptr);
        // A leftover percent sign would mean that a placeholder such as %1 was never filled in.
        EXPECT_FALSE(tooltip_of(box)->text().contains('%'));
        const bool before = app.panel().form().flags[info.flag];
        EXPECT_EQ(box->isChecked(), before);
        if (!box->isEnabled())
        {
            // Only the public-IP box, in a build without the public-IP services; its tip says so.
            EXPECT_EQ(info.flag, OptionFlag::public_info);
            EXPECT_FALSE(PUBLIC_IP_SERVICES);
            EXPECT_EQ(tooltip_of(box)->text().toStdString(), NO_PUBLIC_IP_SERVICES);
            continue;
        }
        // click() acts as a user does and reaches the form and the save through the box's signals.
        box->click();
        EXPECT_EQ(app.panel().form().flags[info.flag], !before);
        const Json saved = load_settings();
        if (info.remembered == Remembered::no)
            EXPECT_FALSE(saved.contains(info.key));
        else
            EXPECT_EQ(saved.value(std::string(info.key), before), !before);
        // Puts the flag back, so each later row starts from options the earlier rows left
        // unchanged.
        box->click();
        EXPECT_EQ(app.panel().form().flags[info.flag], before);
    }
}

TEST_F(AppTest, FailedSaveShowsSettingsNotSaved)
{
    App& app = make();
    // A folder where the save wants its temporary file makes the write fail on any platform,
    // without changing permissions.
    fs::create_directories(settings_path().parent_path() / "settings.tmp");
    ui(app).local_info_box->setChecked(false);
    ASSERT_EQ(dialogs_.size(), 1u);
    EXPECT_EQ(dialogs_[0].kind, MessageKind::error);
    EXPECT_EQ(dialogs_[0].title, QString("Settings not saved"));
    EXPECT_FALSE(dialogs_[0].text.isEmpty());
    // The box keeps the user's choice although it could not be saved.
    EXPECT_FALSE(ui(app).local_info_box->isChecked());
}

TEST_F(AppTest, EveryControlHasItsOwnTooltip)
{
    App& app = make();
    const std::vector<std::pair<QWidget*, QString>> expected = {
        {ui(app).import_button, "Import IPs / URLs and settings from a previously generated output.txt report: Trace "
                                "Route, TCP Trace Route, TCP ports, and Trace All DNS Lookup IPs. Local-network and "
                                "ipinfo results are ignored."},
        {ui(app).port_entry, "Comma-separated TCP ports, for example 443,53,23,80 (1–65535). An explicit port in a "
                             "target overrides this list. Used only when TCP Trace Route is enabled."},
        {ui(app).port_label, "Comma-separated TCP ports, for example 443,53,23,80 (1–65535). An explicit port in a "
                             "target overrides this list. Used only when TCP Trace Route is enabled."},
        {ui(app).folder_button,
         "Open the report folder in the file manager. Change its location in Settings → Output."},
        {ui(app).tracert_box, "Run ICMP traceroutes (traceroute) in the left output pane."},
    };
    for (const auto& [widget, text] : expected)
    {
        SCOPED_TRACE(text.toStdString());
        ASSERT_NE(tooltip_of(widget), nullptr);
        EXPECT_EQ(tooltip_of(widget)->text(), text);
        // Qt's own tooltip must stay empty, or a second tip could appear beside the app's.
        EXPECT_TRUE(widget->toolTip().isEmpty());
    }
    EXPECT_TRUE(tooltip_of(ui(app).targets)
                    ->text()
                    .startsWith("Enter comma- or newline-separated IPs or URLs. Example: "
                                "8.8.8.8, "));
    EXPECT_TRUE(tooltip_of(ui(app).targets)->text().endsWith(". URL paths are ignored."));
    EXPECT_EQ(tooltip_of(ui(app).lane_status.at("info")), nullptr);
}

TEST_F(AppTest, StatusLineWrapsAtTheFooterWidthLess120)
{
    App& app = shown(1100, 840);
    // The limit is the footer's width less 120, but at least 100: a footer of 1000 gives 880, one
    // of 200 gives 100. It is polled, with the footer measured anew on each try, because the label
    // may be updated after the layout pass.
    QTRY_COMPARE_WITH_TIMEOUT(ui(app).status_label->maximumWidth(), std::max(100, ui(app).footer->width() - 120), 2000);
    resize_and_settle(950, 840);
    QTRY_COMPARE_WITH_TIMEOUT(ui(app).status_label->maximumWidth(), std::max(100, ui(app).footer->width() - 120), 2000);
}

TEST_F(AppTest, NoLayoutPassAfterClosing)
{
    App& app = shown();
    QSignalSpy passes(&app, &App::laid_out);
    // Closing hides the window but does not delete it. The fixture still owns it, so it can be
    // resized below.
    app.close();
    EXPECT_TRUE(app.closing());
    // A closing window schedules no layout pass at all, so none can run later.
    app.resize(1000, 700);
    EXPECT_FALSE(test::layout_pending(app));
    EXPECT_EQ(passes.count(), 0);
}

// Writes screenshots for review when HOPWATCH_SCREENSHOTS names a folder.
TEST_F(AppTest, Screenshots)
{
    const char* folder = std::getenv("HOPWATCH_SCREENSHOTS");
    if (folder == nullptr)
        GTEST_SKIP() << "set HOPWATCH_SCREENSHOTS to a folder to write screenshots";
    write_settings(R"({"include_nslookup": true})");
    // Without capture and administrator rights, so the pictures show the window with its notices
    // in place.
    App& app = make(false, false);
    ui(app).targets->setPlainText("8.8.8.8, example.com, https://example.org/status");
    ui(app).info_output->setPlainText(
        "Local IP: 192.0.2.10\nGateway: 192.0.2.1\nDNS: 192.0.2.53\n\nPublic IP: 203.0.113.7");
    ui(app).outputs.at("left")->setPlainText(
        "> tracert -w 1000 -d 8.8.8.8\n\n  1    <1 ms    <1 ms    <1 ms  192.0.2.1");
    for (const QSize size : {QSize(1100, 840), QSize(900, 560)})
    {
        shown(size.width(), size.height());
        QTest::qWait(200);
        const QString path =
            QDir(folder).filePath(QString("main_window_%1x%2.png").arg(size.width()).arg(size.height()));
        EXPECT_TRUE(app.grab().save(path)) << path.toStdString();
    }
    // The app's own tooltip over the Import button, taken from the screen (needs a real display).
    if (QGuiApplication::platformName() == "xcb")
    {
        // Moved to the corner so that the button and its tip are on the screen when the pointer is
        // placed.
        app.move(0, 0);
        QTest::qWait(200);
        const QPoint pointer = ui(app).import_button->mapToGlobal(QPoint(20, 20));
        QCursor::setPos(pointer);
        Tooltip* tip = tooltip_of(ui(app).import_button);
        // The real pointer entering the button opens it after the delay.
        QTRY_VERIFY_WITH_TIMEOUT(tip->window() != nullptr && tip->window()->isVisible(), 3000);
        QTest::qWait(100);
        // The tip is a window of its own and may reach beyond the main one, so the picture covers
        // both frames.
        const QRect area = app.frameGeometry().united(tip->window()->geometry());
        // Window 0 stands for the whole screen. Grabbing the app alone, as above, would leave the
        // tip out.
        const QPixmap screen = app.screen()->grabWindow(0, area.x(), area.y(), area.width(), area.height());
        EXPECT_TRUE(screen.save(QDir(folder).filePath("main_window_tooltip.png")));
        tip->close();
    }
}

} // namespace
} // namespace hopwatch
