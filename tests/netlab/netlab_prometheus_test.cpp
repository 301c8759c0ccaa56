// Debian's Prometheus scrapes `hopwatch serve` in the client namespace once a second while serve pings
// the server through the lossy router; what Prometheus stored must be what the run's report says.

#include "netlab.h"

#include "common/json.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <regex>
#include <sstream>
#include <thread>

namespace hopwatch::netlab
{
namespace
{

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using namespace std::chrono_literals;

// Ports inside the client namespace, which nothing else uses.
constexpr int SERVE_PORT = 17464;
constexpr int PROMETHEUS_PORT = 19090;

// Fixture that owns two long-running processes and one private folder. A test calls start_serve(),
// waits until state() shows a scrape token, hands that to start_prometheus(), and then compares
// stored() with the report. HTTP calls go through curl() in the client namespace, since both
// servers are reached on that namespace's loopback.
class PrometheusScrape : public NetlabTest
{
protected:
    void SetUp() override
    {
        // GTEST_SKIP returns from SetUp before the lab is built. gtest still runs TearDown after a
        // skip, so its checks for null processes and an empty root_ are needed.
        for (const char* tool : {"/usr/bin/prometheus", "/usr/bin/promtool", "/usr/bin/curl"})
            if (::access(tool, X_OK) != 0)
                GTEST_SKIP() << tool << " is missing (run scripts/bootstrap)";
        NetlabTest::SetUp();
        if (!lab)
            return;
        // The process id keeps test processes that run at the same time apart. Ids get reused, so
        // anything left under the same name is deleted first.
        root_ = fs::temp_directory_path() / ("hopwatch-prometheus-" + std::to_string(::getpid()));
        fs::remove_all(root_);
        fs::create_directories(root_ / "Hopwatch by vorn");
        fs::create_directories(root_ / "run");
        // This becomes XDG_RUNTIME_DIR, which the XDG specification wants open to its owner alone
        // (mode 0700).
        fs::permissions(root_ / "run", fs::perms::owner_all);
        const Json settings = {
            {"output_folder", (root_ / "out").string()},
            {"check_updates", false},
            {"public_ip_info_url", "http://127.0.0.1:9/json"},
            {"public_ip_plain_url", "http://127.0.0.1:9/"},
            // Loopback without login needs no password; the scrape token is still required.
            {"webserver",
             {{"enabled", true},
              {"https", false},
              {"force_https", false},
              {"require_login", false},
              {"http_port", SERVE_PORT}}},
        };
        // The unnamed stream is destroyed at the semicolon, which flushes and closes the file
        // before serve can read it. start_serve() passes root_ as LOCALAPPDATA, the parent of this
        // settings folder.
        std::ofstream(root_ / "Hopwatch by vorn" / "settings.json") << settings.dump(2);
    }

    void TearDown() override
    {
        // Both processes must be gone before the base class takes down the lab they run in and
        // before the folder they use is deleted. A process the test has already reset is null and
        // is passed over.
        for (auto* process : {&prometheus_, &serve_})
            if (*process)
            {
                (*process)->kill();
                (*process)->wait();
                process->reset();
            }
        NetlabTest::TearDown();
        if (!root_.empty())
            fs::remove_all(root_);
    }

    // One curl inside the client namespace: the body, or empty when it failed.
    std::string curl(std::vector<std::string> args) const
    {
        // The time limit keeps a hanging server from blocking a polling loop for good. Without
        // --fail, curl exits with 0 on a 401 too, so the test can still read the status code from
        // the output.
        std::vector<std::string> command = {"curl", "-s", "--max-time", "10"};
        command.insert(command.end(), args.begin(), args.end());
        const CommandResult result = lab->exec_in_client(command);
        return result.exit_code == 0 ? result.output : std::string();
    }

    std::string serve_url(const std::string& path) const
    {
        return "http://127.0.0.1:" + std::to_string(SERVE_PORT) + path;
    }

    // With exceptions off, a body that is not JSON, such as the empty one from a failed curl,
    // gives a discarded value. Its is_object() is false, so callers must test that before they
    // look inside.
    Json state() const { return Json::parse(curl({serve_url("/api/state")}), nullptr, false); }

