// The footer buttons' actions: the cloud button creating and copying the device key against the stand-in
// service, and the capture button giving traceroute its raw-socket capability through a stand-in pkexec.
#include "../cloud/fake_cloud.h"
#include "common/url.h"
#include "platform/capture_driver.h"
#include "platform/host_addresses.h"
#include "updates/updates.h"
#include "window_fixture.h"
#include "window_widgets.h"
#include "../support/features.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QLabel>
#include <QPushButton>

#include <fstream>

#include <sys/stat.h>
#include <unistd.h>

namespace hopwatch::test
{
namespace
{

namespace fs = std::filesystem;

class FooterTest : public WindowTest
{
protected:
    App& with_cloud()
    {
        AppOptions given = options();
        given.services = [this](ServicesOptions& services) {
            services.cloud_endpoint = CloudEndpoint{cloud.origin(), test_certificates() / "ca.pem"};
        };
        return make(std::move(given));
    }

    FakeCloud cloud{test_certificates()};
};

TEST_F(FooterTest, CloudButtonCreatesAKeyOnceAndCopiesItWhenReady)
{
    HOPWATCH_NEEDS_CLOUD_LINK();
    App& app = with_cloud();
    QGuiApplication::clipboard()->setText("before");
    // The answer is held back so that the second click lands while the key is being made.
    cloud.misbehave({{"path", "/api/device/register"}, {"delay", 1}});
    ui(app).remote_indicator->click();
    EXPECT_TRUE(app.copy_key_pending());
    EXPECT_EQ(app.status().toStdString(), "Creating a remote-access key\u2026");
    ui(app).remote_indicator->click();

    ASSERT_TRUE(wait_for([&] { return !app.copy_key_pending(); }));
    const Json info = app.services().cloud().info();
    ASSERT_FALSE(info.at("share_key").get<std::string>().empty());
    EXPECT_EQ(QGuiApplication::clipboard()->text().toStdString(), info.at("share_key").get<std::string>());
    EXPECT_EQ(app.status().toStdString(),
              "Remote-access key copied. Add it to your account on " + url_host(ORIGIN) + ".");
    const Json registered = cloud.requests("/api/device/register");
    ASSERT_EQ(registered.size(), 1u) << "the second click asked for no second key";
    EXPECT_EQ(registered.at(0).at("body").at("name"), platform::host_name());
    EXPECT_TRUE(dialogs_.shown.empty());

    // With a key, a click copies it at once.
    QGuiApplication::clipboard()->setText("other");
    ui(app).remote_indicator->click();
    EXPECT_FALSE(app.copy_key_pending());
    EXPECT_EQ(QGuiApplication::clipboard()->text().toStdString(), info.at("share_key").get<std::string>());
}

TEST_F(FooterTest, FailedKeyCreationShowsTheConnectionStatus)
{
    App& app = with_cloud();
    QGuiApplication::clipboard()->setText("before");
    cloud.misbehave({{"path", "/api/device/register"}, {"status", 500}});
    ui(app).remote_indicator->click();
    ASSERT_TRUE(wait_for([&] { return !app.copy_key_pending(); }));
    ASSERT_EQ(dialogs_.shown.size(), 1u);
    EXPECT_EQ(dialogs_.shown[0].kind, MessageKind::error);
    EXPECT_EQ(dialogs_.shown[0].title, "Remote-access key unavailable");
    const std::string status = app.services().cloud().info().at("status");
    EXPECT_NE(status, "Generating device key\u2026");
    EXPECT_EQ(dialogs_.shown[0].text.toStdString(), status);
    EXPECT_EQ(QGuiApplication::clipboard()->text(), "before");
}

// A link that the service ends on its side is said: the status line and a warning, once.
TEST_F(FooterTest, TheServiceEndingTheLinkIsSaid)
{
    HOPWATCH_NEEDS_CLOUD_LINK();
    App& app = with_cloud();
    ui(app).remote_indicator->click();
    ASSERT_TRUE(wait_for([&] { return !app.copy_key_pending(); }));
    ASSERT_TRUE(app.services().cloud().linked());
    dialogs_.shown.clear();
    cloud.misbehave({{"path", "/api/device/"}, {"status", 401}, {"error", "This device was removed from the account."}});
    ASSERT_TRUE(wait_for([&] { return !dialogs_.shown.empty(); }));
    const std::string notice = "Remote access ended: This device was removed from the account. Generate a new device "
                               "key in Settings > Remote Access to link this PC again.";
    EXPECT_EQ(dialogs_.shown[0].kind, MessageKind::warning);
    EXPECT_EQ(dialogs_.shown[0].title, "Remote access ended");
    EXPECT_EQ(dialogs_.shown[0].text.toStdString(), notice);
    EXPECT_EQ(app.status().toStdString(), notice);
    EXPECT_FALSE(app.services().cloud().linked());
    app.refresh_status_icons();
    EXPECT_EQ(dialogs_.shown.size(), 1u) << "said once";
}

// A remote job replaces what the user typed; the title says a remote account started the run.
TEST_F(FooterTest, ARemoteJobSaysThatARemoteAccountStartedIt)
{
    HOPWATCH_NEEDS_CLOUD_LINK();
    App& app = with_cloud();
    ui(app).remote_indicator->click();
    ASSERT_TRUE(wait_for([&] { return !app.copy_key_pending(); }));
    const QString title = app.windowTitle();
    app.services().action("cloud_start", Json{{"id", "job-1"},
                                              {"device_id", app.services().cloud().device_id()},
                                              {"options",
                                               {{"destinations", "192.0.2.1"},
                                                {"port", 443},
                                                {"operation", "trace"},
                                                {"public_info", false},
                                                {"trace_all_ips", false},
                                                {"enable_tracert", true},
                                                {"enable_tracetcp", false}}}});
    ASSERT_TRUE(app.controller().running());
    EXPECT_EQ(app.windowTitle(), title + QStringLiteral(" \u2014 running a job from a remote account"));
    wait_until_idle();
    EXPECT_EQ(app.windowTitle(), title) << "a run of the user's own has the plain title";
}

// A copy of the system's traceroute in a folder that only root can change, reached through a link on
// PATH, and a pkexec on PATH that records its arguments and ends with the code the test chose; for 0 it
// runs the command it was given.
class CaptureGrantTest : public WindowTest
{
protected:
    void SetUp() override
    {
        WindowTest::SetUp();
        std::error_code error;
        const fs::path system_traceroute = fs::canonical("/usr/sbin/traceroute", error);
        setcap_ = platform::find_setcap();
        if (error || setcap_.empty())
            GTEST_SKIP() << "needs the traceroute and libcap2-bin packages";
        if (::geteuid() != 0)
            GTEST_SKIP() << "needs root: setcap runs, and the copy needs a folder only root can change";
        // The temporary folder is open to every user, so the copy lives below /run instead.
        std::string pattern = "/run/hopwatch-grant-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        system_ = pattern;
        fs::permissions(system_, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                     fs::perms::others_read | fs::perms::others_exec);
        fs::create_directories(root_ / "bin");
        copy_ = system_ / "traceroute.db";
        fs::copy_file(system_traceroute, copy_);
        fs::create_symlink(copy_, root_ / "bin" / "traceroute");
        const fs::path bin = root_ / "bin";
        std::ofstream(bin / "pkexec") << "#!/bin/sh\n"
                                      << "printf '%s\\n' \"$@\" > '" << (bin / "argv").string() << "'\n"
                                      << "code=$(/bin/cat '" << (bin / "exit-code").string() << "')\n"
                                      << "[ \"$code\" = 0 ] && exec \"$@\"\n"
                                      << "[ \"$code\" = 1 ] && echo 'Failed to set capabilities on file' >&2\n"
                                      << "exit \"$code\"\n";
        fs::permissions(bin / "pkexec", fs::perms::owner_all);
        env_.set("PATH", bin.string());
    }

