// The settings dialog over a real window and its desktop services: saving through apply_settings, the
// follow-up line, the update choice, the output folder and the remote-access buttons.
#include "window_fixture.h"
#include "window_widgets.h"

#include "browser/web_settings.h"
#include "desktop/settings_dialog.h"
#include "desktop/tooltip.h"
#include "desktop/tray.h"
#include "fake_cloud.h"
#include "platform/host_addresses.h"
#include "platform/secret_store.h"
#include "services/scrape_token.h"
#include "settings/settings.h"
#include "../support/features.h"

#include <QAction>
#include <QClipboard>
#include <QDir>
#include <QGuiApplication>
#include <QMenu>
#include <QScrollArea>
#include <QSystemTrayIcon>
#include <QLabel>
#include <QTabBar>
#include <QTabWidget>
#include <QTest>

#include <fstream>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace hopwatch::test
{
namespace
{

namespace fs = std::filesystem;

// The tray menu's item with this text, as a user finds it.
QAction* tray_item(App& app, const QString& text)
{
    // Walks the live menu, so the tray icon must exist: app.tray() is dereferenced unchecked, and
    // callers first assert or wait for a non-null tray.
    for (QAction* action : app.tray()->menu().actions())
        if (action->text() == text)
            return action;
    // A non-fatal failure, because gtest's ASSERT macros need a function that returns void; the
    // log then names the missing text before the null goes back.
    ADD_FAILURE() << "no tray item " << text.toStdString();
    return nullptr;
}

// Tests run in a fixed order: write_settings before the window is built, then make_window, then
// open, which clicks the real settings button. Widgets are looked up by Qt object name, so
// renaming one in the dialog breaks the lookups here, not the build.
class SettingsDialogTest : public WindowTest
{
protected:
    // Replaces the whole file with just the given keys, so whatever a test leaves out has to come
    // from the application's defaults. Call it before the window is made, since the window starts
    // from the stored file.
    void write_settings(const Json& settings)
    {
        // An ofstream creates the file but not its folders, so without this the write would
        // silently produce nothing.
        fs::create_directories(settings_path().parent_path());
        // The stream is a temporary: it is flushed and closed at the end of this statement, so a
        // window made next reads a complete file.
        std::ofstream(settings_path()) << settings.dump();
    }

    App& make_window(bool tray_host = true)
    {
        AppOptions with = options();
        // Captured by value because the parameter is gone once this function returns, while the
        // callback travels on with the options.
        with.tray_available = [tray_host] { return tray_host; };
        App& app = make(std::move(with));
        app.show();
        return app;
    }

    // Opens the dialog the way a user does, through the window's button. It also works while a
    // dialog is open, in which case the same object comes back. The reference dies with the
    // dialog, so don't use it after a close has been processed.
    SettingsDialog& open(App& app)
    {
        QTest::mouseClick(ui(app).settings_button, Qt::LeftButton);
        SettingsDialog* dialog = app.settings_dialog();
        EXPECT_NE(dialog, nullptr);
        return *dialog;
    }

    // Builds the object name from the settings key, so "tray" finds the child "box_tray". The
    // result is null when no child has that name or it is of another type.
    static CheckBox* box(SettingsDialog& dialog, const std::string& key)
    {
        return dialog.findChild<CheckBox*>(QString::fromStdString("box_" + key));
    }
    static QLineEdit* field(SettingsDialog& dialog, const std::string& key)
    {
        return dialog.findChild<QLineEdit*>(QString::fromStdString("field_" + key));
    }
    // Takes the full object name, with no prefix added, and looks for a push button unless the
    // caller names another widget type.
    template <class Widget = QPushButton> static Widget* widget(SettingsDialog& dialog, const char* name)
    {
        return dialog.findChild<Widget*>(QString::fromLatin1(name));
    }
};

// A loopback port that nothing listens on right now.
unsigned short free_port()
{
    const int socket = ::socket(AF_INET, SOCK_STREAM, 0);
    // Zero-initialising leaves the port at 0, which asks the kernel to pick an unused one at bind;
    // getsockname then reads the choice back into the same struct.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // getsockname uses this both ways: it must hold the buffer size on entry and receives the size
    // of the address written.
    socklen_t length = sizeof address;
    ::bind(socket, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::getsockname(socket, reinterpret_cast<sockaddr*>(&address), &length);
    ::close(socket);
    // The kernel stores the port in network byte order; callers put it in settings and text
    // fields, which need host order.
    return ntohs(address.sin_port);
}

TEST_F(SettingsDialogTest, OpensOnTheWebserverTabAndASecondOpenRaisesTheSameDialog)
{
    App& app = make_window();
    SettingsDialog& dialog = open(app);
    EXPECT_EQ(dialog.windowTitle(), "Hopwatch Settings");
    EXPECT_EQ(dialog.size(), QSize(620, 680));
    EXPECT_EQ(dialog.minimumSize(), QSize(570, 600));
    EXPECT_EQ(dialog.parentWidget(), &app);
    auto* tabs = widget<QTabWidget>(dialog, "tabs");
    ASSERT_NE(tabs, nullptr);
    QStringList names;
    for (int n = 0; n < tabs->count(); ++n)
        names << tabs->tabText(n);
    EXPECT_EQ(names, QStringList({"Webserver", "Startup", "Output", "Remote Access", "Updates"}));
    EXPECT_EQ(tabs->currentIndex(), 0);
    // The rows start from the stored settings; the password never shows.
    EXPECT_EQ(field(dialog, "bind")->text(), "127.0.0.1");
    EXPECT_EQ(field(dialog, "http_port")->text(), "7464");
    EXPECT_EQ(field(dialog, "password")->text(), "");
    EXPECT_EQ(field(dialog, "password")->echoMode(), QLineEdit::Password);
    EXPECT_EQ(box(dialog, "windows_startup")->text(), "Start when I sign in") << "no Windows words on Linux";
    EXPECT_NE(tooltip_of(field(dialog, "https_port")), nullptr);
    EXPECT_EQ(widget<QLabel>(dialog, "certificate_fingerprint")->text(),
              "Certificate fingerprint (SHA-256): none yet; HTTPS makes one when it starts.");
    EXPECT_EQ(widget<QLabel>(dialog, "scrape_token")->text(),
              "Scrape token for /metrics: made when the web server starts.");

    // Leaves two marks on the open dialog, another tab and unsaved text. A second click that
    // rebuilt the dialog would lose the typed text.
    tabs->setCurrentIndex(2);
    field(dialog, "username")->setText("typed, not saved");
    QTest::mouseClick(ui(app).settings_button, Qt::LeftButton);
    EXPECT_EQ(app.settings_dialog(), &dialog);
    EXPECT_EQ(app.findChildren<SettingsDialog*>().size(), 1);
    EXPECT_EQ(field(dialog, "username")->text(), "typed, not saved") << "the open dialog was kept";

    // Closed, the next open builds a fresh dialog from the stored settings.
    dialog.close();
    // The dialog goes away through the event loop, not inside close(), so the test waits for the
    // pointer to clear. From here on the old reference must not be touched.
    ASSERT_TRUE(wait_for([&] { return app.settings_dialog() == nullptr; }, 5000));
    SettingsDialog& fresh = open(app);
    // No settings were written in this test, so "admin" is the default; the text typed into the
    // closed dialog was dropped.
    EXPECT_EQ(field(fresh, "username")->text(), "admin");
}

TEST_F(SettingsDialogTest, AnEmptyPasswordKeepsTheStoredHashAndASavedOneIsCleared)
{
    const std::string old_hash = password_hash("first secret", 1000);
    write_settings({{"webserver", {{"password_hash", old_hash}}}});
    App& app = make_window();
    SettingsDialog& dialog = open(app);

    // A visible change beside the empty password: if the new name reaches the file while the hash
    // stays the same, the save really ran and left the password alone.
    field(dialog, "username")->setText("boss");
    dialog.save();
    EXPECT_EQ(dialog.status(), "Settings saved.");
    // Read back from disk, so the check covers what was stored and not just what the dialog holds.
    Json stored = load_settings();
    EXPECT_EQ(stored.at("webserver").at("password_hash"), old_hash);
    EXPECT_EQ(stored.at("webserver").at("username"), "boss");

    // A refused password stays in the field for correcting, and nothing is saved.
    field(dialog, "password")->setText("short");
    // "short" has five characters, below the minimum of eight, so this save must be refused.
    dialog.save();
    EXPECT_EQ(dialog.status(), "Use an admin password of 8–256 characters.");
    EXPECT_EQ(field(dialog, "password")->text(), "short");
    EXPECT_EQ(load_settings().at("webserver").at("password_hash"), old_hash);

    field(dialog, "password")->setText("second secret");
    dialog.save();
    EXPECT_EQ(dialog.status(), "Settings saved.");
    EXPECT_EQ(field(dialog, "password")->text(), "");
    const std::string new_hash = load_settings().at("webserver").at("password_hash");
    // The file holds a hash, never the typed text, so the check goes through password_matches
    // instead of comparing strings.
    EXPECT_TRUE(password_matches("second secret", new_hash));
    // Disabled server: the follow-up says so.
    QTRY_COMPARE_WITH_TIMEOUT(dialog.status(), QString("Settings saved. Web server is disabled."), 5000);
}

TEST_F(SettingsDialogTest, RefusedStartupSettingsChangeNothing)
{
    // Without a tray host, so the second case can be refused. The first case must fail on the
    // combination of boxes alone, as its tray box is off.
    App& app = make_window(false);
    // The file's whole content is the baseline; comparing it afterwards catches a partly applied
    // save as well as a complete one.
    const std::string before = read_file(settings_path());
    SettingsDialog& dialog = open(app);
    struct Case
    {
        const char* name;
        bool tray;
        bool start_hidden;
        QString message;
    };
    const Case cases[] = {
        {"hidden without the tray", false, true, "Enable the system tray before starting hidden."},
        {"the tray without a tray host", true, false, "No system tray is available on this desktop."},
    };
    for (const Case& item : cases)
    {
        SCOPED_TRACE(item.name);
        // Ticked in both cases on purpose: an accepted save would create the autostart entry, so
        // its absence below shows that the refusal comes before any side effect.
        box(dialog, "windows_startup")->setChecked(true);
        // The same dialog serves both cases, so each box is set explicitly; otherwise a value from
        // the previous pass would carry over.
        box(dialog, "tray")->setChecked(item.tray);
        box(dialog, "start_hidden")->setChecked(item.start_hidden);
        dialog.save();
        EXPECT_EQ(dialog.status(), item.message);
        EXPECT_EQ(read_file(settings_path()), before);
        EXPECT_FALSE(fs::exists(root_ / "config" / "autostart" / "hopwatch.desktop"));
        EXPECT_EQ(app.tray(), nullptr);
    }
}

TEST_F(SettingsDialogTest, SavingRegistersTheStartAtSignInEntry)
{
    App& app = make_window();
    SettingsDialog& dialog = open(app);
    const fs::path entry = root_ / "config" / "autostart" / "hopwatch.desktop";
    box(dialog, "windows_startup")->setChecked(true);
    dialog.save();
    ASSERT_EQ(dialog.status(), "Settings saved.");
    const std::string text = read_file(entry);
    // /proc/self/exe links to the running test executable, which is the program the entry has to
    // start. The newlines on both sides pin the complete line, so an extra argument or a different
    // prefix fails too.
    EXPECT_NE(text.find("\nExec=" + fs::read_symlink("/proc/self/exe").string() + " --startup\n"), std::string::npos)
        << text;
    // The entry follows the box in both directions: saving with it cleared has to delete the file,
    // not just leave it unused.
    box(dialog, "windows_startup")->setChecked(false);
    dialog.save();
    EXPECT_FALSE(fs::exists(entry));
}

TEST_F(SettingsDialogTest, AfterASaveTheFollowUpNamesTheBrowserAddressOrTheServerError)
{
    App& app = make_window();
    SettingsDialog& dialog = open(app);
    // Kept in a variable because the expected address below needs it; the plain HTTP port is never
    // looked at again.
    const unsigned short https_port = free_port();
    box(dialog, "enabled")->setChecked(true);
    box(dialog, "https")->setChecked(true);
    field(dialog, "https_port")->setText(QString::number(https_port));
    field(dialog, "http_port")->setText(QString::number(free_port()));
    field(dialog, "password")->setText("a long secret");
    dialog.save();
    ASSERT_EQ(dialog.status(), "Settings saved.") << dialog.status().toStdString();
    const QString address = QString("Browser address: https://127.0.0.1:%1").arg(https_port);
    // The status changes twice: "Settings saved." as soon as save() returns, then the server's
    // result. The macro keeps the event loop running, without which the second text could not
    // arrive.
    QTRY_COMPARE_WITH_TIMEOUT(dialog.status(), address, 5000);
    ASSERT_NE(app.services().server(), nullptr);

    // A port another program listens on: the restart fails and the follow-up shows why.
    const int holder = ::socket(AF_INET, SOCK_STREAM, 0);
    // Port 0 again, but this socket stays open and listening until the end of the test.
    // free_port() would not do here, as it gives its port back before returning.
    sockaddr_in address_in{};
    address_in.sin_family = AF_INET;
    address_in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address_in;
    ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&address_in), sizeof address_in), 0);
    ASSERT_EQ(::listen(holder, 1), 0);
    ::getsockname(holder, reinterpret_cast<sockaddr*>(&address_in), &length);
    // Both HTTPS boxes are cleared so that the server has to use the plain HTTP port, the one that
    // is taken.
    box(dialog, "https")->setChecked(false);
    box(dialog, "force_https")->setChecked(false);
    field(dialog, "http_port")->setText(QString::number(ntohs(address_in.sin_port)));
    dialog.save();
    // The save itself succeeds even though the server cannot start: settings are stored first, and
    // the start error arrives later through the follow-up.
    EXPECT_EQ(dialog.status(), "Settings saved.");
    // Compares just the beginning, since the rest is the reason for the failure and its wording is
    // not fixed by this test.
    QTRY_VERIFY_WITH_TIMEOUT(dialog.status().startsWith("Web server could not start: "), 5000);
    ::close(holder);
}

