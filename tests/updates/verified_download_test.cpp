// The verified download against a local HTTPS stand-in: caps, redirects, start bytes, digests,
// cancel, and no part file left behind on any way out.
#include "../support/https_stand_in.h"
#include "download/verified_download.h"
#include "updates/updates.h"

#include <gtest/gtest.h>

#include <fstream>
#include <thread>

namespace hopwatch
{
namespace
{

namespace fs = std::filesystem;
using testing::HttpsStandIn;
using testing::Reply;

const std::string HOST = "files.download.test";

std::string sha256_of(const std::string& data)
{
    const fs::path path = fs::temp_directory_path() / "hopwatch-digest-input";
    std::ofstream(path, std::ios::binary) << data;
    const std::string digest = file_sha256(path);
    fs::remove(path);
    return digest;
}

std::vector<fs::path> files_in(const fs::path& folder)
{
    std::vector<fs::path> out;
    if (fs::exists(folder))
        for (const auto& entry : fs::directory_iterator(folder))
            out.push_back(entry.path().filename());
    return out;
}

class VerifiedDownloadTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        folder = fs::temp_directory_path() / ("hopwatch-download-" + std::to_string(::getpid()) + "-" +
                                              ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(folder);
    }
    void TearDown() override { fs::remove_all(folder); }

    DownloadRequest request(const HttpsStandIn& server, const std::string& path) const
    {
        DownloadRequest out;
        out.url = "https://" + HOST + path;
        out.redirect_allowed = [](const std::string& target) { return target == "https://" + HOST + "/official"; };
        out.max_bytes = 1000;
        out.block_bytes = 256;
        out.route.connect_to = HOST + ":443:127.0.0.1:" + std::to_string(server.port());
        out.route.ca_file = server.certificate();
        out.messages = {"not https", "redirect", "too large", "incomplete", "cancelled", "bad start", "checksum"};
        return out;
    }