    App& window()
    {
        AppOptions given = options();
        given.tcp_traceroute_missing = [copy = copy_] {
            return platform::file_grants_net_raw(copy) ? std::string()
                                                       : "TCP tracing requires root, the CAP_NET_RAW capability, or "
                                                         "cap_net_raw+ep on " +
                                                             copy.string() + ".";
        };
        return make(std::move(given));
    }

    void TearDown() override
    {
        WindowTest::TearDown();
        std::error_code ignored;
        if (!system_.empty())
            fs::remove_all(system_, ignored);
    }

    std::vector<std::string> pkexec_argv() const
    {
        std::ifstream in(root_ / "bin" / "argv");
        std::vector<std::string> lines;
        for (std::string line; std::getline(in, line);)
            lines.push_back(line);
        return lines;
    }

    fs::path setcap_;
    fs::path system_;
    fs::path copy_;
};

TEST_F(CaptureGrantTest, CaptureButtonGivesTracerouteRawSocketsAfterAConfirmation)
{
    App& app = window();
    const std::string path = copy_.string();
    const QString title = QStringLiteral("TCP traceroute permission");
    struct Case
    {
        const char* name;
        const char* exit_code;
        bool confirmed;
        bool from_tcp_option;
        MessageKind kind;
        std::string text; // empty: no outcome box
        bool installed;
    };
    const std::string refused = "Administrator approval was refused or failed. " + path + " was not changed.";
    const std::string granted = path + " now has cap_net_raw+ep. TCP tracing is available.";
    for (const Case& c : {
             Case{"declined", "0", false, false, MessageKind::information, "", false},
             Case{"authentication dismissed", "126", true, false, MessageKind::warning, refused, false},
             Case{"authentication failed", "127", true, false, MessageKind::warning, refused, false},
             Case{"setcap failed", "1", true, false, MessageKind::error,
                  "Could not give " + path + " cap_net_raw+ep (exit code 1): Failed to set capabilities on file",
                  false},
             Case{"granted from the button", "0", true, false, MessageKind::information, granted, true},
             Case{"granted from the TCP option", "0", true, true, MessageKind::information, granted, true},
         })
    {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(std::system((setcap_.string() + " -r '" + path + "' 2>/dev/null; true").c_str()), 0);
        app.refresh_status_icons();
        ASSERT_TRUE(ui(app).npcap_indicator->isEnabled()) << "missing: the button is clickable";
        std::ofstream(root_ / "bin" / "exit-code") << c.exit_code << "\n";
        fs::remove(root_ / "bin" / "argv");
        dialogs_.shown.clear();
        dialogs_.yes = c.confirmed;

        if (c.from_tcp_option)
            ui(app).tracetcp_box->click();
        else
            ui(app).npcap_indicator->click();
        ASSERT_FALSE(dialogs_.shown.empty());
        EXPECT_EQ(dialogs_.shown[0].title, "Allow TCP traceroutes");
        const std::string question = dialogs_.shown[0].text.toStdString();
        EXPECT_NE(question.find("giving " + path + " the file capability cap_net_raw+ep"), std::string::npos)
            << question;
        EXPECT_NE(question.find("pkexec " + setcap_.string() + " cap_net_raw+ep " + path), std::string::npos);
        if (!c.confirmed)
        {
            EXPECT_FALSE(app.capture_grant().busy());
            EXPECT_FALSE(fs::exists(root_ / "bin" / "argv"));
            continue;
        }
        EXPECT_TRUE(app.capture_grant().busy());
        EXPECT_EQ(app.npcap_indicator_hint().toStdString(),
                  "Waiting for administrator approval to give " + path + " cap_net_raw+ep\u2026");
        ASSERT_TRUE(wait_for([&] { return !app.capture_grant().busy(); }));

        EXPECT_EQ(pkexec_argv(), (std::vector<std::string>{setcap_.string(), "cap_net_raw+ep", path}));
        ASSERT_EQ(dialogs_.shown.size(), 2u);
        EXPECT_EQ(dialogs_.shown[1].kind, c.kind);
        EXPECT_EQ(dialogs_.shown[1].title, title);
        EXPECT_EQ(dialogs_.shown[1].text.toStdString(), c.text);
        EXPECT_EQ(app.status().toStdString(), c.text);
        EXPECT_EQ(platform::file_grants_net_raw(copy_), c.installed);
        EXPECT_EQ(ui(app).npcap_indicator->isEnabled(), !c.installed);
        EXPECT_EQ(ui(app).tracetcp_box->isChecked(), c.installed && c.from_tcp_option)
            << "only a grant asked for by the TCP option switches it on";
        if (ui(app).tracetcp_box->isChecked())
            ui(app).tracetcp_box->click();
    }
}

// A traceroute that another user could change is never given raw sockets: the button says why and pkexec
// is not asked.
TEST_F(CaptureGrantTest, ATracerouteOthersCanChangeIsNotOffered)
{
    App& app = window();
    struct Case
    {
        const char* name;
        std::function<fs::path()> arrange; // the file the link on PATH leads to
        std::string reason;
    };
    const fs::path user_copy = root_ / "user" / "traceroute";
    const Case cases[] = {
        {"owned by a user",
         [&] {
             fs::create_directories(user_copy.parent_path());
             fs::copy_file(copy_, user_copy, fs::copy_options::overwrite_existing);
             EXPECT_EQ(::chown(user_copy.c_str(), 65534, 65534), 0);
             return user_copy;
         },
         user_copy.string() + " belongs to nobody, not root."},
        {"root's file in a folder others can write",
         [&] {
             fs::permissions(system_, fs::perms::others_write, fs::perm_options::add);
             return copy_;
         },
         "The folder " + system_.string() + " can be changed by other users."},
        {"root's file in the temporary folder",
         [&] {
             fs::create_directories(root_ / "root");
             fs::copy_file(copy_, root_ / "root" / "traceroute", fs::copy_options::overwrite_existing);
             return root_ / "root" / "traceroute";
         },
         "The folder " + fs::temp_directory_path().string() + " can be changed by other users."},
        {"a file others can write",
         [&] {
             fs::permissions(copy_, fs::perms::group_write, fs::perm_options::add);
             return copy_;
         },
         "The file " + copy_.string() + " can be changed by other users."},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        fs::remove(root_ / "bin" / "traceroute");
        fs::create_symlink(c.arrange(), root_ / "bin" / "traceroute");
        fs::remove(root_ / "bin" / "argv");
        std::ofstream(root_ / "bin" / "exit-code") << "0\n";
        dialogs_.shown.clear();
        ui(app).npcap_indicator->click();
        ASSERT_EQ(dialogs_.shown.size(), 1u);
        EXPECT_EQ(dialogs_.shown[0].kind, MessageKind::warning);
        EXPECT_EQ(dialogs_.shown[0].title, "TCP traceroute permission");
        const std::string text = dialogs_.shown[0].text.toStdString();
        EXPECT_NE(text.find("only to a traceroute that root alone can change. " + c.reason), std::string::npos)
            << text;
        EXPECT_NE(app.npcap_indicator_hint().toStdString().find(c.reason), std::string::npos);
        EXPECT_FALSE(app.capture_grant().busy());
        EXPECT_FALSE(fs::exists(root_ / "bin" / "argv")) << "pkexec was not asked";
        EXPECT_FALSE(platform::file_grants_net_raw(c.arrange()));
        fs::permissions(system_, fs::perms::others_write, fs::perm_options::remove);
        fs::permissions(copy_, fs::perms::group_write, fs::perm_options::remove);
    }
    // The same file once only root can change it is offered.
    fs::remove(root_ / "bin" / "traceroute");
    fs::create_symlink(copy_, root_ / "bin" / "traceroute");
    dialogs_.shown.clear();
    dialogs_.yes = false;
    ui(app).npcap_indicator->click();
    ASSERT_EQ(dialogs_.shown.size(), 1u);
    EXPECT_EQ(dialogs_.shown[0].title, "Allow TCP traceroutes");
}

} // namespace
} // namespace hopwatch::test
