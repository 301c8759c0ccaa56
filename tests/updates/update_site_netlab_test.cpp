// The update site under its real host name inside the netlab: the router's dnsmasq answers the name, the
// client namespace trusts the test certificate through its own /etc/ssl, and the product runs unchanged.
#include "../netlab/netlab.h"
#include "../support/https_stand_in.h"
#include "common/url.h"
#include "download/verified_download.h"
#include "updates/updates.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

namespace hopwatch
{
namespace
{

namespace fs = std::filesystem;
using testing::HttpsStandIn;
using testing::Reply;

// The update site listens on the server's second address; dnsmasq holds the first one's port 443.
constexpr const char* SITE_ADDRESS = "198.51.100.3";

// Sockets made by this thread while it lives belong to the namespace.
class InNamespace
{
public:
    explicit InNamespace(const std::string& name)
        : own_(::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC)),
          other_(::open(("/run/netns/" + name).c_str(), O_RDONLY | O_CLOEXEC))
    {
        if (own_ < 0 || other_ < 0 || ::setns(other_, CLONE_NEWNET) != 0)
            throw std::runtime_error("cannot enter " + name);
    }
    ~InNamespace()
    {
        ::setns(own_, CLONE_NEWNET);
        ::close(own_);
        ::close(other_);
    }

private:
    int own_;
    int other_;
};

class UpdateSiteNetlabTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        const std::string reason = netlab::Netlab::unavailable_reason();
        if (!reason.empty())
            GTEST_SKIP() << reason;
        ::setenv("NETLAB_HOST_RECORDS", (url_host(ORIGIN) + "," + SITE_ADDRESS).c_str(), 1);
        lab = std::make_unique<netlab::Netlab>();
        ::unsetenv("NETLAB_HOST_RECORDS");
        folder = fs::temp_directory_path() / ("hopwatch-netlab-updates-" + lab->name());
    }
    void TearDown() override
    {
        server.reset();
        if (lab)
            fs::remove_all("/etc/netns/" + lab->client() + "/ssl");
        lab.reset();
        fs::remove_all(folder);
    }

    void serve(const std::string& listing, const std::string& installer)
    {
        InNamespace in_server(lab->server());
        server = std::make_unique<HttpsStandIn>(
            url_host(ORIGIN),
            [=](const std::string& path) {
                if (path == "/downloads/SHA256.txt")
                    return Reply{.body = listing};
                if (path == "/downloads/Hopwatch-Setup-1.9.0-x64.exe")
                    return Reply{.body = installer};
                return Reply{.status = "404 Not Found"};
            },
            SITE_ADDRESS, 443);
        // `ip netns exec` mounts this folder over /etc/ssl for the client.
        const fs::path certs = "/etc/netns/" + lab->client() + "/ssl/certs";
        fs::create_directories(certs);
        fs::copy_file(server->certificate(), certs / "ca-certificates.crt", fs::copy_options::overwrite_existing);
    }

    std::string probe() const { return lab->exec_in_client({HOPWATCH_UPDATE_PROBE, folder.string()}).output; }

    std::unique_ptr<netlab::Netlab> lab;
    std::unique_ptr<HttpsStandIn> server;
    fs::path folder;
};

std::string sha256_of(const std::string& data)
{
    const fs::path path = fs::temp_directory_path() / ("hopwatch-netlab-digest-" + std::to_string(::getpid()));
    std::ofstream(path, std::ios::binary) << data;
    const std::string digest = file_sha256(path);
    fs::remove(path);
    return digest;
}

TEST_F(UpdateSiteNetlabTest, DownloadsAndVerifiesFromTheOriginHostName)
{
    const std::string installer = "MZ" + std::string(4000, 'n');
    serve(sha256_of(installer) + "  Hopwatch-Setup-1.9.0-x64.exe\n", installer);
    // Verified twice, then handed to the launch, which this system cannot do for a Windows setup.
    EXPECT_EQ(probe(), "The installer was cancelled or could not start. Hopwatch is still running.\n");
    EXPECT_EQ(server->requests(),
              (std::vector<std::string>{"/downloads/SHA256.txt", "/downloads/Hopwatch-Setup-1.9.0-x64.exe"}));
    EXPECT_TRUE(fs::exists(folder / "Hopwatch-Setup-1.9.0-x64.exe"));
}

TEST_F(UpdateSiteNetlabTest, WrongDigestIsRefusedAndLeavesNothing)
{
    const std::string installer = "MZ" + std::string(4000, 'n');
    serve(std::string(64, 'c') + "  Hopwatch-Setup-1.9.0-x64.exe\n", installer);
    EXPECT_EQ(probe(), "Installer checksum verification failed. The update was not run.\n");
    EXPECT_TRUE(fs::is_empty(folder));
}

TEST_F(UpdateSiteNetlabTest, UntrustedCertificateFailsBeforeAnyRequest)
{
    serve("", "");
    fs::remove_all("/etc/netns/" + lab->client() + "/ssl");
    EXPECT_NE(probe().find("certificate"), std::string::npos);
    EXPECT_TRUE(server->requests().empty());
}

} // namespace
} // namespace hopwatch