// A user who clicks through the browser's warning on another computer can compare the fingerprint.
TEST_F(SettingsDialogTest, TheWebserverTabShowsTheCertificateFingerprint)
{
    write_settings({{"webserver",
                     {{"enabled", true},
                      {"https", true},
                      {"http_port", free_port()},
                      {"https_port", free_port()},
                      {"password_hash", password_hash("a secret", 1000)}}}});
    App& app = make_window();
    // The server is not assumed to be up when the window shows; the dialog is opened after it
    // runs, so the certificate and token exist by then.
    ASSERT_TRUE(wait_for([&] { return app.services().server() != nullptr; }, 5000));
    const std::string fingerprint =
        certificate_fingerprint(app.services().config(), settings_path().parent_path() / "tls");
    // A SHA-256 digest is 32 bytes: 64 hex digits plus 31 separators make 95 characters.
    ASSERT_EQ(fingerprint.size(), 95u);
    SettingsDialog& dialog = open(app);
    // The label splits the fingerprint into two equal rows. Sixteen bytes take 32 digits and 15
    // separators, so the first row is characters 0 to 46; the separator at 47 is replaced by the
    // line break, and the second row starts at 48.
    EXPECT_EQ(widget<QLabel>(dialog, "certificate_fingerprint")->text().toStdString(),
              "Certificate fingerprint (SHA-256), to compare with the one the browser shows:\n" +
                  fingerprint.substr(0, 47) + "\n" + fingerprint.substr(48));
    // The token Prometheus sends, the same the running server takes, kept for the next start.
    const std::string token = app.services().scrape_token();
    ASSERT_EQ(token.size(), 64u);
    EXPECT_EQ(widget<QLabel>(dialog, "scrape_token")->text().toStdString(),
              "Scrape token for /metrics (Prometheus's bearer token):\n" + token);
    // The file must hold the very token the running server uses; otherwise a scraper set up with
    // the shown value would be refused after a restart.
    EXPECT_EQ(load_scrape_token(settings_path().parent_path() / SCRAPE_TOKEN_FILE), token);
}

