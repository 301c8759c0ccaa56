// Questions the window asks on its own, with the real Qt message boxes: they must not hold the desktop
// tick, so browsers and cloud jobs are still served while one is open.
#include "window_fixture.h"

#include "../support/https_stand_in.h"

#include "common/url.h"
#include "desktop/capture_grant.h"
#include "fake_commands.h"
#include "platform/capture_driver.h"
#include "updates/updates.h"
#include "../support/features.h"

#include <QApplication>
#include <QMessageBox>
#include <QPushButton>
#include <QTimer>

#include <cstdlib>
#include <future>

namespace hopwatch::test
{
namespace
{

using namespace std::chrono_literals;

// Walks Qt's list of top-level widgets and returns the first visible message box, or null when
// there is none. The visibility check matters because a box that was closed can stay in that list
// until it is deleted. The tests poll this both for a question to appear and for it to go away.
QMessageBox* open_box()
{
    for (QWidget* widget : QApplication::topLevelWidgets())
        if (auto* box = qobject_cast<QMessageBox*>(widget); box != nullptr && box->isVisible())
            return box;
    return nullptr;
}

class WindowQuestionsTest : public WindowTest
{};

TEST_F(WindowQuestionsTest, TheBridgeIsServedWhileTheUpdateQuestionIsOpen)
{
    HOPWATCH_NEEDS_UPDATER();
    const std::string name = release_filename("9.9.9", platform::native_installer_kind());
    // Serves just the checksum list: 64 hex digits, the length of a SHA-256, then two spaces and
    // the installer's name. Every other path gets a 404.
    hopwatch::testing::HttpsStandIn site(url_host(ORIGIN), [name](const std::string& path) {
        hopwatch::testing::Reply reply;
        if (path == "/downloads/SHA256.txt")
            reply.body = std::string(64, 'a') + "  " + name + "\n";
        else
            reply.status = "404 Not Found";
        return reply;
    });
    AppOptions given = options();
    given.dialogs.reset(); // the real message boxes
    given.services = [&site](ServicesOptions& services) {
        services.request_wait = 3000ms;
        services.updates.route.connect_to = url_host(ORIGIN) + ":443:127.0.0.1:" + std::to_string(site.port());
        services.updates.route.ca_file = site.certificate();
    };
    App& app = make(std::move(given));
    // A question that blocked would never give this test back its turn: close it then, whatever happens.
    QTimer guard;
    guard.setSingleShot(true);
    // A modal box runs an event loop of its own that still fires timers, so this closes the box
    // even while the test body is stuck behind it.
    QObject::connect(&guard, &QTimer::timeout, [] {
        if (QMessageBox* box = open_box())
            box->reject();
    });
    // Longer than the longest single wait below, which is 10 seconds.
    guard.start(15000);

    app.services().updates().check(false);
    ASSERT_TRUE(wait_for([] { return open_box() != nullptr; }, 10000)) << app.services().updates().status();
    QMessageBox* box = open_box();
    EXPECT_EQ(box->windowTitle(), "Hopwatch update available");
    EXPECT_FALSE(box->text().contains("Setup will close Hopwatch")) << box->text().toStdString();
    if (const char* folder = std::getenv("HOPWATCH_SCREENSHOTS"))
        box->grab().save(QString(folder) + "/update_question.png");

    // Called from a second thread, because this one has to keep pumping events for the tick that
    // serves the request.
    auto answer = std::async(std::launch::async, [&app] { return app.services().bridge("show", Json::object()); });
    // A zero wait only polls the future; wait_for pumps events between polls.
    ASSERT_TRUE(wait_for([&] { return answer.wait_for(0s) == std::future_status::ready; }, 10000));
    EXPECT_NO_THROW(answer.get()) << "the tick went on while the question was open";
    // The same pointer: the box was not closed and replaced by another while the request was
    // served.
    EXPECT_EQ(open_box(), box) << "and the question is still there";

    box->button(QMessageBox::No)->click();
    ASSERT_TRUE(wait_for([] { return open_box() == nullptr; }, 5000));
    EXPECT_EQ(app.services().updates().status(), "Hopwatch 9.9.9 is available.");
    EXPECT_FALSE(app.services().updates().busy());
}

// A browser asking for the capture driver gets the raw-socket question on the PC; the request is answered
// at once and the question waits for the user there.
TEST_F(WindowQuestionsTest, TheRawSocketQuestionForABrowserDoesNotHoldTheBridge)
{
    const platform::TracerouteReadiness readiness = platform::traceroute_readiness();
    // An empty refusal means the grant is possible. It is asked last, so it always gets a path
    // that was found.
    if (readiness.traceroute.empty() || platform::find_setcap().empty() ||
        !platform::grant_refusal(readiness.traceroute).empty())
        GTEST_SKIP() << "needs the system's traceroute and setcap";
    // A non-empty reason makes TCP traceroutes count as unable to run, which gives the window
    // something to ask about.
    AppOptions given = options(FakeCommands{}.make(), "TCP tracing requires root.");
    given.dialogs.reset();
    given.services = [](ServicesOptions& services) { services.request_wait = 3000ms; };
    App& app = make(std::move(given));
    QTimer guard;
    guard.setSingleShot(true);
    QObject::connect(&guard, &QTimer::timeout, [] {
        if (QMessageBox* box = open_box())
            box->reject();
    });
    guard.start(15000);

    auto answer =
        std::async(std::launch::async, [&app] { return app.services().bridge("install_npcap", Json::object()); });
    ASSERT_TRUE(wait_for([&] { return answer.wait_for(0s) == std::future_status::ready; }, 10000));
    EXPECT_NO_THROW(answer.get());
    // Read without waiting: the question has to be open by the time the request is answered.
    QMessageBox* box = open_box();
    ASSERT_NE(box, nullptr);
    EXPECT_EQ(box->windowTitle(), "Allow TCP traceroutes");
    box->button(QMessageBox::No)->click();
    ASSERT_TRUE(wait_for([] { return open_box() == nullptr; }, 5000));
    EXPECT_FALSE(app.capture_grant().busy());
}

} // namespace
} // namespace hopwatch::test