    std::string post(const std::string& path, const Json& body) const
    {
        return curl({"-H", "X-Hopwatch: 1", "-H", "Content-Type: application/json", "--data-binary", body.dump(),
                     serve_url(path)});
    }

    // Polls `probe` every 200 ms until it gives a value, for at most `limit`.
    template <typename T>
    static std::optional<T> wait_for(const std::function<std::optional<T>()>& probe, std::chrono::seconds limit)
    {
        // The limit is checked only after a probe came back empty. There is at least one attempt,
        // and the last one may overrun the limit by as long as the probe itself takes.
        const auto deadline = std::chrono::steady_clock::now() + limit;
        for (;;)
        {
            // This tests whether a value is present, not whether it is true: a probe that returns
            // 0 or false ends the wait too.
            if (std::optional<T> value = probe())
                return value;
            if (std::chrono::steady_clock::now() > deadline)
                return std::nullopt;
            std::this_thread::sleep_for(200ms);
        }
    }

    // The value Prometheus holds now for an instant query of one series; none without one.
    std::optional<long long> stored(const std::string& query) const
    {
        // --get moves the encoded data into the URL's query string. The encoding is needed because
        // the queries hold braces and quotes.
        const Json answer = Json::parse(curl({"--get", "--data-urlencode", "query=" + query,
                                              "http://127.0.0.1:" + std::to_string(PROMETHEUS_PORT) + "/api/v1/query"}),
                                        nullptr, false);
        if (!answer.is_object() || answer.value("status", "") != "success")
            return std::nullopt;
        const Json& result = answer.at("data").at("result");
        // No series means nothing is stored yet, and several mean the query is too loose: `up`
        // without a job label would match both jobs and give no value.
        if (result.size() != 1)
            return std::nullopt;
        // A sample is a pair of timestamp and value, with the value as a string, so [t, "12"]
        // gives 12.
        return std::stoll(result.at(0).at("value").at(1).get<std::string>());
    }

    void start_serve()
    {
        // This does not wait for the server to listen; the test polls state() for that.
        serve_ = std::make_unique<platform::Process>(
            lab->client_command({"env", "LOCALAPPDATA=" + root_.string(), "XDG_RUNTIME_DIR=" + (root_ / "run").string(),
                                 HOPWATCH_EXECUTABLE, "serve"}));
    }

    // Both jobs scrape the same address, so the job label is what tells their series apart, and
    // queries have to name it.
    void start_prometheus(const std::string& token)
    {
        std::ofstream(root_ / "token") << token;
        // One job with the token, one without: the second must be turned away.
        std::ofstream(root_ / "prometheus.yml")
            << "global:\n  scrape_interval: 1s\n  scrape_timeout: 1s\n"
               "scrape_configs:\n"
               "  - job_name: hopwatch\n"
               "    authorization:\n      credentials_file: "
            << (root_ / "token").string() << "\n    static_configs:\n      - targets: ['127.0.0.1:" << SERVE_PORT
            << "']\n"
               "  - job_name: anonymous\n"
               "    static_configs:\n      - targets: ['127.0.0.1:"
            << SERVE_PORT << "']\n";
        const CommandResult check = run_command({"promtool", "check", "config", (root_ / "prometheus.yml").string()});
        // A failed ASSERT leaves only this helper, not the test, so the caller has to look at
        // HasFailure() afterwards.
        ASSERT_EQ(check.exit_code, 0) << check.output;
        // The database lies under root_, which SetUp made afresh, so samples from an earlier run
        // cannot answer a query.
        prometheus_ = std::make_unique<platform::Process>(lab->client_command(
            {"prometheus", "--config.file=" + (root_ / "prometheus.yml").string(),
             "--storage.tsdb.path=" + (root_ / "tsdb").string(),
             "--web.listen-address=127.0.0.1:" + std::to_string(PROMETHEUS_PORT), "--log.level=warn"}));
    }