TEST_F(SettingsDialogTest, TheUpdateChoiceIsSavedAtOnceAndPutBackWhenTheSaveFails)
{
    HOPWATCH_NEEDS_UPDATER();
    App& app = make_window();
    SettingsDialog& dialog = open(app);
    CheckBox* updates = box(dialog, "check_updates");
    ASSERT_TRUE(updates->isChecked());
    QTest::mouseClick(updates, Qt::LeftButton);
    EXPECT_EQ(load_settings().at("check_updates"), false) << "saved without Save Settings";
    EXPECT_FALSE(app.services().update_enabled());

    // A settings file that cannot be replaced: the box goes back and says why.
    fs::remove(settings_path());
    // Puts a non-empty directory where the settings file belongs. A file cannot be renamed over or
    // opened in its place, so the next save is bound to fail.
    fs::create_directories(settings_path() / "in the way");
    // The box is unticked at this point, so the click ticks it; after the failed save it has to
    // return to unticked, and the service's own flag with it.
    QTest::mouseClick(updates, Qt::LeftButton);
    EXPECT_FALSE(updates->isChecked());
    EXPECT_FALSE(app.services().update_enabled());
    ASSERT_EQ(dialogs_.shown.size(), 1u);
    EXPECT_EQ(dialogs_.shown[0].kind, MessageKind::error);
    EXPECT_EQ(dialogs_.shown[0].title, "Settings not saved");
    EXPECT_FALSE(dialogs_.shown[0].text.isEmpty());

    // Check Now is there while no check runs, and the status line names the running version.
    EXPECT_TRUE(widget(dialog, "check_now_button")->isEnabled());
    EXPECT_TRUE(widget<QLabel>(dialog, "update_status")->text().startsWith("Installed version: "));
}

