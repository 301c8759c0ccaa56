// The pinned Npcap download against a stand-in of its official host with a test installer whose digest
// the test passes in, the verify-before-run rule, and the manager's events.
#include "../support/failure.h"
#include "../support/https_stand_in.h"
#include "npcap/npcap.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <thread>

namespace hopwatch::npcap
{
namespace
{

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::HttpsStandIn;
using testing::Reply;

std::string sha256_of(const std::string& data)
{
    const fs::path path = fs::temp_directory_path() / ("hopwatch-npcap-digest-" + std::to_string(::getpid()));
    std::ofstream(path, std::ios::binary) << data;
    const std::string digest = file_sha256(path);
    fs::remove(path);
    return digest;
}

const std::string INSTALLER = "MZ" + std::string(70000, 'n');

class NpcapTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        folder = fs::temp_directory_path() / ("hopwatch-npcap-" + std::to_string(::getpid()) + "-" +
                                              ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(folder);
    }
    void TearDown() override { fs::remove_all(folder); }

    Source source(const HttpsStandIn& server, const std::string& digest) const
    {
        return {digest, {std::string(HOST) + ":443:127.0.0.1:" + std::to_string(server.port()), server.certificate()}};
    }

    std::vector<std::string> files() const
    {
        std::vector<std::string> out;
        if (fs::exists(folder))
            for (const auto& entry : fs::directory_iterator(folder))
                out.push_back(entry.path().filename().string());
        return out;
    }

    fs::path folder;
};

TEST_F(NpcapTest, DownloadCasesGiveTheirMessageAndLeaveNoPartFile)
{
    const std::string at_cap = "MZ" + std::string(MAX_BYTES - 2, 'c');
    struct Case
    {
        const char* name;
        std::function<Reply(const std::string&)> site;
        std::string digest;
        std::string expected;
        std::vector<std::string> requested;
    };
    const auto body = [](std::string text) { return [text](const std::string&) { return Reply{.body = text}; }; };
    const auto redirect = [](std::string location) {
        return [location](const std::string& path) {
            return path == "/dist/npcap-1.90.exe" ? Reply{.status = "302 Found", .headers = {"Location: " + location}}
                                                  : Reply{.body = INSTALLER};
        };
    };
    const std::vector<Case> cases = {
        {"good installer", body(INSTALLER), sha256_of(INSTALLER), "ok", {"/dist/npcap-1.90.exe"}},
        {"wrong digest",
         body(INSTALLER),
         std::string(64, 'e'),
         "Npcap checksum verification failed. Nothing was run.",
         {"/dist/npcap-1.90.exe"}},
        {"no MZ",
         body("ZM" + INSTALLER.substr(2)),
         sha256_of("ZM" + INSTALLER.substr(2)),
         "Npcap installer is not a Windows executable.",
         {"/dist/npcap-1.90.exe"}},
        {"announced over the cap",
         [](const std::string&) {
             return Reply{.headers = {"Content-Length: 16777217"}, .body = INSTALLER, .content_length = false};
         },
         sha256_of(INSTALLER),
         "Npcap download is too large.",
         {"/dist/npcap-1.90.exe"}},
        {"exactly 16 MiB without a length",
         [&](const std::string&) { return Reply{.body = at_cap, .content_length = false}; },
         sha256_of(at_cap),
         "ok",
         {"/dist/npcap-1.90.exe"}},
        {"one byte more without a length",
         [&](const std::string&) { return Reply{.body = at_cap + "x", .content_length = false}; },
         sha256_of(at_cap),
         "Npcap download is too large.",
         {"/dist/npcap-1.90.exe"}},
        {"redirect to another host",
         redirect("https://mirror.example/dist/npcap-1.90.exe"),
         sha256_of(INSTALLER),
         "Npcap download redirected outside its official HTTPS installer URL.",
         {"/dist/npcap-1.90.exe"}},
        {"redirect to another path",
         redirect("https://npcap.com/dist/npcap-1.91.exe"),
         sha256_of(INSTALLER),
         "Npcap download redirected outside its official HTTPS installer URL.",
         {"/dist/npcap-1.90.exe"}},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        HttpsStandIn server(std::string(HOST), c.site);
        std::string outcome = "ok";
        try
        {
            const fs::path path = download(folder, Event(), {}, source(server, c.digest));
            EXPECT_EQ(path, folder / FILE_NAME);
        }
        catch (const std::exception& error)
        {
            outcome = error.what();
        }
        EXPECT_EQ(outcome, c.expected);
        EXPECT_EQ(server.requests(), c.requested);
        EXPECT_EQ(files(),
                  c.expected == "ok" ? std::vector<std::string>{std::string(FILE_NAME)} : std::vector<std::string>{});
        fs::remove_all(folder);
    }
}

TEST_F(NpcapTest, RedirectToTheOfficialUrlIsFollowed)
{
    std::atomic<int> asked{0};
    HttpsStandIn server(std::string(HOST), [&asked](const std::string&) {
        if (asked++ == 0)
            return Reply{
                .status = "302 Found", .headers = {"Location: https://npcap.com/dist/npcap-1.90.exe"}, .body = "moved"};
        return Reply{.body = INSTALLER};
    });
    EXPECT_EQ(download(folder, Event(), {}, source(server, sha256_of(INSTALLER))), folder / FILE_NAME);
    EXPECT_EQ(server.requests(), (std::vector<std::string>{"/dist/npcap-1.90.exe", "/dist/npcap-1.90.exe"}));
    EXPECT_EQ(files(), std::vector<std::string>{std::string(FILE_NAME)});
}

TEST_F(NpcapTest, StoredVerifiedInstallerIsReusedWithoutTheNetwork)
{
    HttpsStandIn server(std::string(HOST), [](const std::string&) { return Reply{.body = INSTALLER}; });
    fs::create_directories(folder);
    std::ofstream(folder / FILE_NAME, std::ios::binary) << INSTALLER;
    EXPECT_EQ(download(folder, Event(), {}, source(server, sha256_of(INSTALLER))), folder / FILE_NAME);
    EXPECT_TRUE(server.requests().empty());
}

TEST_F(NpcapTest, RunVerifiesAgainAndHonoursCancelBeforeLaunch)
{
    fs::create_directories(folder);
    const fs::path path = folder / FILE_NAME;
    std::ofstream(path, std::ios::binary) << INSTALLER;
    const Source pinned{sha256_of(INSTALLER), {}};
    Event cancel;
    cancel.set();
    EXPECT_EQ(failure_of([&] { run_installer(path, cancel, pinned); }), "Npcap installation cancelled.");
    std::ofstream(path, std::ios::binary | std::ios::in | std::ios::out).write("MZ!", 3);
    EXPECT_EQ(failure_of([&] { run_installer(path, Event(), pinned); }),
              "Npcap checksum verification failed. Nothing was run.");
    EXPECT_EQ(failure_of([&] { verify(folder / "missing.exe", pinned); }), "Invalid Npcap installer.");
}

std::vector<NpcapEvent> events_until_done(NpcapManager& manager)
{
    std::vector<NpcapEvent> out;
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < deadline)
    {
        for (NpcapEvent& event : manager.take_events(32))
        {
            out.push_back(event);
            if (!std::holds_alternative<Progress>(event))
                return out;
        }
        std::this_thread::sleep_for(10ms);
    }
    ADD_FAILURE() << "no end event";
    return out;
}

