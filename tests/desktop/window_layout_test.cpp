// The window's layout at every logical size down to its minimum: nothing clipped, nothing on top of
// something else, output boxes tall enough to read. Built twice: into desktop_tests at scale 1, and
// into desktop_scaled_tests, whose QApplication starts with QT_SCALE_FACTOR=2 (a 1600x1000 screen
// is then 800x500 logical pixels).

#include "../ping_view/pane_harness.h"
#include "../platform/env_guard.h"
#include "desktop/app.h"
#include "qt_app.h"
#include "window_widgets.h"

#include <QAbstractScrollArea>
#include <QApplication>
#include <QDir>
#include <QLabel>
#include <QPlainTextEdit>
#include <QScrollBar>
#include <QTest>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <utility>
#include <vector>

#ifndef HOPWATCH_TEST_SCALE
#define HOPWATCH_TEST_SCALE 1
#endif

namespace hopwatch
{
namespace
{

namespace fs = std::filesystem;
using test::ui;

#if HOPWATCH_TEST_SCALE != 1
// Before main, so before the QApplication that reads it.
[[maybe_unused]] const bool scaled = qputenv("QT_SCALE_FACTOR", QByteArray::number(HOPWATCH_TEST_SCALE));
#endif

class SilentDialogs : public Dialogs
{
public:
    void message(MessageKind, const QString&, const QString&) override {}
    bool ask_yes_no(const QString&, const QString&) override { return false; }
    QString open_file(const QString&, const QString&, const QString&) override { return {}; }
    QString choose_folder(const QString&, const QString&) override { return {}; }
};

// A widget the user reads or uses, with what it needs to be usable.
struct Part
{
    const char* name;
    QWidget* widget;
};

class WindowLayoutTest : public testing::Test
{
protected:
    void SetUp() override
    {
        test_application();
        std::random_device random;
        root_ = fs::temp_directory_path() / ("hopwatch-layout-" + std::to_string(random()));
        fs::create_directories(root_);
        env_.set("LOCALAPPDATA", root_.string());
    }

    void TearDown() override
    {
        app_.reset();
        std::error_code error;
        fs::remove_all(root_, error);
    }

    // A window on a screen of `screen` device pixels at this build's scale.
    App& make(QSize screen)
    {
        AppOptions options;
        options.dialogs = std::make_unique<SilentDialogs>();
        options.tcp_traceroute_missing = [] { return std::string(); };
        options.is_administrator = [] { return true; };
        options.work_area = screen / HOPWATCH_TEST_SCALE;
        app_ = std::make_unique<App>(std::move(options));
        app_->show();
        EXPECT_TRUE(QTest::qWaitForWindowExposed(app_.get()));
        return *app_;
    }

    void resize_and_settle(QSize size)
    {
        app_->resize(size);
        // Deliver the resize, which starts the layout timer, before waiting for that timer.
        QCoreApplication::sendPostedEvents();
        QCoreApplication::processEvents();
        QTRY_VERIFY_WITH_TIMEOUT(!test::layout_pending(*app_), 3000);
        QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
    }

    static std::vector<Part> parts(const App& app)
    {
        const test::WindowWidgets w = ui(app);
        return {
            {"destinations", w.targets},
            {"Import", w.import_button},
            {"Public IP Info", w.public_info_box},
            {"LAN Network Info", w.local_info_box},
            {"Include DNS Lookup", w.nslookup_box},
            {"Trace All DNS Lookup IPs", w.trace_all_ips_box},
            {"ICMP Trace Route", w.tracert_box},
            {"TCP Trace Route", w.tracetcp_box},
            {"TCP Port", w.port_label},
            {"port field", w.port_entry},
            {"info output", w.info_output},
            {"info status", w.lane_status.at("info")},
            {"Start Trace", w.start_button},
            {"Start Ping", w.ping_button},
            {"Every hop", test::named<QCheckBox>(app, "every_hop_box")},
            {"Copy Output", w.copy_button},
            {"Output Folder", w.folder_button},
            {"Settings", w.settings_button},
            {"left output", w.outputs.at("left")},
            {"right output", w.outputs.at("right")},
            {"left status", w.lane_status.at("left")},
            {"right status", w.lane_status.at("right")},
            {"status line", w.status_label},
            {"remote indicator", w.remote_indicator},
            {"capture indicator", w.npcap_indicator},
        };
    }

    // Where a widget is in the window's content, which may be taller than the window and scroll.
    static QRect in_content(const App& app, QWidget* widget)
    {
        QWidget* content = app.centralWidget();
        if (auto* area = qobject_cast<QAbstractScrollArea*>(content))
            content = area->viewport();
        return QRect(widget->mapTo(content, QPoint(0, 0)), widget->size());
    }

    // The first frame around `widget` that clips it: its card, or the window's content.
    static QWidget* clip_frame(QWidget* widget)
    {
        for (QWidget* parent = widget->parentWidget(); parent != nullptr; parent = parent->parentWidget())
            if (parent->objectName() == QLatin1String("card") || parent->objectName() == QLatin1String("footer") ||
                parent->objectName() == QLatin1String("action_row"))
                return parent;
        return nullptr;
    }