TEST_F(SettingsDialogTest, TheOutputFolderCannotChangeWhileARunIsGoing)
{
    FakeCommands fake;
    fake.hanging = {"192.0.2.9"};
    AppOptions with = options(fake.make());
    App& app = make(std::move(with));
    app.show();
    SettingsDialog& dialog = open(app);
    auto* path = widget<QLabel>(dialog, "folder_path");
    EXPECT_EQ(path->text().toStdString(), (root_ / "reports").string());

    ui(app).targets->setPlainText("192.0.2.9");
    app.start();
    ASSERT_TRUE(app.controller().running());
    // The folder answer is prepared before the refused click as well. If the dialog wrongly asked
    // for a folder it would get this one, so an unchanged output folder proves the refusal.
    dialogs_.next_folder = QString::fromStdString((root_ / "elsewhere").string());
    QTest::mouseClick(widget(dialog, "change_folder_button"), Qt::LeftButton);
    ASSERT_EQ(dialogs_.shown.size(), 1u);
    EXPECT_EQ(dialogs_.shown[0].title, "Trace running");
    EXPECT_EQ(dialogs_.shown[0].text, "Wait for the trace to finish before changing the output folder.");
    EXPECT_EQ(app.output_folder(), root_ / "reports");

    app.stop();
    // Stopping is not instant; clicking before the run has wound down would just bring the "Trace
    // running" message again.
    wait_until_idle();
    QTest::mouseClick(widget(dialog, "change_folder_button"), Qt::LeftButton);
    // The new folder has to show up in three places: the window, the dialog's label and the stored
    // settings.
    EXPECT_EQ(app.output_folder(), root_ / "elsewhere");
    EXPECT_EQ(path->text().toStdString(), (root_ / "elsewhere").string());
    EXPECT_EQ(load_settings().at("output_folder"), (root_ / "elsewhere").string());
}