TEST_F(NpcapTest, ManagerReportsProgressTheSetupHintAndTheExitCode)
{
    HttpsStandIn server(std::string(HOST), [](const std::string&) { return Reply{.body = INSTALLER}; });
    std::vector<fs::path> ran;
    NpcapManager manager(folder, source(server, sha256_of(INSTALLER)), [&ran](const fs::path& path, const Event&) {
        ran.push_back(path);
        return 3010ul;
    });
    manager.start();
    EXPECT_TRUE(manager.busy());
    EXPECT_EQ(manager.message(), "Downloading Npcap…");
    manager.start(); // ignored while busy
    const std::vector<NpcapEvent> events = events_until_done(manager);
    ASSERT_GE(events.size(), 3u);
    // One progress per block received; the last one has the whole size.
    EXPECT_EQ(std::get<Progress>(events[events.size() - 3]).text, "Downloading Npcap: 0.1 MB");
    EXPECT_EQ(std::get<Progress>(events[events.size() - 2]).text, std::string(SETUP_HINT));
    EXPECT_EQ(std::get<Done>(events.back()).code, 3010ul);
    EXPECT_EQ(ran, (std::vector<fs::path>{folder / FILE_NAME}));
    EXPECT_EQ(server.requests().size(), 1u);
}

TEST_F(NpcapTest, QuitDuringTheDownloadEndsItAndBlocksLaterStarts)
{
    HttpsStandIn server(std::string(HOST), [](const std::string&) {
        return Reply{.headers = {"Content-Length: 1000000"}, .body = INSTALLER, .content_length = false, .hang = true};
    });
    bool ran = false;
    NpcapManager manager(folder, source(server, sha256_of(INSTALLER)), [&ran](const fs::path&, const Event&) {
        ran = true;
        return 0ul;
    });
    manager.start();
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    std::vector<NpcapEvent> first;
    while (first.empty() && std::chrono::steady_clock::now() < deadline)
    {
        first = manager.take_events(1);
        std::this_thread::sleep_for(5ms);
    }
    ASSERT_FALSE(first.empty());
    manager.cancel();
    const std::vector<NpcapEvent> rest = events_until_done(manager);
    ASSERT_FALSE(rest.empty());
    EXPECT_EQ(std::get<Failed>(rest.back()).text, "Npcap download cancelled.");
    EXPECT_TRUE(files().empty());
    EXPECT_FALSE(ran);
    manager.set_idle();
    manager.start();
    EXPECT_FALSE(manager.busy()) << "no attempt after quitting";
}

} // namespace
} // namespace hopwatch::npcap
