#pragma once

// A throw-away network of three namespaces (client, router, server) built by netlab.sh.
// Use it from any suite: #include "../netlab/netlab.h" and derive the test from NetlabTest,
// or hold a Netlab directly after checking Netlab::unavailable_reason().

#include "platform/process.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace hopwatch::netlab
{

inline constexpr const char* CLIENT_IPV4 = "192.0.2.2";
inline constexpr const char* CLIENT_IPV6 = "fd00:1::2";
inline constexpr const char* ROUTER_IPV4 = "192.0.2.1"; // the client's gateway and DNS server
inline constexpr const char* ROUTER_IPV6 = "fd00:1::1";
inline constexpr const char* ROUTER_SERVER_SIDE_IPV4 = "198.51.100.1";
inline constexpr const char* ROUTER_SERVER_SIDE_IPV6 = "fd00:2::1";
inline constexpr const char* SERVER_IPV4 = "198.51.100.2";
inline constexpr const char* SERVER_SECOND_IPV4 = "198.51.100.3";
inline constexpr const char* SERVER_IPV6 = "fd00:2::2";
inline constexpr int SERVER_TCP_PORT = 443; // 80 is open too

// Names the router's dnsmasq answers.
inline constexpr const char* SERVER_NAME = "server.netlab.test"; // SERVER_IPV4 and SERVER_IPV6
inline constexpr const char* MULTI_NAME = "multi.netlab.test";   // SERVER_IPV4 and SERVER_SECOND_IPV4
inline constexpr const char* IPV6_NAME = "v6.netlab.test";       // SERVER_IPV6 only

// netlab.sh lies beside this header; HOPWATCH_FIXTURES (tests/fixtures) is known to every suite.
inline std::string script_path()
{
    return (std::filesystem::path(HOPWATCH_FIXTURES).parent_path() / "netlab" / "netlab.sh").string();
}

struct CommandResult
{
    int exit_code = -1;
    std::string output; // standard output and standard error together
};

// Runs a command (never through a shell) and collects everything it writes.
inline CommandResult run_command(const std::vector<std::string>& args)
{
    platform::Process process(args);
    CommandResult result;
    for (std::string piece = process.read_some(4096); !piece.empty(); piece = process.read_some(4096))
        result.output += piece;
    result.exit_code = process.wait();
    return result;
}

class Netlab
{
public:
    // Empty when namespaces can be built here, else why not.
    static std::string unavailable_reason()
    {
        try
        {
            const auto id = run_command({"id", "-u"});
            if (id.exit_code != 0 || id.output != "0\n")
                return "netlab needs root to create network namespaces";
            if (run_command({"ip", "netns", "list"}).exit_code != 0)
                return "netlab needs `ip netns` (iproute2)";
            if (const auto probe = run_command({"unshare", "--net", "true"}); probe.exit_code != 0)
                return "netlab cannot create network namespaces here: " + probe.output;
            for (const char* tool : {"dnsmasq", "nslookup", "ping", "traceroute", "nft"})
                if (run_command({"sh", "-c", "command -v \"$0\"", tool}).exit_code != 0)
                    return std::string("netlab needs ") + tool + " (run scripts/bootstrap)";
        }
        catch (const std::exception& error)
        {
            return std::string("netlab cannot run its tools: ") + error.what();
        }
        return {};
    }

    // Builds a network under a fresh random name, so parallel test runs never collide.
    // Throws std::runtime_error with the script's output when it cannot be built.
    Netlab() : name_(unique_name())
    {
        const auto result = run_command({script_path(), "up", name_});
        if (result.exit_code != 0)
            throw std::runtime_error("netlab up " + name_ + " failed:\n" + result.output);
    }

    ~Netlab()
    {
        try
        {
            const auto result = run_command({script_path(), "down", name_});
            if (result.exit_code != 0)
                ADD_FAILURE() << "netlab down " << name_ << " failed:\n" << result.output;
        }
        catch (const std::exception& error)
        {
            ADD_FAILURE() << "netlab down " << name_ << ": " << error.what();
        }
    }

    Netlab(const Netlab&) = delete;
    Netlab& operator=(const Netlab&) = delete;

    // Makes the router drop `percent` (0-100) of the packets it forwards, chosen at random.
    void set_loss(int percent) const
    {
        const auto result = run_command({script_path(), "loss", name_, std::to_string(percent)});
        if (result.exit_code != 0)
            throw std::runtime_error("netlab loss " + name_ + " failed:\n" + result.output);
    }

    // Makes the router drop every packet it forwards of one protocol: "udp", "tcp" or "icmp".
    void block(const std::string& protocol) const
    {
        const auto result = run_command({script_path(), "block", name_, protocol});
        if (result.exit_code != 0)
            throw std::runtime_error("netlab block " + name_ + " failed:\n" + result.output);
    }

    // ICMP echo requests the router was asked to forward so far, dropped ones included.
    long long echo_requests() const
    {
        const auto result = run_command({script_path(), "echo-requests", name_});
        if (result.exit_code != 0)
            throw std::runtime_error("netlab echo-requests " + name_ + " failed:\n" + result.output);
        return std::stoll(result.output);
    }

    const std::string& name() const { return name_; }
    std::string client() const { return name_ + "-c"; }
    std::string router() const { return name_ + "-r"; }
    std::string server() const { return name_ + "-s"; }

    // Runs a command inside a namespace; its resolver is the router's dnsmasq for the client.
    static CommandResult exec_in(const std::string& ns, std::vector<std::string> args)
    {
        args.insert(args.begin(), {"ip", "netns", "exec", ns});
        return run_command(args);
    }
    CommandResult exec_in_client(std::vector<std::string> args) const { return exec_in(client(), std::move(args)); }

    // The argument list that runs `args` inside the client namespace, for code under test that
    // takes a command line.
    std::vector<std::string> client_command(std::vector<std::string> args) const
    {
        args.insert(args.begin(), {"ip", "netns", "exec", client()});
        return args;
    }

    // Sockets opened by this thread while the scope lives belong to the client namespace, and keep
    // using it afterwards: for code under test that opens its own sockets in-process.
    class InClient
    {
    public:
        explicit InClient(const Netlab& lab)
            : own_(open_namespace("/proc/thread-self/ns/net")), client_(open_namespace("/run/netns/" + lab.client()))
        {
            try
            {
                enter(client_);
            }
            catch (...)
            {
                ::close(own_);
                ::close(client_);
                throw;
            }
        }
        ~InClient()
        {
            enter(own_);
            ::close(own_);
            ::close(client_);
        }
        InClient(const InClient&) = delete;
        InClient& operator=(const InClient&) = delete;

    private:
        static int open_namespace(const std::string& path)
        {
            const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
            if (fd < 0)
                throw std::runtime_error("cannot open " + path + ": " + std::strerror(errno));
            return fd;
        }
        static void enter(int fd)
        {
            if (::setns(fd, CLONE_NEWNET) != 0)
                throw std::runtime_error(std::string("setns: ") + std::strerror(errno));
        }

        int own_;
        int client_;
    };

private:
    static std::string unique_name()
    {
        std::random_device device;
        const std::uint64_t value = (static_cast<std::uint64_t>(device()) << 32) | device();
        static const char digits[] = "0123456789abcdef";
        std::string name = "hwlab";
        for (int shift = 44; shift >= 0; shift -= 4)
            name += digits[(value >> shift) & 0xF];
        return name;
    }

    std::string name_;
};

// The chain of routers of `netlab.sh chain-up` (two clients, r1, r2 or r2b, r3, server), for per-hop tests.
class ChainLab
{
public:
    static constexpr const char* SERVER_IPV4 = "203.0.113.82";
    static constexpr const char* SERVER_IPV6 = "fd00:c4::2";
    static constexpr const char* R1 = "203.0.113.1";
    static constexpr const char* R2 = "203.0.113.18";
    static constexpr const char* R2B = "203.0.113.34";
    static constexpr const char* R3 = "203.0.113.50";

    // `delay_ms` each way on the clients' link to r1 (vde wirefilter), 0 for none.
    explicit ChainLab(int delay_ms) : name_(unique_name())
    {
        const auto result = run_command({script_path(), "chain-up", name_, std::to_string(delay_ms)});
        if (result.exit_code != 0)
            throw std::runtime_error("netlab chain-up " + name_ + " failed:\n" + result.output);
    }
    ~ChainLab()
    {
        try
        {
            (void)run_command({script_path(), "down", name_});
        }
        catch (...)
        {}
    }
    ChainLab(const ChainLab&) = delete;
    ChainLab& operator=(const ChainLab&) = delete;

    // Empty when the chain can be built here, else why not.
    static std::string unavailable_reason(bool with_delay)
    {
        std::string reason = Netlab::unavailable_reason();
        if (reason.empty() && with_delay)
            for (const char* tool : {"vde_switch", "wirefilter"})
                if (run_command({"sh", "-c", "command -v \"$0\"", tool}).exit_code != 0)
                    return std::string("the chain's delay needs ") + tool + " (run scripts/bootstrap)";
        return reason;
    }

    // `router` ("r1", "r2", "r2b", "r3") drops every `every`-th packet it forwards from each client.
    void hop_loss(const std::string& router, int every) const
    {
        script({"hop-loss", name_, router, std::to_string(every)});
    }
    // `router` drops every `every`-th Time Exceeded answer to each client.
    void te_loss(const std::string& router, int every) const
    {
        script({"te-loss", name_, router, std::to_string(every)});
    }
    // r1 sends every other packet through r2b: two routers answer for hop 2.
    void balance() const { script({"balance", name_}); }
    // The first client may use ICMP datagram sockets.
    void datagram() const { script({"datagram", name_}); }

    // Runs `args` in a node ("c", "c2", "s", ...), standard output and error together.
    CommandResult exec_in(const std::string& node, std::vector<std::string> args) const
    {
        args.insert(args.begin(), {"ip", "netns", "exec", name_ + "-" + node});
        return run_command(args);
    }

private:
    void script(std::vector<std::string> args) const
    {
        args.insert(args.begin(), script_path());
        const auto result = run_command(args);
        if (result.exit_code != 0)
            throw std::runtime_error("netlab " + args[1] + " failed:\n" + result.output);
    }

    static std::string unique_name()
    {
        std::random_device device;
        static const char digits[] = "0123456789abcdef";
        std::string name = "hwchain";
        for (int i = 0; i < 10; ++i)
            name += digits[device() & 0xF];
        return name;
    }

    std::string name_;
};

// Skips with the reason when namespaces cannot be built; the network always goes away after the test.
class NetlabTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        const std::string reason = Netlab::unavailable_reason();
        if (!reason.empty())
            GTEST_SKIP() << reason;
        lab = std::make_unique<Netlab>();
    }

    void TearDown() override { lab.reset(); }

    std::unique_ptr<Netlab> lab;
};

} // namespace hopwatch::netlab
