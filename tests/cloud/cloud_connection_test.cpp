// Linking, the saved credentials, sign-out and shutdown against the stand-in service.
#include "cloud/cloud_connection.h"
#include "common/user_error.h"
#include "fake_cloud.h"
#include "platform/data_protection.h"
#include "platform/secret_store.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <cstdlib>
#include <fstream>
#include <optional>

namespace hopwatch
{
namespace
{

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::eventually;
using test::FakeCloud;

const char* const READY = "Device key ready. Add it to your website accounts.";
const char* const UNAVAILABLE = "Saved connection unavailable. Sign in again.";

std::string read(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// The credentials a private account file holds, opened for this machine and user.
Json stored(const fs::path& path)
{
    return Json::parse(platform::open_for_machine(read(path), platform::this_machine()));
}

extern "C" char** environ;

// Sets or clears an environment variable for one scope.
class ScopedVariable
{
public:
    ScopedVariable(const char* name, const char* value) : name_(name)
    {
        if (const char* old = std::getenv(name))
            old_ = old;
        if (value != nullptr)
            ::setenv(name, value, 1);
        else
            ::unsetenv(name);
    }
    ~ScopedVariable()
    {
        if (old_)
            ::setenv(name_, old_->c_str(), 1);
        else
            ::unsetenv(name_);
    }
    ScopedVariable(const ScopedVariable&) = delete;
    ScopedVariable& operator=(const ScopedVariable&) = delete;

private:
    const char* name_;
    std::optional<std::string> old_;
};

// No session bus is named, so no keyring is asked: the credentials are the private file itself.
struct NoSessionBus
{
    ScopedVariable address{"DBUS_SESSION_BUS_ADDRESS", nullptr};
    ScopedVariable runtime{"XDG_RUNTIME_DIR", nullptr};
};

bool on_path(const std::string& program)
{
    const char* path = std::getenv("PATH");
    std::string folders = path != nullptr ? path : "/usr/bin:/bin";
    for (std::size_t start = 0; start <= folders.size();)
    {
        const std::size_t end = std::min(folders.find(':', start), folders.size());
        if (::access((folders.substr(start, end - start) + "/" + program).c_str(), X_OK) == 0)
            return true;
        start = end + 1;
    }
    return false;
}

// A session bus of its own from dbus-run-session, with gnome-keyring-daemon's Secret Service unlocked on it
// and its keyrings in `home`. The session lasts while the pipe to its last command is open.
class KeyringSession
{
public:
    explicit KeyringSession(const fs::path& home) : home_(home)
    {
        fs::create_directories(home / "run");
        fs::permissions(home / "run", fs::perms::owner_all, fs::perm_options::replace);
        const std::string script = "printf 'test-keyring' | gnome-keyring-daemon --unlock --components=secrets "
                                   "--control-directory=\"$HOME/run/keyring\" >/dev/null || exit 1\n"
                                   "printf %s \"$DBUS_SESSION_BUS_ADDRESS\" > \"$HOME/address.tmp\"\n"
                                   "mv \"$HOME/address.tmp\" \"$HOME/address\"\n"
                                   "exec cat >/dev/null\n";
        int pipe_ends[2];
        if (::pipe2(pipe_ends, O_CLOEXEC) != 0)
            throw std::runtime_error("pipe failed");
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, pipe_ends[0], 0);
        const std::string home_variable = "HOME=" + home.string();
        const std::string data_variable = "XDG_DATA_HOME=" + (home / "data").string();
        const std::string runtime_variable = "XDG_RUNTIME_DIR=" + (home / "run").string();
        const char* path = std::getenv("PATH");
        const std::string path_variable = std::string("PATH=") + (path != nullptr ? path : "/usr/bin:/bin");
        const char* environment[] = {home_variable.c_str(), data_variable.c_str(), runtime_variable.c_str(),
                                     path_variable.c_str(), nullptr};
        const char* arguments[] = {"dbus-run-session", "--", "sh", "-c", script.c_str(), nullptr};
        const int failed = posix_spawnp(&pid_, "dbus-run-session", &actions, nullptr, const_cast<char**>(arguments),
                                        const_cast<char**>(environment));
        posix_spawn_file_actions_destroy(&actions);
        ::close(pipe_ends[0]);
        feed_ = pipe_ends[1];
        if (failed != 0)
            throw std::runtime_error("dbus-run-session did not start");
    }
    ~KeyringSession()
    {
        ::close(feed_);
        int status = 0;
        ::waitpid(pid_, &status, 0);
    }
    KeyringSession(const KeyringSession&) = delete;
    KeyringSession& operator=(const KeyringSession&) = delete;

    // The bus address once the keyring is unlocked; empty when the session failed.
    std::string address() const
    {
        std::string text;
        test::eventually([&] {
            text = read(home_ / "address");
            return !text.empty() || ::waitpid(pid_, nullptr, WNOHANG) != 0;
        });
        return text;
    }

private:
    fs::path home_;
    pid_t pid_ = -1;
    int feed_ = -1;
};

class CloudConnectionTest : public testing::Test
{
protected:
    std::unique_ptr<CloudConnection> connect(std::function<platform::OpenedSecret(std::string)> open_secret = {})
    {
        CloudOptions options;
        options.open_secret = std::move(open_secret);
        options.folder = folder.path() / "data";
        options.bridge = test::FakeBridge::function(bridge);
        options.endpoint = {cloud.origin(), test::test_certificates() / "ca.pem"};
        options.clock = clock;
        options.host_name = [] { return std::string("host-pc"); };
        options.stop_window_job = [this] { ++window_stops; };
        return std::make_unique<CloudConnection>(std::move(options));
    }