    void expect_fits(const App& app)
    {
        const std::vector<Part> all = parts(app);
        for (const Part& part : all)
        {
            SCOPED_TRACE(part.name);
            ASSERT_NE(part.widget, nullptr);
            EXPECT_TRUE(part.widget->isVisible());
            // Not squeezed below what it asks for, nor cut off by the frame around it.
            // Boxes that scroll ask for no particular size; what they were given must still hold.
            const bool scrolls = qobject_cast<QAbstractScrollArea*>(part.widget) != nullptr;
            const bool ignored = part.widget->sizePolicy().horizontalPolicy() == QSizePolicy::Ignored;
            const QSize hint = part.widget->minimumSizeHint();
            EXPECT_GE(part.widget->height(), std::max(part.widget->minimumHeight(), scrolls ? 0 : hint.height()));
            EXPECT_GE(part.widget->width(),
                      std::max(part.widget->minimumWidth(), scrolls || ignored ? 0 : hint.width()));
            if (QWidget* frame = clip_frame(part.widget))
            {
                const QRect inside(part.widget->mapTo(frame, QPoint(0, 0)), part.widget->size());
                EXPECT_TRUE(frame->rect().contains(inside))
                    << "at " << inside.x() << "," << inside.y() << " " << inside.width() << "x" << inside.height()
                    << " in a frame of " << frame->width() << "x" << frame->height();
            }
        }
        for (std::size_t i = 0; i < all.size(); ++i)
            for (std::size_t j = i + 1; j < all.size(); ++j)
            {
                const QRect a = in_content(app, all[i].widget);
                const QRect b = in_content(app, all[j].widget);
                EXPECT_FALSE(a.intersects(b)) << all[i].name << " overlaps " << all[j].name;
            }
        // The port label's words fit beside or above the field, not under a check box.
        const test::WindowWidgets w = ui(app);
        EXPECT_GE(w.port_label->contentsRect().width(),
                  w.port_label->fontMetrics().horizontalAdvance(w.port_label->text()));
        // Output boxes show a few lines; the panes keep the height they were given.
        for (const char* lane : {"left", "right"})
            EXPECT_GE(w.outputs.at(lane)->height(), 64) << lane;
        EXPECT_GE(w.info_output->height(), 120);
        EXPECT_GE(w.targets->viewport()->height(), w.targets->fontMetrics().height()) << "destination box clipped";
    }

