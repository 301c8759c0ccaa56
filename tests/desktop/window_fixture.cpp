#include "window_fixture.h"

#include "common/url.h"
#include "updates/updates.h"

#include <QDeadlineTimer>
#include <QTest>

#include <fstream>
#include <random>
#include <sstream>

namespace hopwatch::test
{

namespace fs = std::filesystem;

void WindowTest::SetUp()
{
    test_application();
    std::random_device random;
    root_ = fs::temp_directory_path() / ("hopwatch-window-" + std::to_string(random()));
    fs::create_directories(root_);
    env_.set("LOCALAPPDATA", root_.string());
    // A settings save writes the start-at-sign-in entry: keep it inside the test's folder.
    env_.set("XDG_CONFIG_HOME", (root_ / "config").string());
}

void WindowTest::TearDown()
{
    if (app_)
    {
        app_->stop();
        if (app_->controller().running())
            wait_until_idle();
    }
    app_.reset();
    std::error_code error;
    fs::remove_all(root_, error);
}

AppOptions WindowTest::options(const DiagnosticCommands& commands, const std::string& tcp_missing)
{
    AppOptions options;
    options.dialogs = std::make_unique<RecordingDialogs>(dialogs_);
    options.tcp_traceroute_missing = [tcp_missing] { return tcp_missing; };
    options.is_administrator = [] { return true; };
    options.work_area = QSize(1920, 1080);
    options.commands = commands;
    options.open_folder = [this](const fs::path& folder) {
        opened_folders_.push_back(folder);
        return true;
    };
    return options;
}

App& WindowTest::make(AppOptions options)
{
    // The automatic update check must never reach the real update site: it goes to a loopback port
    // and trusts no certificate.
    options.services = [adjust = std::move(options.services)](ServicesOptions& services) {
        services.updates.route.connect_to = url_host(ORIGIN) + ":443:127.0.0.1:1";
        services.updates.route.ca_file = "/nonexistent/hopwatch-test-ca.pem";
        if (adjust)
            adjust(services);
    };
    app_ = std::make_unique<App>(std::move(options));
    app_->set_output_folder(root_ / "reports");
    return *app_;
}

App& WindowTest::make(const DiagnosticCommands& commands, const std::string& tcp_missing)
{
    return make(options(commands, tcp_missing));
}

bool wait_for(const std::function<bool()>& condition, int timeout_ms)
{
    QDeadlineTimer deadline(timeout_ms);
    while (!condition())
    {
        if (deadline.hasExpired())
            return false;
        QTest::qWait(10);
    }
    return true;
}

void WindowTest::wait_until_idle(int timeout_ms)
{
    ASSERT_TRUE(wait_for([this] { return !app_->controller().running(); }, timeout_ms)) << "the operation did not end";
}

std::string WindowTest::read_file(const fs::path& path) const
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

} // namespace hopwatch::test
