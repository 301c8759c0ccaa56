// `hopwatch cloud link|unlink|status` against the stand-in service: a computer without a window is linked,
// shown and unlinked from the command line.
#include "cli/cloud_command.h"
#include "fake_cloud.h"
#include "platform/secret_store.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace hopwatch
{
namespace
{

namespace fs = std::filesystem;

// Calls run_cloud_command inside the test process and checks each command from three sides: its
// exit code and text, what the fake service recorded, and the account file. Options are built anew
// for each call, so only the folder and the service carry state from one command to the next, as
// between separate launches. The steps of the first test build on each other and must keep their
// order.
struct Outcome
{
    int code = -1;
    std::string out;
    std::string err;
};

class CloudCommandTest : public testing::Test
{
protected:
    void SetUp() override
    {
        // No keyring: the link goes to the private file.
        for (const char* name : {"DBUS_SESSION_BUS_ADDRESS", "XDG_RUNTIME_DIR"})
        {
            // The value is copied before unsetenv, because the pointer from getenv may not survive
            // a change to the environment.
            if (const char* value = std::getenv(name))
                saved.emplace_back(name, value);
            ::unsetenv(name);
        }
    }
    // Only variables that had a value were saved, so one that was unset before the test stays
    // unset.
    void TearDown() override
    {
        for (const auto& [name, value] : saved)
            ::setenv(name.c_str(), value.c_str(), 1);
    }

    Outcome run(const std::vector<std::string>& args)
    {
        std::ostringstream out, err;
        CloudCommandOptions options;
        options.folder = folder.path() / "data";
        options.endpoint = CloudEndpoint{cloud.origin(), test::test_certificates() / "ca.pem"};
        const int code = run_cloud_command(args, out, err, options);
        return {code, out.str(), err.str()};
    }

    std::vector<std::pair<std::string, std::string>> saved;
    test::TempFolder folder;
    test::FakeCloud cloud{test::test_certificates()};
};

TEST_F(CloudCommandTest, LinksShowsAndUnlinksAComputerWithoutAWindow)
{
    // Having no link is an ordinary answer, not a failure, so the code is 0.
    const Outcome unlinked = run({"status"});
    EXPECT_EQ(unlinked.code, 0);
    EXPECT_EQ(unlinked.out, "Not linked. Not signed in\n");

    const Outcome linked = run({"link", "Lab server"});
    ASSERT_EQ(linked.code, 0) << linked.err;
    // Asks the service itself, so the printed key is compared with the one it holds for the
    // device.
    const Json device = cloud.command({{"cmd", "devices"}}).at("devices").at(0);
    EXPECT_EQ(device.at("name"), "Lab server");
    const std::string key = device.at("share_key");
    EXPECT_EQ(linked.out, "Device: Lab server\nDevice key: " + key +
                              "\nSaved in: a private file\nAdd the device key to your account on the website; "
                              "`hopwatch serve` runs the remote jobs.\n");
    EXPECT_TRUE(platform::sealed_for_machine([&] {
        std::ifstream in(folder.path() / "data" / "account.bin");
        return std::string(std::istreambuf_iterator<char>(in), {});
    }()));
    // Nothing ran a job loop here, so nothing connected or went offline.
    EXPECT_TRUE(cloud.requests("/api/device/connect").empty());
    EXPECT_TRUE(cloud.requests("/api/device/offline").empty());

    // Linking again keeps the device and its key unless a new key is asked for.
    const Outcome again = run({"link"});
    EXPECT_EQ(again.code, 0);
    EXPECT_NE(again.out.find("Device key: " + key + "\n"), std::string::npos);
    EXPECT_NE(again.out.find("Already linked."), std::string::npos);
    // Counts both link commands together: the second one sent no registration.
    EXPECT_EQ(cloud.requests("/api/device/register").size(), 1u);
    const Outcome renewed = run({"link", "--new-key"});
    EXPECT_EQ(renewed.code, 0) << renewed.err;
    // The old key must be gone from the output; the request count below shows that the service was
    // asked for the new one.
    EXPECT_EQ(renewed.out.find(key), std::string::npos);
    EXPECT_EQ(cloud.requests("/api/device/share-key").size(), 1u);

    const Outcome shown = run({"status", "--json"});
    EXPECT_EQ(shown.code, 0);
    const Json info = Json::parse(shown.out);
    EXPECT_EQ(info.at("linked"), true);
    EXPECT_EQ(info.at("name"), "Lab server");
    // A single command has no job loop, so the JSON leaves the field out instead of reporting
    // false.
    EXPECT_FALSE(info.contains("connected"));

    const Outcome removed = run({"unlink"});
    EXPECT_EQ(removed.code, 0);
    EXPECT_EQ(removed.out, "Signed out\n");
    // Unlinking has to clear both sides: the device at the service and the file here.
    EXPECT_TRUE(cloud.command({{"cmd", "devices"}}).at("devices").empty());
    EXPECT_FALSE(fs::exists(folder.path() / "data" / "account.bin"));
}

TEST_F(CloudCommandTest, FailuresAndWrongArguments)
{
    // The service's own error text reaches the user as the only line on standard error. The code
    // is 1, and a refused registration leaves no account file.
    cloud.misbehave({{"path", "/api/device/register"}, {"status", 503}, {"error", "Try again later."}});
    const Outcome refused = run({"link"});
    EXPECT_EQ(refused.code, 1);
    EXPECT_EQ(refused.err, "Try again later.\n");
    EXPECT_FALSE(fs::exists(folder.path() / "data" / "account.bin"));
    // No command, an unknown command, a surplus argument, an unknown option and a second name:
    // each gives code 2, which sets a wrong call apart from a failed one.
    for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
             {}, {"join"}, {"unlink", "now"}, {"status", "--yaml"}, {"link", "a", "b"}})
    {
        SCOPED_TRACE(testing::PrintToString(args));
        EXPECT_EQ(run(args).code, 2);
    }
    EXPECT_EQ(run({"--help"}).code, 0);
}

} // namespace
} // namespace hopwatch