    fs::path root_;
    std::unique_ptr<platform::Process> serve_;
    std::unique_ptr<platform::Process> prometheus_;
};

// The figures of one target in a ping report: sent, received and outages.
struct Figures
{
    // -1 means the figure was not found in the report; a real count is never negative.
    long long sent = -1;
    long long received = -1;
    long long outages = -1;
};

Figures report_figures(const std::string& report, const std::string& address, const std::string& heading)
{
    Figures figures;
    // The dots of the address are escaped (a.b becomes a\.b), as a bare dot in the pattern would
    // match any character.
    const std::regex statistics("Ping statistics for " + std::regex_replace(address, std::regex("\\."), "\\.") +
                                ":\n    Packets: Sent = ([0-9]+), Received = ([0-9]+)");
    std::smatch match;
    if (std::regex_search(report, match, statistics))
    {
        figures.sent = std::stoll(match[1]);
        figures.received = std::stoll(match[2]);
    }
    // Under "Outages", the target's heading, then one indented line per outage (or "None").
    const std::size_t section = report.find("Outages");
    // The search starts at "Outages" so that the same heading earlier in the report is not taken.
    // If the section is missing, npos is passed on and the count stays -1.
    const std::size_t start = section == std::string::npos ? section : report.find("\n" + heading + ":\n", section);
    if (start != std::string::npos)
    {
        figures.outages = 0;
        // The matched text is the heading plus three characters: a newline, a colon and a newline.
        // Skipping heading.size() + 3 lands on the first indented line.
        std::istringstream lines(report.substr(start + heading.size() + 3));
        // rfind at position 0 is a prefix test, so the first line without four leading spaces ends
        // the list. A "None" line is read but adds nothing, which leaves 0.
        for (std::string line; std::getline(lines, line) && line.rfind("    ", 0) == 0;)
            figures.outages += line.find("probes lost") != std::string::npos ? 1 : 0;
    }
    return figures;
}

TEST_F(PrometheusScrape, StoredCountsEqualTheReport)
{
    start_serve();
    const std::optional<Json> ready = wait_for<Json>(
        [&]() -> std::optional<Json> {
            Json shown = state();
            return shown.is_object() && !shown.at("webserver").value("scrape_token", "").empty()
                       ? std::optional<Json>(shown)
                       : std::nullopt;
        },
        30s);
    ASSERT_TRUE(ready) << "serve did not answer with a scrape token";
    const std::string token = ready->at("webserver").value("scrape_token", "");
    ASSERT_EQ(token.size(), 64U) << "the browser's settings show the scrape token";

    // Without the token, and with a wrong one, the figures stay behind 401.
    EXPECT_EQ(curl({"-o", "/dev/null", "-w", "%{http_code}", serve_url("/metrics")}), "401");
    // Dropping the first character and adding one at the end keeps the length at 64, so the
    // refusal cannot be due to the length.
    EXPECT_EQ(curl({"-o", "/dev/null", "-w", "%{http_code}", "-H", "Authorization: Bearer " + token.substr(1) + "0",
                    serve_url("/metrics")}),
              "401");

    start_prometheus(token);
    // This also stops the test when one of the 401 checks above has failed.
    if (HasFailure())
        return;
    // Some probes are lost, so replies and outages differ from the probes sent.
    lab->set_loss(40);
    ASSERT_EQ(post("/api/start", {{"operation", "ping"},
                                  {"destinations", SERVER_IPV4},
                                  {"public_info", false},
                                  {"trace_all_ips", false},
                                  {"enable_tracert", true},
                                  {"enable_tracetcp", false},
                                  {"include_local_info", false},
                                  {"include_nslookup", false}}),
              "{}");
    const std::string sent =
        "hopwatch_probes_sent_total{job=\"hopwatch\",role=\"destination\",target=\"" + std::string(SERVER_IPV4) + "\"}";
    // Waiting for 8 probes makes sure Prometheus stored figures while the ping was still running,
    // not just its final state.
    ASSERT_TRUE(wait_for<long long>(
        [&]() -> std::optional<long long> {
            const std::optional<long long> value = stored(sent);
            return value && *value >= 8 ? value : std::nullopt;
        },
        60s))
        << "Prometheus never stored the probes";

    EXPECT_EQ(post("/api/stop", Json::object()), "{}");
    // The report is read only once the run has ended, since its counts could still grow before
    // that.
    ASSERT_TRUE(wait_for<bool>(
        [&]() -> std::optional<bool> {
            const Json shown = state();
            return shown.is_object() && shown.at("running") == false ? std::optional<bool>(true) : std::nullopt;
        },
        30s));
    const std::string report = curl({serve_url("/api/report")});
    const Figures server = report_figures(report, SERVER_IPV4, SERVER_IPV4);
    // The gateway's statistics block names the bare address, but its outage heading has "Gateway "
    // in front, so the two arguments differ here.
    const Figures gateway = report_figures(report, ROUTER_IPV4, std::string("Gateway ") + ROUTER_IPV4);
    // This fails on the -1 of a missing statistics block as well as on 0.
    ASSERT_GT(server.sent, 0) << report;
    ASSERT_GT(gateway.sent, 0) << report;

    // The scrapes after the stop bring Prometheus to the report's final figures.
    const auto settles_at = [&](const std::string& query, long long expected) {
        // On a timeout the result is what Prometheus holds at that moment, or -1 without a series,
        // so the failure message shows the real number. The argument of value_or is evaluated on
        // success too, which costs one more query.
        return wait_for<long long>(
                   [&]() -> std::optional<long long> {
                       const std::optional<long long> value = stored(query);
                       return value == expected ? value : std::nullopt;
                   },
                   20s)
            .value_or(stored(query).value_or(-1));
    };
    const auto series = [](const char* name, const char* role, const std::string& target) {
        return std::string(name) + "{job=\"hopwatch\",role=\"" + role + "\",target=\"" + target + "\"}";
    };
    EXPECT_EQ(settles_at(series("hopwatch_probes_sent_total", "destination", SERVER_IPV4), server.sent), server.sent);
    EXPECT_EQ(settles_at(series("hopwatch_replies_received_total", "destination", SERVER_IPV4), server.received),
              server.received);
    EXPECT_EQ(settles_at(series("hopwatch_outages_total", "destination", SERVER_IPV4), server.outages), server.outages);
    // The round-trip count must rise by one per reply, so it is held against the received figure,
    // not the sent one.
    EXPECT_EQ(settles_at(series("hopwatch_round_trip_seconds_count", "destination", SERVER_IPV4), server.received),
              server.received);
    EXPECT_EQ(settles_at(series("hopwatch_probes_sent_total", "gateway", ROUTER_IPV4), gateway.sent), gateway.sent);
    EXPECT_EQ(settles_at(series("hopwatch_replies_received_total", "gateway", ROUTER_IPV4), gateway.received),
              gateway.received);
    EXPECT_EQ(settles_at("hopwatch_operation_running{job=\"hopwatch\",operation=\"ping\"}", 0), 0);
    EXPECT_EQ(stored("hopwatch_build_info{job=\"hopwatch\"}"), 1);

    // The job without the token was refused on every scrape.
    EXPECT_EQ(stored("up{job=\"anonymous\"}"), 0);
    // Prometheus writes `up` itself for each scrape, 0 for a failed one, so even the refused job
    // has a series to query.
    EXPECT_EQ(stored("up{job=\"hopwatch\"}"), 1);
    const std::string targets = curl({"http://127.0.0.1:" + std::to_string(PROMETHEUS_PORT) + "/api/v1/targets"});
    // `up` is 0 for an unreachable server too; the error text in the target list shows that it was
    // a refusal.
    EXPECT_THAT(targets, HasSubstr("401 Unauthorized"));

    // Prometheus's checker reads the endpoint's own output without a complaint.
    const std::string exposition = curl({"-H", "Authorization: Bearer " + token, serve_url("/metrics")});
    std::ofstream(root_ / "metrics.txt") << exposition;
    // promtool reads the metrics from standard input, hence the shell. The second "sh" fills $0
    // and the path arrives as $1, so it needs no quoting inside the script.
    const CommandResult lint =
        run_command({"sh", "-c", "promtool check metrics < \"$1\"", "sh", (root_ / "metrics.txt").string()});
    EXPECT_EQ(lint.exit_code, 0) << lint.output;
    EXPECT_EQ(lint.output, "");
    // The token is shown where the user looks for it, never in the server's own output.
    serve_->kill();
    std::string logged;
    for (std::string piece = serve_->read_some(4096); !piece.empty(); piece = serve_->read_some(4096))
        logged += piece;
    serve_->wait();
    serve_.reset();
    EXPECT_THAT(logged, ::testing::Not(HasSubstr(token)));
}

} // namespace
} // namespace hopwatch::netlab