TEST_F(SettingsDialogTest, RemoteAccessButtonsAskOnlyWhenLinkedAndTheRefreshShowsTheLink)
{
    App& app = make_window();
    // The callbacks below capture these locals by reference, so the test plays the remote service
    // simply by assigning to them. This first state has no account_status, and the dialog must
    // then fall back to its "None" text.
    Json info = {{"name", ""}, {"share_key", ""}, {"status", "Remote access is off."}};
    bool linked = false;
    std::vector<std::string> generated;
    int sign_outs = 0;
    RemoteAccess remote;
    remote.info = [&info] { return info; };
    remote.linked = [&linked] { return linked; };
    remote.generate_key = [&generated](const std::string& name) { generated.push_back(name); };
    remote.sign_out = [&sign_outs] { ++sign_outs; };
    auto* dialog = new SettingsDialog(app, app.services(), app.dialogs(), remote);
    dialog->show();

    auto* name = widget<QLineEdit>(*dialog, "device_name");
    EXPECT_EQ(name->text().toStdString(), platform::host_name()) << "an unnamed link starts with the host name";
    EXPECT_EQ(widget<QLabel>(*dialog, "remote_status")->text(), "Remote access is off.");
    EXPECT_EQ(widget<QLabel>(*dialog, "account_status")->text(), "Not connected to remote account : None");

    // No key yet: copying leaves the clipboard alone.
    QGuiApplication::clipboard()->setText("kept");
    QTest::mouseClick(widget(*dialog, "copy_key_button"), Qt::LeftButton);
    EXPECT_EQ(QGuiApplication::clipboard()->text(), "kept");

    name->setText("  Lab PC ");
    QTest::mouseClick(widget(*dialog, "generate_key_button"), Qt::LeftButton);
    EXPECT_TRUE(dialogs_.shown.empty()) << "an unlinked PC is not asked";
    // The dialog hands the typed name on unchanged, spaces included; tidying it is left to the
    // receiver.
    EXPECT_EQ(generated, std::vector<std::string>{"  Lab PC "});

    linked = true;
    // Nothing tells the dialog about this change. It has to ask info() again by itself, which is
    // why the next check waits for up to three seconds.
    info = {{"name", "Lab PC"},
            {"share_key", "hwk_0123456789"},
            {"status", "Connected."},
            {"account_status", "Connected to remote account : alice"}};
    QTRY_COMPARE_WITH_TIMEOUT(widget<QLineEdit>(*dialog, "device_key")->text(), QString("hwk_0123456789"), 3000);
    EXPECT_EQ(widget<QLabel>(*dialog, "account_status")->text(), "Connected to remote account : alice");
    QTest::mouseClick(widget(*dialog, "generate_key_button"), Qt::LeftButton);
    ASSERT_EQ(dialogs_.shown.size(), 1u);
    EXPECT_EQ(dialogs_.shown[0].title, "Regenerate device key");
    // The recorded answer is No until the test sets dialogs_.yes, so the list still holds just the
    // first, unlinked request.
    EXPECT_EQ(generated.size(), 1u) << "answered No: nothing regenerated";

    QTest::mouseClick(widget(*dialog, "copy_key_button"), Qt::LeftButton);
    EXPECT_EQ(QGuiApplication::clipboard()->text(), "hwk_0123456789");
    // Disabling asks first: No changes nothing, Yes signs out.
    QTest::mouseClick(widget(*dialog, "disable_remote_button"), Qt::LeftButton);
    // The list of shown messages is never cleared, so the count is cumulative: one for
    // regenerating, one for disabling.
    ASSERT_EQ(dialogs_.shown.size(), 2u);
    EXPECT_EQ(dialogs_.shown[1].title, "Disable Remote Access");
    EXPECT_EQ(sign_outs, 0);
    dialogs_.yes = true;
    QTest::mouseClick(widget(*dialog, "disable_remote_button"), Qt::LeftButton);
    EXPECT_EQ(sign_outs, 1);
}

