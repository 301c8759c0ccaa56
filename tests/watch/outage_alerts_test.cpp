/*
 * Checks how outage alerts leave the program: as JSON posted by WebhookSender to a local HTTPS
 * receiver, and as plain text from outage_alert_text. The sender tests share one path: an alert
 * goes into alert(), drain() is given 20 seconds, and only then are the requests and the collected
 * failure lines read. Failures reach the test through a callback, not an exception.
 */
#include "watch/outage_alerts.h"

#include "../support/https_stand_in.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <mutex>

namespace hopwatch
{
namespace
{

using namespace std::chrono_literals;
using ::testing::HasSubstr;

// Leaves ended and end unset, so the value describes an outage still going on; tests set both to
// finish it. The fixed start keeps durations exact.
OutageAlert started_alert()
{
    OutageAlert alert;
    alert.host = "dns.example";
    alert.address = "192.0.2.53";
    alert.start = std::chrono::system_clock::time_point(std::chrono::seconds(1'798'761'600));
    alert.lost = 2;
    return alert;
}

// The lock lets the sink be called from another thread than the one that reads. The sink keeps a
// pointer to this object, so tests declare it before the sender and it is destroyed after it.
class Lines
{
public:
    std::function<void(const std::string&)> sink()
    {
        return [this](const std::string& line) {
            const std::lock_guard guard(lock_);
            lines_.push_back(line);
        };
    }
    std::vector<std::string> lines() const
    {
        const std::lock_guard guard(lock_);
        return lines_;
    }

private:
    mutable std::mutex lock_;
    std::vector<std::string> lines_;
};

TEST(OutageAlertsTest, EachAlertIsPostedOnceAsJsonWithVerifiedTls)
{
    testing::HttpsStandIn receiver("hooks.localhost", [](const std::string&) { return testing::Reply{}; });
    Lines failures;
    WebhookOptions options;
    options.ca_file = receiver.certificate();
    {
        WebhookSender sender("https://hooks.localhost:" + std::to_string(receiver.port()) + "/alert",
                             failures.sink(), options);
        // The same object is posted twice, first open and then ended 42 seconds after its start,
        // which must come out as seconds = 42.
        OutageAlert alert = started_alert();
        sender.alert(alert);
        alert.ended = true;
        alert.end = alert.start + 42s;
        alert.lost = 40;
        sender.alert(alert);
        sender.drain(20s);
    }
    EXPECT_TRUE(failures.lines().empty()) << ::testing::PrintToString(failures.lines());
    ASSERT_EQ(receiver.requests(), (std::vector<std::string>{"/alert", "/alert"}));
    const Json first = Json::parse(receiver.bodies().at(0));
    EXPECT_EQ(first.at("event"), "outage_started");
    EXPECT_EQ(first.at("host"), "dns.example");
    EXPECT_EQ(first.at("address"), "192.0.2.53");
    EXPECT_TRUE(first.at("end").is_null());
    const Json second = Json::parse(receiver.bodies().at(1));
    EXPECT_EQ(second.at("event"), "outage_ended");
    EXPECT_EQ(second.at("seconds"), 42);
    EXPECT_EQ(second.at("lost"), 40);
    EXPECT_THAT(receiver.last_request(), HasSubstr("Content-Type: application/json"));
}

TEST(OutageAlertsTest, AFailedPostIsToldOnceAndNeverRetried)
{
    struct Case
    {
        const char* name;
        bool trust;
        const char* status;
        const char* problem;
    };
    // The first case gets an answer with an error status; the second leaves out ca_file, so the
    // certificate check fails whatever the status.
    const Case cases[] = {
        {"receiver error", true, "500 Internal Server Error", "HTTP 500"},
        {"untrusted certificate", false, "200 OK", "Outage webhook POST failed"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        const std::string status = c.status;
        testing::HttpsStandIn receiver("hooks.localhost", [status](const std::string&) {
            testing::Reply reply;
            reply.status = status;
            return reply;
        });
        Lines failures;
        WebhookOptions options;
        if (c.trust)
            options.ca_file = receiver.certificate();
        WebhookSender sender("https://hooks.localhost:" + std::to_string(receiver.port()) + "/", failures.sink(),
                             options);
        sender.alert(started_alert());
        sender.drain(20s);
        ASSERT_EQ(failures.lines().size(), 1U);
        EXPECT_THAT(failures.lines()[0], HasSubstr(c.problem));
        // A refused certificate may leave no request at all and a 500 leaves one; a second would
        // mean a retry.
        EXPECT_LE(receiver.requests().size(), 1U);
    }
}

TEST(OutageAlertsTest, PlainHttpIsNeverUsed)
{
    Lines failures;
    WebhookSender sender("http://127.0.0.1:9/", failures.sink());
    sender.alert(started_alert());
    sender.drain(20s);
    ASSERT_EQ(failures.lines().size(), 1U);
    EXPECT_THAT(failures.lines()[0], HasSubstr("Outage webhook POST failed"));
}

TEST(OutageAlertsTest, TextsSayWhatHappenedAndWhen)
{
    OutageAlert alert = started_alert();
    EXPECT_THAT(outage_alert_text(alert), HasSubstr("Outage started: dns.example (192.0.2.53) is down since "));
    alert.ended = true;
    // 61 seconds is past a minute, yet the text must still count in seconds.
    alert.end = alert.start + 61s;
    alert.lost = 60;
    EXPECT_THAT(outage_alert_text(alert), HasSubstr("down 61 s, 60 probes lost."));
}

} // namespace
} // namespace hopwatch
