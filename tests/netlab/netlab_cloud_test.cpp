// The cloud link under the build's own origin and the system's trust store: the stand-in service listens on
// port 443 in the server namespace with a certificate from a test CA, the router's dnsmasq answers the
// origin's name, and the client namespace trusts the CA through /etc/netns/<client>/ssl.
#include "../netlab/netlab.h"
#include "cloud/cloud_request.h"
#include "fake_cloud.h"

#include <gtest/gtest.h>

#include <fstream>

namespace hopwatch::netlab
{
namespace
{

namespace fs = std::filesystem;

// The device helper inside the client namespace, with a pipe each way.
class Device
{
public:
    Device(const Netlab& lab, const fs::path& folder)
    {
        int in[2], out[2];
        if (::pipe(in) != 0 || ::pipe(out) != 0)
            throw std::runtime_error("pipe failed");
        pid_ = ::fork();
        if (pid_ == 0)
        {
            ::dup2(in[0], 0);
            ::dup2(out[1], 1);
            ::close(in[1]);
            ::close(out[0]);
            ::execlp("ip", "ip", "netns", "exec", lab.client().c_str(), HOPWATCH_CLOUD_DEVICE, folder.c_str(), nullptr);
            ::_exit(127);
        }
        ::close(in[0]);
        ::close(out[1]);
        to_ = ::fdopen(in[1], "w");
        from_ = ::fdopen(out[0], "r");
    }
    ~Device()
    {
        finish();
        std::fclose(from_);
    }
    Device(const Device&) = delete;
    Device& operator=(const Device&) = delete;

    // The next line it writes; empty at its end.
    std::string line()
    {
        char buffer[65536];
        if (std::fgets(buffer, sizeof buffer, from_) == nullptr)
            return {};
        std::string text = buffer;
        if (!text.empty() && text.back() == '\n')
            text.pop_back();
        return text;
    }
    void send(const std::string& text)
    {
        std::fputs((text + "\n").c_str(), to_);
        std::fflush(to_);
    }
    // Ends its input, so it shuts down, and waits for it.
    int finish()
    {
        if (to_ != nullptr)
        {
            std::fclose(to_);
            to_ = nullptr;
            int status = 0;
            ::waitpid(pid_, &status, 0);
            status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        }
        return status_;
    }

private:
    pid_t pid_ = -1;
    std::FILE* to_ = nullptr;
    std::FILE* from_ = nullptr;
    int status_ = -1;
};

TEST(NetlabCloudTest, ADeviceRegistersUnderTheRealOriginAndRunsAJobFromTheService)
{
    const std::string reason = Netlab::unavailable_reason();
    if (!reason.empty())
        GTEST_SKIP() << reason;
    const std::string host = origin_host(CLOUD_ORIGIN);
    test::TempFolder work;
    const fs::path certs = work.path() / "certs";
    fs::create_directories(certs);
    const CommandResult made =
        run_command({std::string(HOPWATCH_CLOUD_TESTS) + "/make_certs.sh", certs.string(), host});
    ASSERT_EQ(made.exit_code, 0) << made.output;

    // Port 443 of the server is the service's, and the origin's name leads there.
    ::setenv("NETLAB_TCP_PORTS", "80", 1);
    ::setenv("NETLAB_HOST_RECORDS", (host + "," + SERVER_IPV4).c_str(), 1);
    Netlab lab;
    ::unsetenv("NETLAB_TCP_PORTS");
    ::unsetenv("NETLAB_HOST_RECORDS");
    const fs::path trust = fs::path("/etc/netns") / lab.client() / "ssl" / "certs";
    fs::create_directories(trust);
    fs::copy_file(certs / "ca.pem", trust / "ca-certificates.crt", fs::copy_options::overwrite_existing);
    test::FakeCloud cloud(certs, "service", {"ip", "netns", "exec", lab.server()},
                          {"--bind", SERVER_IPV4, "--port", "443"});

    Device device(lab, work.path() / "data");
    const std::string linked = device.line();
    ASSERT_TRUE(linked.starts_with("LINKED ")) << linked;
    const Json info = Json::parse(linked.substr(7));
    EXPECT_EQ(info.at("status"), "Connected to " + host);
    const Json devices = cloud.command({{"cmd", "devices"}}).at("devices");
    ASSERT_EQ(devices.size(), 1u);
    EXPECT_EQ(devices.at(0).at("share_key"), info.at("share_key"));
    EXPECT_EQ(cloud.requests("/api/device/register").at(0).at("body").at("name"), "netlab-client");

    cloud.command({{"cmd", "queue_job"},
                   {"job",
                    {{"id", "netlab-job"},
                     {"options", {{"destinations", SERVER_NAME}, {"operation", "trace"}, {"port", 443}}}}}});
    const std::string started = device.line();
    ASSERT_TRUE(started.starts_with("JOB ")) << started;
    EXPECT_EQ(Json::parse(started.substr(4)).at("id"), "netlab-job");
    device.send("netlab-job");
    Json final_post;
    for (std::size_t count = 1; count < 50 && final_post.is_null(); ++count)
    {
        const Json posts = cloud.wait("/api/device/jobs/netlab-job", count);
        if (posts.size() < count)
            break;
        if (posts.back().at("body").at("status") == "completed")
            final_post = posts.back().at("body");
    }
    ASSERT_FALSE(final_post.is_null()) << "no final report";
    EXPECT_EQ(final_post.at("report"), "Report of netlab-job from the netlab client\n");

    EXPECT_EQ(device.finish(), 0);
    EXPECT_EQ(cloud.wait("/api/device/offline", 1).size(), 1u);
}

} // namespace
} // namespace hopwatch::netlab