// The buttons through the window's own cloud link, against the stand-in service on loopback.
TEST_F(SettingsDialogTest, RemoteAccessLinksRegeneratesAndDisablesThroughTheCloudService)
{
    HOPWATCH_NEEDS_CLOUD_LINK();
    // No session bus: the credentials go to the private file, and the tab says so.
    env_.set("DBUS_SESSION_BUS_ADDRESS", std::nullopt);
    // Clearing the bus address alone is not enough, because clients can also find the session bus
    // as the socket "bus" in this folder. Both are cleared before the window is made.
    env_.set("XDG_RUNTIME_DIR", std::nullopt);
    FakeCloud cloud(test_certificates());
    AppOptions with = options();
    with.services = [&cloud](ServicesOptions& services) {
        // Points the link at the loopback service and gives it the test CA certificate, since a
        // system's certificate store would not know that issuer.
        services.cloud_endpoint = CloudEndpoint{cloud.origin(), test_certificates() / "ca.pem"};
    };
    App& app = make(std::move(with));
    app.show();
    SettingsDialog& dialog = open(app);
    // Index 3 is Remote Access in the tab order that the first test pins.
    widget<QTabWidget>(dialog, "tabs")->setCurrentIndex(3);
    auto* key = widget<QLineEdit>(dialog, "device_key");
    auto* status = widget<QLabel>(dialog, "remote_status");
    auto* disable = widget(dialog, "disable_remote_button");
    const fs::path account = settings_path().parent_path() / "account.bin";
    EXPECT_EQ(status->text(), "Not signed in");
    EXPECT_FALSE(disable->isEnabled()) << "nothing linked yet";

    // A refused registration shows the service's message and links nothing.
    cloud.misbehave({{"path", "/api/device/register"}, {"status", 503}, {"error", "Service paused."}});
    QTest::mouseClick(widget(dialog, "generate_key_button"), Qt::LeftButton);
    ASSERT_TRUE(wait_for([&] { return status->text() == "Service paused."; })) << status->text().toStdString();
    EXPECT_TRUE(key->text().isEmpty());
    EXPECT_FALSE(disable->isEnabled());

    widget<QLineEdit>(dialog, "device_name")->setText("Lab PC");
    QTest::mouseClick(widget(dialog, "generate_key_button"), Qt::LeftButton);
    EXPECT_TRUE(dialogs_.shown.empty()) << "an unlinked PC is not asked";
    ASSERT_TRUE(wait_for([&] { return status->text().startsWith("Connected to localhost"); }))
        << status->text().toStdString();
    EXPECT_TRUE(status->text().contains("stored in a private file")) << status->text().toStdString();
    // back() picks the latest request: the refused attempt above was recorded too, so this one is
    // the second.
    EXPECT_EQ(cloud.requests("/api/device/register").back().at("body"), (Json{{"name", "Lab PC"}}));
    const QString first_key = key->text();
    EXPECT_FALSE(first_key.isEmpty());
    // The account file is sealed for this machine, so it has to be opened with the machine's
    // identity before it parses as JSON. The key inside must be the one on screen.
    EXPECT_EQ(Json::parse(platform::open_for_machine(read_file(account), platform::this_machine())).at("share_key"),
              first_key.toStdString());
    EXPECT_TRUE(disable->isEnabled());
    // The account name may arrive after the connection status, so it gets a wait of its own.
    ASSERT_TRUE(wait_for(
        [&] { return widget<QLabel>(dialog, "account_status")->text() == "Connected to remote account : alice"; }));
    if (const char* folder = std::getenv("HOPWATCH_SCREENSHOTS"))
    {
        EXPECT_TRUE(dialog.grab().save(QDir(folder).filePath("settings_remote_access_linked.png")));
    }

    // Regenerating asks first and keeps the device.
    dialogs_.yes = true;
    QTest::mouseClick(widget(dialog, "generate_key_button"), Qt::LeftButton);
    ASSERT_EQ(dialogs_.shown.size(), 1u);
    EXPECT_EQ(dialogs_.shown[0].title, "Regenerate device key");
    // The field may be empty while the new key is on its way; asking just for a difference from
    // the first key would accept that moment as success.
    ASSERT_TRUE(wait_for([&] { return !key->text().isEmpty() && key->text() != first_key; }));
    EXPECT_EQ(cloud.requests("/api/device/share-key").size(), 1u);
    // Still two, one refused and one accepted registration. The new key came through the share-key
    // request, so the device was not registered again.
    EXPECT_EQ(cloud.requests("/api/device/register").size(), 2u);

    // Disabling asks first, then forgets the link at once and withdraws it from the service.
    QTest::mouseClick(disable, Qt::LeftButton);
    ASSERT_EQ(dialogs_.shown.size(), 2u);
    EXPECT_EQ(dialogs_.shown[1].title, "Disable Remote Access");
    // Checked without waiting: the local link has to be gone as soon as the click returns, whether
    // or not the service has answered. The unlink request is waited for separately at the end.
    EXPECT_EQ(status->text(), "Signed out");
    EXPECT_TRUE(key->text().isEmpty());
    EXPECT_FALSE(disable->isEnabled());
    EXPECT_FALSE(fs::exists(account));
    EXPECT_EQ(cloud.wait("/api/device/unlink", 1).size(), 1u);
}