    // Registers a device and waits until its loop has connected.
    std::unique_ptr<CloudConnection> linked()
    {
        auto connection = connect();
        connection->generate_key("pc");
        EXPECT_TRUE(eventually([&] { return connection->message() == "Connected to localhost"; }))
            << connection->message();
        return connection;
    }

    fs::path account() const { return folder.path() / "data" / "account.bin"; }

    NoSessionBus no_bus;
    test::TempFolder folder;
    FakeCloud cloud{test::test_certificates()};
    std::shared_ptr<test::FakeBridge> bridge = std::make_shared<test::FakeBridge>();
    std::shared_ptr<test::StepClock> clock = std::make_shared<test::StepClock>();
    std::atomic<int> window_stops{0};
};

TEST_F(CloudConnectionTest, GeneratedKeyIsSavedPrivatelyAndReadBackAfterARestart)
{
    auto connection = connect();
    EXPECT_EQ(connection->info().at("status"), "Not signed in");
    EXPECT_EQ(connection->info().at("account_status"), "Not connected to remote account : None");
    connection->generate_key("  B\u00fcro PC \t");
    ASSERT_TRUE(eventually([&] { return connection->linked(); }));
    EXPECT_EQ(cloud.requests("/api/device/register").at(0).at("body"), (Json{{"name", "B\u00fcro PC"}}));
    // Sealed for this machine and user: nothing of the credentials is readable on disk.
    const std::string content = read(account());
    EXPECT_TRUE(content.starts_with("hopwatch-bound-v1:")) << content;
    // Inside, plain ASCII JSON.
    EXPECT_NE(platform::open_for_machine(content, platform::this_machine()).find("\"B\\u00fcro PC\""),
              std::string::npos);

    // The whole answer is kept, with the name the desktop chose.
    const Json saved = stored(account());
    for (const char* secret : {"token", "share_key"})
        EXPECT_EQ(content.find(saved.at(secret).get<std::string>()), std::string::npos) << secret;
    EXPECT_EQ(saved.at("service_note"), "kept as given");
    EXPECT_EQ(saved.at("name"), "B\u00fcro PC");
    struct stat status
    {
    };
    ASSERT_EQ(::stat(account().c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat(account().parent_path().c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0700u);
    EXPECT_FALSE(fs::exists(account().parent_path() / "account.tmp"));
    // Without a session bus the settings dialog says so.
    EXPECT_EQ(connection->info().at("storage"), "private_file");

    // The job loop starts and its first good cycle reports the connection.
    ASSERT_TRUE(eventually([&] { return connection->message() == "Connected to localhost"; }));
    Json info = connection->info();
    EXPECT_EQ(info.at("linked"), true);
    EXPECT_EQ(info.at("connected"), true);
    EXPECT_EQ(info.at("name"), "B\u00fcro PC");
    EXPECT_EQ(info.at("share_key"), saved.at("share_key"));
    EXPECT_EQ(info.at("remote_accounts"), Json::array({"alice"}));
    EXPECT_EQ(info.at("account_status"), "Connected to remote account : alice");
    EXPECT_EQ(connection->device_id(), saved.at("device_id"));

    connection.reset();
    auto restarted = connect();
    EXPECT_TRUE(restarted->linked());
    EXPECT_EQ(restarted->info().at("share_key"), saved.at("share_key"));
    // Not connected until the new loop's first cycle.
    EXPECT_EQ(restarted->info().at("connected"), false);
    const Json connects = cloud.wait("/api/device/connect", 2);
    EXPECT_EQ(connects.at(1).at("headers").at("authorization"), "Bearer " + saved.at("token").get<std::string>());
    EXPECT_EQ(connects.at(1).at("body").at("connection_id"), restarted->connection_id());

    ASSERT_TRUE(eventually([&] { return restarted->message() == "Connected to localhost"; }));
    // Regenerating keeps the device and its name and takes the new key.
    restarted->generate_key("ignored");
    ASSERT_TRUE(eventually([&] { return restarted->message() == READY; })) << restarted->message();
    const Json again = stored(account());
    EXPECT_NE(again.at("share_key"), saved.at("share_key"));
    EXPECT_EQ(again.at("token"), saved.at("token"));
    EXPECT_EQ(again.at("name"), "B\u00fcro PC");
    EXPECT_EQ(cloud.requests("/api/device/register").size(), 1u);
}

TEST_F(CloudConnectionTest, OnlyOneLinkIsMadeAtATime)
{
    cloud.misbehave({{"path", "/api/device/register"}, {"delay", 1}});
    auto connection = connect();
    connection->generate_key("");
    connection->generate_key("second");
    connection->sign_in("alice", "secret-pass", "pc");
    ASSERT_TRUE(eventually([&] { return connection->linked(); }));
    EXPECT_EQ(cloud.requests("/api/device/register").size(), 1u);
    EXPECT_EQ(cloud.requests("/api/device/register").at(0).at("body").at("name"), "host-pc");
    EXPECT_TRUE(cloud.requests("/api/device/link").empty());
    try
    {
        connection->sign_in("alice", "secret-pass", "pc");
        ADD_FAILURE() << "signed in while linked";
    }
    catch (const UserError& error)
    {
        EXPECT_STREQ(error.what(), "Sign out before linking another account.");
    }
}

TEST_F(CloudConnectionTest, SigningOutDuringKeyGenerationWithdrawsTheNewDevice)
{
    cloud.misbehave({{"path", "/api/device/register"}, {"delay", 1}, {"body", {{"token", "orphan"}}}});
    auto connection = connect();
    connection->generate_key("pc");
    cloud.wait("/api/device/register", 1);
    connection->sign_out();
    EXPECT_EQ(connection->message(), "Signed out");
    const Json unlinks = cloud.wait("/api/device/unlink", 1);
    EXPECT_EQ(unlinks.at(0).at("headers").at("authorization"), "Bearer orphan");
    EXPECT_FALSE(connection->linked());
    EXPECT_FALSE(fs::exists(account()));
}

TEST_F(CloudConnectionTest, SignInLinksTheAccountAndSignOutUnlinksIt)
{
    auto connection = connect();
    connection->sign_in("alice", "wrong", "Laptop");
    ASSERT_TRUE(eventually([&] { return connection->message() == "Invalid account name or password."; }));
    EXPECT_FALSE(connection->linked());

    connection->sign_in("alice", "secret-pass", "Laptop");
    ASSERT_TRUE(eventually([&] { return connection->message() == "Connected to localhost"; }));
    EXPECT_EQ(cloud.requests("/api/device/link").at(1).at("body"),
              (Json{{"username", "alice"}, {"password", "secret-pass"}, {"name", "Laptop"}}));
    const std::string saved = platform::open_for_machine(read(account()), platform::this_machine());
    EXPECT_EQ(saved.find("secret-pass"), std::string::npos);
    EXPECT_EQ(connection->info().at("username"), "alice");
    EXPECT_EQ(connection->info().at("name"), "Laptop");
    const std::string token = Json::parse(saved).at("token");

    connection->sign_out();
    EXPECT_EQ(window_stops, 1);
    EXPECT_EQ(connection->message(), "Signed out");
    EXPECT_FALSE(connection->linked());
    EXPECT_FALSE(fs::exists(account()));
    EXPECT_EQ(cloud.wait("/api/device/unlink", 1).at(0).at("headers").at("authorization"), "Bearer " + token);
    EXPECT_TRUE(cloud.command({{"cmd", "devices"}}).at("devices").empty());
}

TEST_F(CloudConnectionTest, AFailedUnlinkSaysTheDeviceIsOnlySignedOutLocally)
{
    auto connection = linked();
    cloud.misbehave({{"path", "/api/device/unlink"}, {"status", 500}});
    connection->sign_out();
    EXPECT_TRUE(eventually([&] {
        return connection->message() == "Signed out locally. Remove this device on the dashboard to revoke it online.";
    }));
}

TEST_F(CloudConnectionTest, ADamagedOrExposedAccountFileIsNeverUsedNorOverwrittenUntilANewLink)
{
    struct Case
    {
        const char* name;
        std::string content;
        fs::perms mode;
        std::string status = UNAVAILABLE;
    };
    const Case cases[] = {
        {"not json", "\x01\x02garbage", fs::perms::owner_read | fs::perms::owner_write},
        {"bad utf-8", "{\"token\":\"\xff\"}", fs::perms::owner_read | fs::perms::owner_write},
        {"readable by others", "{\"token\":\"t\",\"device_id\":\"d\"}",
         fs::perms::owner_read | fs::perms::owner_write | fs::perms::others_read},
        {"sealed, then damaged", "hopwatch-bound-v1:00ff", fs::perms::owner_read | fs::perms::owner_write,
         "Saved connection unavailable: it was saved on another computer or by another user. Sign in again."},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        fs::create_directories(account().parent_path());
        std::ofstream(account(), std::ios::binary) << c.content;
        fs::permissions(account(), c.mode, fs::perm_options::replace);
        auto connection = connect();
        EXPECT_FALSE(connection->linked());
        EXPECT_EQ(connection->info().at("status"), c.status);
        connection.reset();
        EXPECT_EQ(read(account()), c.content);
    }
    EXPECT_TRUE(cloud.requests().empty());

    auto connection = connect();
    connection->generate_key("pc");
    ASSERT_TRUE(eventually([&] { return connection->linked(); }));
    EXPECT_TRUE(stored(account()).contains("share_key"));
}

// Without a keyring the file is sealed to this machine and user: a copy elsewhere or for another user links
// nothing and says why; the original still links here.
TEST_F(CloudConnectionTest, ACopiedAccountFileOpensOnlyWhereAndForWhomItWasSaved)
{
    auto connection = linked();
    const Json credentials = stored(account());
    connection.reset();
    const platform::MachineBinding here = platform::this_machine();
    const std::string plain = credentials.dump();
    struct Case
    {
        const char* name;
        platform::MachineBinding binding;
        bool links;
    };
    const Case cases[] = {
        {"another computer", {std::string(32, 'f'), here.uid}, false},
        {"another user", {here.machine_id, here.uid + 1}, false},
        {"this computer and user", here, true},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        const std::string content = platform::seal_for_machine(plain, c.binding);
        std::ofstream(account(), std::ios::binary | std::ios::trunc) << content;
        if (!c.links)
        {
            try
            {
                platform::open_for_machine(content, here);
                ADD_FAILURE() << "opened";
            }
            catch (const platform::DataProtectionError& error)
            {
                EXPECT_STREQ(error.what(),
                             "The saved account was saved on another computer or by another user, or is damaged.");
            }
        }
        auto copied = connect();
        EXPECT_EQ(copied->linked(), c.links);
        if (!c.links)
        {
            EXPECT_EQ(copied->info().at("status"), "Saved connection unavailable: it was saved on another computer or "
                                                   "by another user. Sign in again.");
        }
        copied->shutdown();
        EXPECT_TRUE(copied->wait_idle(20s));
        EXPECT_EQ(read(account()), content) << "never overwritten";
    }
}

// Files from before the sealing still link, and are written again sealed.
TEST_F(CloudConnectionTest, APlainAccountFileOfAnEarlierVersionIsReadAndSealed)
{
    auto first = connect();
    const Json device = first->request("/api/device/register", Json{{"name", "pc"}});
    first.reset();
    fs::create_directories(account().parent_path());
    std::ofstream(account(), std::ios::binary) << device.dump();
    fs::permissions(account(), fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace);

    auto connection = connect();
    ASSERT_TRUE(connection->linked());
    EXPECT_TRUE(platform::sealed_for_machine(read(account()))) << read(account());
    EXPECT_EQ(stored(account()), device);
    ASSERT_TRUE(eventually([&] { return connection->message() == "Connected to localhost"; })) << connection->message();
    EXPECT_EQ(cloud.requests("/api/device/connect").at(0).at("headers").at("authorization"),
              "Bearer " + device.at("token").get<std::string>());
}

// A keyring that is locked or slow at start-up is asked again until it answers, and the link comes back
// by itself; meanwhile no new device is registered in its place.
TEST_F(CloudConnectionTest, AKeyringThatAnswersLateRestoresTheSavedLink)
{
    auto first = connect();
    const Json device = first->request("/api/device/register", Json{{"name", "pc"}});
    first.reset();
    const std::string marker = "hopwatch-keyring-item:0123456789abcdef";
    fs::create_directories(account().parent_path());
    std::ofstream(account(), std::ios::binary) << marker;
    fs::permissions(account(), fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace);

    // The stand-in keyring stays silent for its first two questions.
    auto asked = std::make_shared<std::atomic<int>>(0);
    auto connection = connect([asked, device](std::string content) -> platform::OpenedSecret {
        EXPECT_EQ(platform::secret_item(content), "0123456789abcdef");
        if (++*asked <= 2)
            throw platform::KeyringUnavailable("The keyring holding the saved account did not answer.");
        return {device.dump(), platform::SecretPlace::keyring, "0123456789abcdef", false};
    });
    const std::string waiting =
        "Waiting for the keyring to open the saved connection; Hopwatch reconnects as soon as it answers.";
    EXPECT_FALSE(connection->linked());
    EXPECT_EQ(connection->info().at("status"), waiting);

    // What the status would once have led to: a new device. Refused while the saved one may come back.
    connection->generate_key("pc");
    EXPECT_FALSE(connection->authenticating());
    EXPECT_EQ(connection->info().at("status"), waiting);
    EXPECT_THROW(connection->sign_in("alice", "secret-pass", "pc"), UserError);

    ASSERT_TRUE(clock->wait_for_waits(1));
    EXPECT_EQ(clock->waits().back(), 5);
    clock->allow(1);
    ASSERT_TRUE(clock->wait_for_waits(2));
    EXPECT_EQ(*asked, 2);
    EXPECT_FALSE(connection->linked());
    clock->allow(1);
    ASSERT_TRUE(eventually([&] { return connection->message() == "Connected to localhost"; })) << connection->message();
    EXPECT_EQ(*asked, 3);
    EXPECT_TRUE(connection->linked());
    EXPECT_EQ(connection->info().at("storage"), "keyring");
    EXPECT_EQ(cloud.requests("/api/device/register").size(), 1u) << "only the test's own device";
    EXPECT_TRUE(cloud.requests("/api/device/link").empty());
    EXPECT_EQ(read(account()), marker);
}

// Signing out while the keyring is awaited gives the saved link up: a late answer links nothing.
TEST_F(CloudConnectionTest, SigningOutWhileTheKeyringIsAwaitedGivesTheLinkUp)
{
    fs::create_directories(account().parent_path());
    std::ofstream(account(), std::ios::binary) << "hopwatch-keyring-item:0123456789abcdef";
    fs::permissions(account(), fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace);
    auto answer = std::make_shared<std::atomic<bool>>(false);
    auto connection = connect([answer](std::string) -> platform::OpenedSecret {
        if (!*answer)
            throw platform::KeyringUnavailable("The keyring holding the saved account did not answer.");
        return {Json{{"token", "t"}, {"device_id", "d"}}.dump(), platform::SecretPlace::keyring, "0123456789abcdef",
                false};
    });
    ASSERT_TRUE(clock->wait_for_waits(1));
    connection->sign_out();
    *answer = true;
    clock->allow(1);
    ASSERT_TRUE(connection->wait_idle(20s));
    EXPECT_FALSE(connection->linked());
    EXPECT_EQ(connection->message(), "Signed out");
    EXPECT_FALSE(fs::exists(account()));
    EXPECT_TRUE(cloud.requests("/api/device/connect").empty());
}

TEST_F(CloudConnectionTest, StatusFromAnEarlierLinkIsIgnored)
{
    auto connection = connect();
    ASSERT_TRUE(connection->save_credentials(Json{{"token", "new"}, {"device_id", "d"}}));
    EXPECT_FALSE(connection->set_remote_status("old", true, std::vector<std::string>{"bob"}, true));
    EXPECT_FALSE(connection->set_remote_status("", true, std::nullopt));
    EXPECT_EQ(connection->info().at("connected"), false);
    EXPECT_TRUE(connection->set_remote_status("new", true, std::vector<std::string>{"bob"}, true));
    EXPECT_EQ(connection->info().at("remote_accounts"), Json::array({"bob"}));
    // Unknown accounts only when asked to set them.
    EXPECT_TRUE(connection->set_remote_status("new", true, std::nullopt));
    EXPECT_EQ(connection->info().at("remote_accounts"), Json::array({"bob"}));
    // A save of an earlier generation is refused.
    EXPECT_FALSE(connection->save_credentials(Json{{"token", "late"}}, 7));
    connection->shutdown();
}

TEST_F(CloudConnectionTest, AccountListsAreCheckedWhole)
{
    auto connection = connect();
    const Json device = connection->request("/api/device/register", Json{{"name", "pc"}});
    const std::string token = device.at("token");
    ASSERT_TRUE(connection->save_credentials(device));

    connection->apply_accounts_result(token, Json{{"accounts", {"bob", "Alice", "bob"}}, {"has_more", 1}});
    Json info = connection->info();
    EXPECT_EQ(info.at("remote_accounts"), Json::array({"Alice", "bob"}));
    EXPECT_EQ(info.at("remote_accounts_more"), false) << "only the JSON value true counts";

    Json hundred_one = Json::array();
    for (int n = 0; n < 101; ++n)
        hundred_one.push_back("user" + std::to_string(n));
    const Json bad[] = {hundred_one, Json::array({"bob", "al"}), Json::array({"bob", "jo-ann"}), Json::array({1}),
                        Json("bob")};
    for (const Json& accounts : bad)
    {
        SCOPED_TRACE(accounts.dump().substr(0, 60));
        EXPECT_THROW(connection->apply_accounts_result(token, Json{{"accounts", accounts}}), UserError);
        // Through the refresh the link stays connected, with the accounts unknown.
        cloud.set("accounts", accounts);
        connection->refresh_accounts(token);
        info = connection->info();
        EXPECT_EQ(info.at("connected"), true);
        EXPECT_EQ(info.at("accounts_known"), false);
        EXPECT_EQ(info.at("account_status"), "Remote account status unavailable");
    }
    cloud.set("accounts", Json::array({"a01", "b02", "c03", "d04", "e05", "f06", "g07"}));
    connection->refresh_accounts(token);
    EXPECT_EQ(connection->info().at("account_status"),
              "Connected to remote account : a01, b02, c03, d04, e05 (and more)");

    cloud.misbehave({{"path", "/api/device/accounts"}, {"status", 403}});
    EXPECT_THROW(connection->refresh_accounts(token), AccountError);
    connection->shutdown();
}

TEST_F(CloudConnectionTest, ShutdownSendsOneOfflineNoticeWithoutWaitingForItsAnswer)
{
    auto connection = linked();
    cloud.misbehave({{"path", "/api/device/offline"}, {"delay", 30}});
    const std::string id = connection->connection_id();
    connection->shutdown();
    // The service still holds its answer: the notice was given up on.
    EXPECT_EQ(cloud.command({{"cmd", "pending"}}).at("pending"), 1);
    const Json offline = cloud.requests("/api/device/offline");
    ASSERT_EQ(offline.size(), 1u);
    EXPECT_EQ(offline.at(0).at("body"), (Json{{"connection_id", id}}));

    // Closed: nothing is saved and no status changes any more.
    EXPECT_FALSE(connection->save_credentials(Json{{"token", "other"}}));
    const std::string token = stored(account()).at("token");
    EXPECT_FALSE(connection->set_remote_status(token, true, std::nullopt));
    EXPECT_EQ(connection->info().at("connected"), false);
    EXPECT_EQ(connection->info().at("status"), "Not connected to localhost");
    connection->shutdown();
    connection.reset();
    EXPECT_EQ(cloud.requests("/api/device/offline").size(), 1u);
}

// A session bus that takes the connection and then never says a word: the keyring is given up on in
// bounded time and the credentials go to the private file.
TEST_F(CloudConnectionTest, ASilentSessionBusFallsBackToThePrivateFile)
{
    const fs::path socket_path = folder.path() / "silent-bus";
    const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(listener, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", socket_path.c_str());
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(listener, 8), 0);
    struct Close
    {
        int fd;
        ~Close() { ::close(fd); }
    } close{listener};
    ScopedVariable bus("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + socket_path.string()).c_str());

    auto connection = connect();
    connection->generate_key("pc");
    ASSERT_TRUE(eventually([&] { return connection->message() == "Connected to localhost"; })) << connection->message();
    EXPECT_EQ(connection->info().at("storage"), "private_file");
    EXPECT_EQ(stored(account()).at("share_key"), connection->info().at("share_key"));
}

TEST_F(CloudConnectionTest, WithAKeyringTheFileOnlyNamesTheItemAndTheLinkSurvivesARestart)
{
    if (!on_path("dbus-run-session") || !on_path("gnome-keyring-daemon"))
        GTEST_SKIP() << "dbus-run-session or gnome-keyring-daemon is not installed";
    KeyringSession session(folder.path() / "keyring-home");
    const std::string address = session.address();
    ASSERT_FALSE(address.empty()) << "the keyring session did not start";
    ScopedVariable bus("DBUS_SESSION_BUS_ADDRESS", address.c_str());

    auto connection = connect();
    connection->generate_key("Lab PC");
    ASSERT_TRUE(eventually([&] { return connection->message() == "Connected to localhost"; })) << connection->message();
    const Json info = connection->info();
    EXPECT_EQ(info.at("storage"), "keyring");
    const std::string share_key = info.at("share_key");
    const std::string marker = read(account());
    const std::string token = cloud.requests("/api/device/connect").at(0).at("headers").at("authorization");
    // Nothing secret on disk: the file only names the keyring item.
    const std::string item = platform::secret_item(marker);
    ASSERT_FALSE(item.empty()) << marker;
    for (const std::string& secret : {share_key, token.substr(std::string("Bearer ").size())})
        EXPECT_EQ(marker.find(secret), std::string::npos);
    EXPECT_EQ(Json::parse(platform::open_secret(marker).bytes).at("share_key"), share_key);
    EXPECT_FALSE(fs::exists(account().parent_path() / "account.tmp"));

    // Read back after a restart; a new key replaces the item in one step and drops the old one.
    connection.reset();
    auto restarted = connect();
    ASSERT_TRUE(restarted->linked());
    EXPECT_EQ(restarted->info().at("share_key"), share_key);
    EXPECT_EQ(restarted->info().at("name"), "Lab PC");
    // The loop's first cycle first, so that its status cannot follow the key's.
    ASSERT_TRUE(eventually([&] { return restarted->message() == "Connected to localhost"; })) << restarted->message();
    restarted->generate_key("ignored");
    ASSERT_TRUE(eventually([&] { return restarted->message() == READY; })) << restarted->message();
    const std::string replaced = read(account());
    EXPECT_NE(platform::secret_item(replaced), item);
    EXPECT_NE(Json::parse(platform::open_secret(replaced).bytes).at("share_key"), share_key);
    EXPECT_THROW(platform::open_secret(marker), platform::DataProtectionError);

    // Signing out deletes the file and, in the background, the item.
    restarted->sign_out();
    EXPECT_FALSE(fs::exists(account()));
    ASSERT_TRUE(restarted->wait_idle(20s));
    EXPECT_THROW(platform::open_secret(replaced), platform::DataProtectionError);

    // A file naming an item the keyring no longer has is damaged like any other, and stays as it was.
    std::ofstream(account(), std::ios::binary) << marker;
    fs::permissions(account(), fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace);
    auto damaged = connect();
    EXPECT_FALSE(damaged->linked());
    EXPECT_EQ(damaged->info().at("status"), UNAVAILABLE);
    damaged.reset();
    EXPECT_EQ(read(account()), marker);
}

} // namespace
} // namespace hopwatch
