// An outage in the test network (nftables drops every forwarded packet) seen by `hopwatch serve`
// watching the server: one line on standard error and one webhook POST when it starts and when it
// ends. The receiver listens on the client's loopback with a certificate the client namespace trusts.
#include "../cli/run_hopwatch.h"
#include "../netlab/netlab.h"
#include "../support/https_stand_in.h"
#include "common/json.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <thread>

namespace hopwatch::netlab
{
namespace
{

namespace fs = std::filesystem;
using ::testing::HasSubstr;

constexpr const char* HOOK_HOST = "hooks.netlab.test";

// Counts matches that do not overlap: "aa" is found twice in "aaaa". `part` must not be empty, as
// the search would then never move on.
std::size_t count_of(const std::string& text, const std::string& part)
{
    std::size_t count = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size()))
        ++count;
    return count;
}

// Polls for up to 40 seconds. A timeout records a failure but does not end the test, so the
// caller's next steps still run, including the one that lifts the packet loss.
void wait_until(const std::function<bool()>& done, const char* what)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(40);
    while (!done())
    {
        if (std::chrono::steady_clock::now() > deadline)
        {
            ADD_FAILURE() << "never happened: " << what;
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
}

class NetlabWatchTest : public NetlabTest
{
protected:
    void SetUp() override
    {
        NetlabTest::SetUp();
        if (IsSkipped())
            return;
        // The lab's name keeps the data folder of this lab apart from others.
        root_ = fs::temp_directory_path() / ("hopwatch-netlab-watch-" + lab->name());
        fs::create_directories(root_ / "Hopwatch by vorn");
        fs::create_directories(root_ / "run");
        ::chmod((root_ / "run").c_str(), 0700);
    }
    void TearDown() override
    {
        // The receiver stops first. The error_code overloads keep a failed removal from throwing,
        // so the base TearDown is still reached.
        receiver_.reset();
        std::error_code ignored;
        fs::remove_all(fs::path("/etc/netns") / lab->client(), ignored);
        fs::remove_all(root_, ignored);
        NetlabTest::TearDown();
    }

    // The receiver on the client's loopback under HOOK_HOST, which only the client resolves and trusts.
    void start_receiver()
    {
        {
            // A socket stays in the network namespace it was opened in. The receiver is therefore
            // built while the guard holds the client namespace, and stays on the client's loopback
            // after the block ends.
            const Netlab::InClient inside(*lab);
            receiver_ = std::make_unique<testing::HttpsStandIn>(HOOK_HOST, [](const std::string&) {
                return testing::Reply{};
            });
        }
        // `ip netns exec` mounts the entries of this folder over those in /etc, so the files must
        // be in place before serve is started.
        const fs::path etc = fs::path("/etc/netns") / lab->client();
        fs::create_directories(etc / "ssl" / "certs");
        // The `ssl` folder covers the whole of /etc/ssl, so inside the namespace this certificate
        // is the entire trusted bundle.
        fs::copy_file(receiver_->certificate(), etc / "ssl" / "certs" / "ca-certificates.crt",
                      fs::copy_options::overwrite_existing);
        std::ofstream(etc / "hosts") << "127.0.0.1 localhost\n127.0.0.1 " << HOOK_HOST << "\n";
    }

    // Call this before serve starts. The port 7495 set here is repeated in watch_status() and in
    // the test's trigger text, and all three must agree.
    void write_settings(const Json& watch) const
    {
        const Json settings = {{"output_folder", (root_ / "out").string()},
                               {"public_ip_info_url", "http://127.0.0.1:9/json"},
                               {"public_ip_plain_url", "http://127.0.0.1:9/"},
                               {"check_updates", false},
                               {"webserver", {{"require_login", false}, {"https_port", 7495}}},
                               {"watch", watch}};
        std::ofstream(root_ / "Hopwatch by vorn" / "settings.json", std::ios::binary) << settings.dump(2);
    }

    std::string watch_status() const
    {
        // -k is needed because the namespace's bundle holds only the receiver's certificate, not
        // the one serve uses.
        return exec_in_client({"curl", "-sk", "--max-time", "10", "https://127.0.0.1:7495/api/watch"}).output;
    }

    CommandResult exec_in_client(std::vector<std::string> args) const { return lab->exec_in_client(std::move(args)); }

    fs::path root_;
    std::unique_ptr<testing::HttpsStandIn> receiver_;
};

TEST_F(NetlabWatchTest, ServeTellsOfAnOutageOnStandardErrorAndTheWebhookOnceAtStartAndEnd)
{
    // The receiver has to be up first, since its port goes into the webhook URL.
    start_receiver();
    write_settings({{"enabled", true},
                    {"targets", {SERVER_IPV4}},
                    {"webhook_url", std::string("https://") + HOOK_HOST + ":" + std::to_string(receiver_->port()) +
                                        "/hopwatch/outage"}});
    testing::HopwatchRun run;
    run.args = {"serve"};
    run.prefix = {"ip", "netns", "exec", lab->client()};
    run.env = {{"LOCALAPPDATA", root_.string()}, {"XDG_RUNTIME_DIR", (root_ / "run").string()}};
    run.trigger = "Serving on https://127.0.0.1:7495 (no login)";
    run.signal = SIGTERM;
    // Each step waits for proof of the one before. Replies must be seen first, so that the loss is
    // a change from up to down, and the loss stays until the first POST, so that the outage cannot
    // end unreported.
    run.on_trigger = [&] {
        wait_until([&] { return watch_status().find("\"status\":\"Reply\"") != std::string::npos; }, "replies");
        lab->set_loss(100);
        wait_until([&] { return receiver_->bodies().size() >= 1; }, "the POST for the start");
        lab->set_loss(0);
        wait_until([&] { return receiver_->bodies().size() >= 2; }, "the POST for the end");
        // A few more answered probes: nothing more is sent for the same outage.
        wait_until([&] { return watch_status().find("\"down\":false") != std::string::npos; }, "the host up again");
    };
    const testing::HopwatchResult result = testing::run_hopwatch(run);
    EXPECT_EQ(result.exit_code, 0) << result.err;
    // Exact counts, since a repeated line for the same outage is as wrong as a missing one.
    EXPECT_EQ(count_of(result.err, "Outage started: " + std::string(SERVER_IPV4)), 1U) << result.err;
    EXPECT_EQ(count_of(result.err, "Outage ended: " + std::string(SERVER_IPV4)), 1U) << result.err;
    EXPECT_THAT(result.err, Not(HasSubstr("webhook POST failed")));

    const std::vector<std::string> bodies = receiver_->bodies();
    // An ASSERT, because both bodies are indexed below.
    ASSERT_EQ(bodies.size(), 2U);
    EXPECT_EQ(receiver_->requests(), (std::vector<std::string>{"/hopwatch/outage", "/hopwatch/outage"}));
    const Json started = Json::parse(bodies[0]);
    const Json ended = Json::parse(bodies[1]);
    EXPECT_EQ(started.at("event"), "outage_started");
    EXPECT_EQ(started.at("host"), SERVER_IPV4);
    EXPECT_EQ(ended.at("event"), "outage_ended");
    // The same start time in both messages ties the end to the outage that was announced.
    EXPECT_EQ(ended.at("start"), started.at("start"));
    EXPECT_GE(ended.at("lost").get<int>(), 2);
}

} // namespace
} // namespace hopwatch::netlab