// The tray through the window, with the tray host answered by the test (offscreen has none).
TEST_F(SettingsDialogTest, TheTrayFollowsTheSavedSettingsAndItsClicksReachTheWindow)
{
    App& app = make_window();
    SettingsDialog& dialog = open(app);
    box(dialog, "tray")->setChecked(true);
    dialog.save();
    ASSERT_EQ(dialog.status(), "Settings saved.");
    ASSERT_NE(app.tray(), nullptr);
    EXPECT_EQ(app.tray()->icon().toolTip(), "Hopwatch by vorn");
    QStringList items;
    for (QAction* action : app.tray()->menu().actions())
        items << action->text();
    EXPECT_EQ(items, QStringList({"Open Hopwatch", "Stop Trace", "Exit"}));
    dialog.close();

    // Closing hides the window while the icon exists; the item and a left click bring it back.
    app.close();
    EXPECT_FALSE(app.isVisible());
    // Hiding to the tray must not count as shutting down, or the window could not be brought back.
    EXPECT_FALSE(app.closing());
    tray_item(app, "Open Hopwatch")->trigger();
    EXPECT_FALSE(app.isVisible()) << "a click only queues; the next tick shows the window";
    ASSERT_TRUE(wait_for([&] { return app.isVisible(); }, 5000));
    app.close();
    // The signal is emitted by hand because the offscreen platform has no icon to click; Trigger
    // is Qt's reason for a plain click.
    emit app.tray()->icon().activated(QSystemTrayIcon::Trigger);
    ASSERT_TRUE(wait_for([&] { return app.isVisible(); }, 5000));

    // Turning the tray off while hidden shows the window again.
    app.close();
    ASSERT_FALSE(app.isVisible());
    Json web = app.services().config();
    web.erase("password_hash");
    // Goes straight to the services, since the dialog was closed earlier. The tray is the startup
    // option that changes here, from on to off.
    app.services().apply_settings(web, Json{{"windows_startup", false}, {"tray", false}, {"start_hidden", false}});
    EXPECT_EQ(app.tray(), nullptr);
    // Visible at once, with no wait: a hidden window without an icon would leave the user no way
    // to reach it.
    EXPECT_TRUE(app.isVisible());
}