    // The failure text, or "ok" with the stored file checked against `body`.
    std::string outcome(const DownloadRequest& request, const std::string& digest, const std::string& body,
                        const Event& cancel = Event())
    {
        try
        {
            const fs::path path =
                download_verified(request, cancel, folder, "Test-", "final.exe", FileStart::windows_executable, digest);
            std::ifstream in(path, std::ios::binary);
            const std::string stored((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            return stored == body ? "ok" : "wrong content";
        }
        catch (const std::exception& error)
        {
            return error.what();
        }
    }

    fs::path folder;
};

TEST_F(VerifiedDownloadTest, CasesEndWithTheirMessageAndNoPartFile)
{
    const std::string good = "MZ" + std::string(600, 'x');
    const std::string at_cap = "MZ" + std::string(998, 'y');
    struct Case
    {
        const char* name;
        Reply reply;
        std::string digest;
        std::string expected;
        std::string body;
    };
    const std::vector<Case> cases = {
        {"good file", {.body = good}, sha256_of(good), "ok", good},
        {"digest in upper case",
         {.body = good},
         [&] {
             std::string d = sha256_of(good);
             for (char& c : d)
                 c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
             return d;
         }(),
         "ok",
         good},
        {"wrong digest", {.body = good}, std::string(64, 'a'), "checksum", ""},
        {"no MZ", {.body = "ZM" + good.substr(2)}, sha256_of("ZM" + good.substr(2)), "bad start", ""},
        {"announced over the cap", {.body = at_cap + "z"}, sha256_of(at_cap + "z"), "too large", ""},
        {"grows past the cap without a length", {.body = at_cap + "z", .content_length = false}, "", "too large", ""},
        {"exactly the cap without a length",
         {.body = at_cap, .content_length = false},
         sha256_of(at_cap),
         "ok",
         at_cap},
        {"fewer bytes than announced",
         {.headers = {"Content-Length: 700"}, .body = good, .content_length = false},
         sha256_of(good),
         "incomplete",
         ""},
        {"not found",
         {.status = "404 Not Found", .body = "missing"},
         sha256_of(good),
         "The requested URL returned error: 404",
         ""},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        HttpsStandIn server(HOST, [&](const std::string&) { return c.reply; });
        EXPECT_EQ(outcome(request(server, "/file"), c.digest, c.body), c.expected);
        const std::vector<fs::path> left = files_in(folder);
        EXPECT_EQ(left, c.expected == "ok" ? std::vector<fs::path>{"final.exe"} : std::vector<fs::path>{});
        fs::remove_all(folder);
    }
}

TEST_F(VerifiedDownloadTest, FollowsOnlyTheOfficialRedirect)
{
    const std::string good = "MZ" + std::string(100, 'x');
    struct Case
    {
        const char* location;
        std::string expected;
        std::vector<std::string> requested;
    };
    const std::vector<Case> cases = {
        {"https://files.download.test/official", "ok", {"/start", "/official"}},
        {"https://other.download.test/official", "redirect", {"/start"}},
        {"https://files.download.test/elsewhere", "redirect", {"/start"}},
        {"https://files.download.test:8443/official", "redirect", {"/start"}},
        {"http://files.download.test/official", "redirect", {"/start"}},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.location);
        HttpsStandIn server(HOST, [&](const std::string& path) {
            if (path == "/start")
                return Reply{
                    .status = "302 Found", .headers = {std::string("Location: ") + c.location}, .body = "moved"};
            return Reply{.body = good};
        });
        EXPECT_EQ(outcome(request(server, "/start"), sha256_of(good), good), c.expected);
        EXPECT_EQ(server.requests(), c.requested);
        EXPECT_EQ(files_in(folder).size(), c.expected == "ok" ? 1u : 0u);
        fs::remove_all(folder);
    }
}

TEST_F(VerifiedDownloadTest, RefusesPlainHttp)
{
    HttpsStandIn server(HOST, [](const std::string&) { return Reply{}; });
    DownloadRequest plain = request(server, "/file");
    plain.url = "http://" + HOST + "/file";
    EXPECT_EQ(outcome(plain, std::string(64, 'a'), ""), "not https");
    EXPECT_TRUE(server.requests().empty());
}

TEST_F(VerifiedDownloadTest, CancelDuringAStalledBodyRemovesThePartFile)
{
    HttpsStandIn server(HOST, [](const std::string&) {
        return Reply{.headers = {"Content-Length: 900"},
                     .body = "MZ" + std::string(300, 'x'),
                     .content_length = false,
                     .hang = true};
    });
    Event cancel;
    Event started;
    DownloadRequest stalled = request(server, "/slow");
    stalled.progress = [&](std::uint64_t, std::uint64_t) { started.set(); };
    std::thread canceller([&] {
        started.wait();
        EXPECT_EQ(files_in(folder).size(), 1u) << "the part file exists while the body arrives";
        cancel.set();
    });
    EXPECT_EQ(outcome(stalled, std::string(64, 'a'), "", cancel), "cancelled");
    canceller.join();
    EXPECT_TRUE(files_in(folder).empty());
}

TEST_F(VerifiedDownloadTest, VerifyFileChecksSizeStartAndDigestInThatOrder)
{
    fs::create_directories(folder);
    const fs::path file = folder / "setup.exe";
    const std::string good = "MZ payload";
    std::ofstream(file, std::ios::binary) << good;
    const std::string digest = sha256_of(good);
    const auto check = [&](const fs::path& path, std::uint64_t cap, const std::string& sha) {
        try
        {
            verify_file(path, cap, FileStart::windows_executable, sha, "invalid", "bad start", "checksum");
            return std::string("ok");
        }
        catch (const std::exception& error)
        {
            return std::string(error.what());
        }
    };
    EXPECT_EQ(check(file, good.size(), digest), "ok");
    EXPECT_EQ(check(file, good.size() - 1, digest), "invalid");
    EXPECT_EQ(check(folder / "missing.exe", 100, digest), "invalid");
    EXPECT_EQ(check(folder, 100, digest), "invalid");
    EXPECT_EQ(check(file, 100, std::string(64, '0')), "checksum");
    std::ofstream(file, std::ios::binary) << "ZM payload";
    EXPECT_EQ(check(file, 100, digest), "bad start");
}

} // namespace
} // namespace hopwatch
