// Linking, the saved credentials, sign-out and shutdown against the stand-in service.
#include "cloud/cloud_connection.h"
#include "common/user_error.h"
#include "fake_cloud.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>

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

class CloudConnectionTest : public testing::Test
{
protected:
    std::unique_ptr<CloudConnection> connect()
    {
        CloudOptions options;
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
    // Stored as plain ASCII JSON.
    EXPECT_NE(read(account()).find("\"B\\u00fcro PC\""), std::string::npos) << read(account());

    // The whole answer is kept, with the name the desktop chose.
    const Json saved = Json::parse(read(account()));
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
    const Json again = Json::parse(read(account()));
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
    const std::string saved = read(account());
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
    };
    const Case cases[] = {
        {"not json", "\x01\x02garbage", fs::perms::owner_read | fs::perms::owner_write},
        {"bad utf-8", "{\"token\":\"\xff\"}", fs::perms::owner_read | fs::perms::owner_write},
        {"readable by others", "{\"token\":\"t\",\"device_id\":\"d\"}",
         fs::perms::owner_read | fs::perms::owner_write | fs::perms::others_read},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        fs::create_directories(account().parent_path());
        std::ofstream(account(), std::ios::binary) << c.content;
        fs::permissions(account(), c.mode, fs::perm_options::replace);
        auto connection = connect();
        EXPECT_FALSE(connection->linked());
        EXPECT_EQ(connection->info().at("status"), UNAVAILABLE);
        connection.reset();
        EXPECT_EQ(read(account()), c.content);
    }
    EXPECT_TRUE(cloud.requests().empty());

    auto connection = connect();
    connection->generate_key("pc");
    ASSERT_TRUE(eventually([&] { return connection->linked(); }));
    EXPECT_TRUE(Json::parse(read(account())).contains("share_key"));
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
    const std::string token = Json::parse(read(account())).at("token");
    EXPECT_FALSE(connection->set_remote_status(token, true, std::nullopt));
    EXPECT_EQ(connection->info().at("connected"), false);
    EXPECT_EQ(connection->info().at("status"), "Not connected to localhost");
    connection->shutdown();
    connection.reset();
    EXPECT_EQ(cloud.requests("/api/device/offline").size(), 1u);
}

} // namespace
} // namespace hopwatch