TEST_F(SettingsDialogTest, TrayStopDoesNothingWhileIdleAndTrayExitSavesTheTraceThenQuits)
{
    // The tray is switched on in the stored file, so the icon has to appear at startup without any
    // save from the dialog.
    write_settings({{"startup", {{"tray", true}}}});
    FakeCommands fake;
    fake.hanging = {"192.0.2.9"};
    AppOptions with = options(fake.make());
    with.tray_available = [] { return true; };
    App& app = make(std::move(with));
    app.show();
    ASSERT_TRUE(wait_for([&] { return app.tray() != nullptr; }, 5000)) << "made by the services' initialize";

    // Idle, Stop Trace does nothing.
    tray_item(app, "Stop Trace")->trigger();
    // Waits until the queued click has been handled. Checking earlier would pass merely because
    // nothing had happened yet.
    ASSERT_TRUE(wait_for([&] { return app.services().queued() == 0; }, 5000));
    EXPECT_FALSE(app.controller().running());

    ui(app).targets->setPlainText("192.0.2.9");
    app.start();
    // The trace must be visibly under way before Exit, so that there is an unfinished report to
    // save.
    ASSERT_TRUE(wait_for([&] { return ui(app).outputs.at("left")->toPlainText().contains("icmp waiting"); }));
    int finished = 0;
    QObject::connect(&app, &App::finished, [&] { ++finished; });
    tray_item(app, "Exit")->trigger();
    // Exit runs in steps through the event loop: stop the trace, save its report, then take the
    // window down. The App object itself outlives that, so the checks below may still use it.
    ASSERT_TRUE(wait_for([&] { return app.window_destroyed(); }, 10000));
    // Exactly one signal, even though the quit passes through both the stop and the close.
    EXPECT_EQ(finished, 1);
    EXPECT_EQ(app.tray(), nullptr);
    // The marker shows that the interrupted trace was written out before quitting instead of being
    // thrown away.
    EXPECT_NE(read_file(app.controller().last_report()).find("[Stopped by user]"), std::string::npos);
}

// Writes a screenshot of every tab and of the tray menu when HOPWATCH_SCREENSHOTS names a folder.
TEST_F(SettingsDialogTest, Screenshots)
{
    const char* folder = std::getenv("HOPWATCH_SCREENSHOTS");
    if (folder == nullptr)
        GTEST_SKIP() << "set HOPWATCH_SCREENSHOTS to a folder to write screenshots";
    write_settings({{"webserver",
                     {{"enabled", true},
                      {"https", true},
                      {"http_port", free_port()},
                      {"https_port", free_port()},
                      {"password_hash", password_hash("a secret", 1000)}}},
                    {"startup", {{"windows_startup", true}, {"tray", true}}}});
    App& app = make_window();
    // The icon is needed at the end for the menu picture, so the test stops here if it never
    // appears.
    ASSERT_TRUE(wait_for([&] { return app.tray() != nullptr; }, 5000));
    SettingsDialog& dialog = open(app);
    auto* tabs = widget<QTabWidget>(dialog, "tabs");
    // Used by tab index, so the order and number must match the dialog's tabs; a new tab needs a
    // name here too.
    const char* names[] = {"webserver", "startup", "output", "remote_access", "updates"};
    for (int n = 0; n < tabs->count(); ++n)
    {
        tabs->setCurrentIndex(n);
        // Runs the event loop for a moment so that the newly chosen page is laid out and painted
        // before it is grabbed.
        QTest::qWait(150);
        const QString path = QDir(folder).filePath(QString("settings_%1.png").arg(names[n]));
        EXPECT_TRUE(dialog.grab().save(path)) << path.toStdString();
    }
    QMenu& menu = app.tray()->menu();
    // popup() returns at once, whereas exec() would block here until someone closed the menu.
    menu.popup(QPoint(0, 0));
    QTest::qWait(150);
    EXPECT_TRUE(menu.grab().save(QDir(folder).filePath("tray_menu.png")));
    menu.hide();
}

} // namespace
} // namespace hopwatch::test
