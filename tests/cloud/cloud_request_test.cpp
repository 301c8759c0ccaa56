// The request routine against the stand-in service on loopback: what it sends, and how every kind of
// failure becomes the message the user reads.
#include "cloud/cloud_request.h"
#include "fake_cloud.h"
#include "updates/version.h"

#include <gtest/gtest.h>

namespace hopwatch
{
namespace
{

using namespace std::chrono_literals;
using test::FakeCloud;

class CloudRequestTest : public testing::Test
{
protected:
    FakeCloud cloud{test::test_certificates()};
    CloudEndpoint endpoint{cloud.origin(), test::test_certificates() / "ca.pem"};
    const std::string unreachable = "Cannot reach localhost. Check your internet connection.";

    // The message and status of the failure, or "(answered)".
    std::pair<std::string, int> failure(const std::string& path, std::chrono::milliseconds timeout = 5s)
    {
        try
        {
            cloud_request(endpoint, path, Json::object(), std::string("token"), timeout);
        }
        catch (const AccountError& error)
        {
            return {error.what(), error.status()};
        }
        return {"(answered)", -1};
    }
};

TEST_F(CloudRequestTest, PostsCompactJsonWithTheHeaders)
{
    const Json answer =
        cloud_request(endpoint, "/api/device/register", Json{{"name", "Büro PC"}, {"n", 1}}, std::nullopt, 5s);
    EXPECT_EQ(answer.at("name"), "Büro PC");
    const Json request = cloud.requests("/api/device/register").at(0);
    EXPECT_EQ(request.at("raw"), "{\"name\":\"Büro PC\",\"n\":1}");
    const Json& headers = request.at("headers");
    EXPECT_EQ(headers.at("content-type"), "application/json");
    EXPECT_EQ(headers.at("x-hopwatch"), "1");
    EXPECT_EQ(headers.at("user-agent"), "Hopwatch/" + std::string(APP_VERSION));
    EXPECT_FALSE(headers.contains("authorization"));

    EXPECT_EQ(failure("/api/device/offline").second, 401);
    EXPECT_EQ(cloud.requests("/api/device/offline").at(0).at("headers").at("authorization"), "Bearer token");
    EXPECT_EQ(cloud.requests("/api/device/offline").at(0).at("raw"), "{}");
}

TEST_F(CloudRequestTest, FailuresBecomeTheirMessages)
{
    struct Case
    {
        const char* name;
        Json rule;
        std::string message;
        int status;
    };
    const std::string elsewhere = cloud.origin() + "/api/device/elsewhere";
    // Far deeper than any answer nests; a recursive copy of it would overflow the stack.
    const std::string deep = "{\"job\":" + std::string(60000, '[') + std::string(60000, ']') + "}";
    const Case cases[] = {
        {"error member", {{"status", 403}, {"error", "Device disabled."}}, "Device disabled.", 403},
        // Whatever the service sends, the status shows one short line of it.
        {"long error on several lines",
         {{"status", 500}, {"error", "Line one\r\n\tline two\n" + std::string(1000000, 'x')}},
         "Line one line two " + std::string(300 - 18, 'x') + "\xE2\x80\xA6", 500},
        {"object without error",
         {{"status", 500}, {"body", {{"detail", "x"}}}},
         "HTTP Error 500: Internal Server Error",
         500},
        {"not json", {{"status", 502}, {"raw", "<html>bad gateway</html>"}}, "Server returned HTTP 502", 502},
        {"empty", {{"status", 503}, {"raw", ""}}, "Server returned HTTP 503", 503},
        {"json list", {{"status", 400}, {"raw", "[1]"}}, "Server returned HTTP 400", 400},
        {"redirect", {{"status", 302}, {"redirect", elsewhere}}, "Server returned HTTP 302", 302},
        {"malformed success", {{"raw", "{\"job\": "}}, unreachable, 0},
        {"oversized", {{"size", MAX_ANSWER_BYTES + 10}}, unreachable, 0},
        {"nested too deep", {{"raw", deep}}, unreachable, 0},
        {"error nested too deep", {{"status", 400}, {"raw", deep}}, "Server returned HTTP 400", 400},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        Json rule = c.rule;
        rule["path"] = "/api/device/poll";
        cloud.misbehave(rule);
        EXPECT_EQ(failure("/api/device/poll"), std::make_pair(c.message, c.status));
    }
    // The redirect was not followed.
    EXPECT_TRUE(cloud.requests("/api/device/elsewhere").empty());
}

TEST_F(CloudRequestTest, ASlowAnswerTimesOut)
{
    cloud.misbehave({{"path", "/api/device/poll"}, {"delay", 30}});
    EXPECT_EQ(failure("/api/device/poll", 300ms), std::make_pair(unreachable, 0));
    // The service was still holding the answer when the client gave up.
    EXPECT_EQ(cloud.command({{"cmd", "pending"}}).at("pending"), 1);
}

// A large report on a slow link: the time allowed grows with the body at the slowest rate waited for, so
// a body that takes longer than the answer's time is still sent once and acknowledged.
TEST_F(CloudRequestTest, ALargeBodyOnASlowLinkGetsTimeForItsSize)
{
    EXPECT_EQ(transfer_limit(5s, 0), 5s);
    EXPECT_EQ(transfer_limit(5s, 18398), 5s + 18398ms);
    cloud.misbehave({{"path", "/api/device/register"}, {"read_rate", 10000}});
    const std::string name(20000, 'n');
    const auto started = std::chrono::steady_clock::now();
    const Json answer = cloud_request(endpoint, "/api/device/register", Json{{"name", name}}, std::nullopt, 1s);
    EXPECT_GT(std::chrono::steady_clock::now() - started, 1s) << "the stand-in took longer than the answer's time";
    EXPECT_EQ(answer.at("name"), name);
    EXPECT_EQ(cloud.requests("/api/device/register").size(), 1u);
}

TEST_F(CloudRequestTest, AnAbortFlagEndsTheTransfer)
{
    cloud.misbehave({{"path", "/api/device/poll"}, {"delay", 30}});
    std::atomic<bool> abort{true};
    EXPECT_THROW(cloud_request(endpoint, "/api/device/poll", Json::object(), std::nullopt, 20s, &abort), AccountError);
}

TEST(CloudRequestTrustTest, ACertificateForAnotherNameOrAnUntrustedOneIsRefused)
{
    FakeCloud other(test::test_certificates(), "other");
    // The right name, but signed by a CA that the system's trust store does not hold.
    FakeCloud untrusted(test::test_certificates());
    const std::string unreachable = "Cannot reach localhost. Check your internet connection.";
    for (const auto& endpoint :
         {CloudEndpoint{other.origin(), test::test_certificates() / "ca.pem"}, CloudEndpoint{untrusted.origin(), {}}})
    {
        SCOPED_TRACE(endpoint.origin + " " + endpoint.ca_file.string());
        try
        {
            cloud_request(endpoint, "/api/device/register", Json{{"name", "pc"}}, std::nullopt, 5s);
            ADD_FAILURE() << "answered";
        }
        catch (const AccountError& error)
        {
            EXPECT_EQ(error.what(), unreachable);
            EXPECT_EQ(error.status(), 0);
        }
    }
    EXPECT_TRUE(other.requests().empty());
    EXPECT_TRUE(untrusted.requests().empty());
}

TEST(CloudRequestOriginTest, HostOfTheOrigin)
{
    EXPECT_EQ(origin_host("https://cloud.hopwatch.example"), "cloud.hopwatch.example");
    EXPECT_EQ(origin_host("https://localhost:8443"), "localhost");
    EXPECT_EQ(origin_host("https://[::1]:8443"), "[::1]");
}

} // namespace
} // namespace hopwatch