    EnvGuard env_;
    fs::path root_;
    std::unique_ptr<App> app_;
};

TEST_F(WindowLayoutTest, FitsEverySizeDownToTheMinimum)
{
    // A 1600x1000 screen: at scale 2 the window's minimum is 776x452 logical pixels.
    App& app = make(QSize(1600, 1000));
    const QSize minimum = app.minimumSize();
    for (const QSize size : {minimum, QSize(minimum.width(), 600), QSize(900, minimum.height()), QSize(900, 540),
                             QSize(1100, 760), app.maximumSize().boundedTo(QSize(1576, 952))})
    {
        const QSize wanted = size.expandedTo(minimum);
        SCOPED_TRACE(testing::Message() << wanted.width() << "x" << wanted.height() << " at scale "
                                        << HOPWATCH_TEST_SCALE);
        resize_and_settle(wanted);
        expect_fits(app);
        if (const char* folder = std::getenv("HOPWATCH_SCREENSHOTS"))
        {
            const QString path = QDir(folder).filePath(
                QString("window_%1x%2_scale%3.png").arg(wanted.width()).arg(wanted.height()).arg(HOPWATCH_TEST_SCALE));
            EXPECT_TRUE(app.grab().save(path)) << path.toStdString();
        }
    }
}

TEST_F(WindowLayoutTest, AtTheUsualMinimumEverythingShowsWithoutScrolling)
{
    // 900x540 logical pixels, the minimum on any screen of at least 924x588.
    App& app = make(QSize(1920, 1080) * HOPWATCH_TEST_SCALE);
    ASSERT_EQ(app.minimumSize(), QSize(900, 540));
    // Text in every box and a long status line, as after a run.
    const test::WindowWidgets w = ui(app);
    w.targets->setPlainText("8.8.8.8, example.com, https://example.org/status");
    w.info_output->setPlainText("Local IP: 192.0.2.10\nGateway: 192.0.2.1\nDNS: 192.0.2.53\n\nPublic IP: 203.0.113.7");
    for (const char* lane : {"left", "right"})
        w.outputs.at(lane)->setPlainText(
            QString("> tracert -w 1000 -d 8.8.8.8\n\n  1    <1 ms  192.0.2.1\n").repeated(20));
    app.set_status(QStringLiteral("Ready — TCP traceroute may require running this app as root or with the CAP_NET_RAW "
                                  "capability."));
    resize_and_settle(app.minimumSize());
    auto* area = qobject_cast<QAbstractScrollArea*>(app.centralWidget());
    ASSERT_NE(area, nullptr);
    EXPECT_EQ(area->verticalScrollBar()->maximum(), 0);
    EXPECT_EQ(area->horizontalScrollBar()->maximum(), 0);
    expect_fits(app);
}

TEST_F(WindowLayoutTest, ContentTallerThanTheWindowScrolls)
{
    App& app = make(QSize(1600, 1000));
    resize_and_settle(app.minimumSize());
    auto* area = qobject_cast<QAbstractScrollArea*>(app.centralWidget());
    ASSERT_NE(area, nullptr) << "the window's content cannot scroll";
    const test::WindowWidgets w = ui(app);
    // The footer is below the fold at the minimum height, and scrolling brings it into view.
    QScrollBar* bar = area->verticalScrollBar();
    bar->setValue(bar->maximum());
    QCoreApplication::processEvents();
    const QRect footer = in_content(app, w.footer);
    EXPECT_TRUE(area->viewport()->rect().contains(footer));
}

// Pixels of the keyboard-focus colour in a widget's picture.
int focus_pixels(QWidget* widget)
{
    const QImage image = widget->grab().toImage();
    int count = 0;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x)
        {
            const QColor pixel = image.pixelColor(x, y);
            if (std::abs(pixel.red() - CheckBox::FOCUS.red()) < 24 &&
                std::abs(pixel.green() - CheckBox::FOCUS.green()) < 24 &&
                std::abs(pixel.blue() - CheckBox::FOCUS.blue()) < 24)
                ++count;
        }
    return count;
}

TEST_F(WindowLayoutTest, TabbingThroughTheCheckBoxesShowsAFocusRing)
{
    App& app = make(QSize(1920, 1080));
    resize_and_settle(QSize(1100, 840));
    app.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&app));
    const test::WindowWidgets w = ui(app);
    w.targets->setFocus(Qt::OtherFocusReason);
    std::vector<QCheckBox*> reached;
    for (int n = 0; n < 12 && reached.size() < 4; ++n)
    {
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
        if (auto* box = qobject_cast<QCheckBox*>(QApplication::focusWidget()))
            reached.push_back(box);
    }
    ASSERT_GE(reached.size(), 2u) << "Tab does not reach the check boxes";
    for (QCheckBox* box : reached)
    {
        box->setFocus(Qt::TabFocusReason);
        SCOPED_TRACE(box->text().toStdString());
        EXPECT_GT(focus_pixels(box), 2 * box->height()) << "no focus ring";
    }
    if (const char* folder = std::getenv("HOPWATCH_SCREENSHOTS"))
    {
        EXPECT_TRUE(app.grab().save(QDir(folder).filePath("window_focus_ring.png")));
    }
    // A click gives focus without a ring, as in a browser.
    QTest::mouseClick(w.nslookup_box, Qt::LeftButton, {}, QPoint(5, w.nslookup_box->height() / 2));
    ASSERT_TRUE(w.nslookup_box->hasFocus());
    EXPECT_EQ(focus_pixels(w.nslookup_box), 0);
}

// WCAG's contrast ratio of two colours.
double contrast(const QColor& a, const QColor& b)
{
    const auto luminance = [](const QColor& color) {
        const auto channel = [](double value) {
            return value <= 0.03928 ? value / 12.92 : std::pow((value + 0.055) / 1.055, 2.4);
        };
        return 0.2126 * channel(color.redF()) + 0.7152 * channel(color.greenF()) + 0.0722 * channel(color.blueF());
    };
    const double first = luminance(a) + 0.05;
    const double second = luminance(b) + 0.05;
    return std::max(first, second) / std::min(first, second);
}

TEST_F(WindowLayoutTest, ASelectedTabUnderThePointerStaysReadable)
{
    PaneHarness pane(QSize(700, 300));
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&pane.window()));
    pane.view->activate({"dns.google", "ab"});
    for (const auto& [host, selected] : {std::pair{"dns.google", true}, std::pair{"ab", false}})
    {
        SCOPED_TRACE(host);
        QPushButton* tab = pane.view->button(host);
        ASSERT_NE(tab, nullptr);
        ASSERT_EQ(pane.view->selected() == host, selected);
        QTest::mouseMove(tab, tab->rect().center());
        QTRY_VERIFY_WITH_TIMEOUT(tab->underMouse(), 2000);
        const QImage image = tab->grab().toImage();
        const QColor fill = image.pixelColor(3, image.height() / 2);
        const QColor text = tab->palette().color(QPalette::ButtonText);
        EXPECT_GE(contrast(fill, selected ? QColor(0x15, 0x15, 0x15) : QColor(0xf6, 0xb7, 0x6c)), 4.5)
            << "fill " << fill.name().toStdString() << " text " << text.name().toStdString();
        if (const char* folder = std::getenv("HOPWATCH_SCREENSHOTS"))
        {
            EXPECT_TRUE(pane.window().grab().save(
                QDir(folder).filePath(QString("ping_tab_hover_%1.png").arg(selected ? "selected" : "other"))));
        }
    }
}

} // namespace
} // namespace hopwatch
