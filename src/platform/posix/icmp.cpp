#include "platform/icmp.h"
#include "platform/posix/icmp_common.h"
#include "platform/posix/unique_fd.h"

#include "common/user_error.h"
#include "platform/icmp_packet.h"

#include <arpa/inet.h>
#include <linux/errqueue.h>
#include <linux/filter.h>
#include <linux/icmp.h>
#include <netdb.h>
#include <netinet/icmp6.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <random>
#include <stdexcept>
#include <system_error>

namespace hopwatch::platform
{

namespace
{

using namespace icmp_detail;

constexpr std::size_t RECEIVE_BUFFER = 2048;

} // namespace

std::optional<IpAddress> parse_ip_address(const std::string& text)
{
    IpAddress address;
    if (::inet_pton(AF_INET, text.c_str(), address.bytes.data()) == 1)
        address.version = 4;
    else if (::inet_pton(AF_INET6, text.c_str(), address.bytes.data()) == 1)
        address.version = 6;
    else
        return std::nullopt;
    address.text = address_text(address.version == 4 ? AF_INET : AF_INET6, address.bytes.data());
    return address;
}

std::string icmp_echo_missing()
{
    bool refused = false;
    for (const auto& [family, protocol] :
         {std::pair{AF_INET, int{IPPROTO_ICMP}}, std::pair{AF_INET6, int{IPPROTO_ICMPV6}}})
        for (const int type : {SOCK_DGRAM, SOCK_RAW})
        {
            const UniqueFd fd(::socket(family, type | SOCK_CLOEXEC, protocol));
            if (fd.get() >= 0)
                return {};
            refused = refused || is_permission_refusal(errno);
        }
    // A system without ICMP sockets at all gets its own errors from each probe.
    return refused ? PERMISSION_MESSAGE : std::string();
}

std::vector<IpAddress> resolve_addresses(const std::string& host)
{
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo* found = nullptr;
    if (const int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &found); rc != 0)
        throw UserError(rc == EAI_SYSTEM ? std::strerror(errno) : ::gai_strerror(rc));
    std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> list(found, &::freeaddrinfo);

    std::vector<IpAddress> addresses;
    for (const addrinfo* entry = list.get(); entry != nullptr; entry = entry->ai_next)
    {
        IpAddress address;
        if (entry->ai_family == AF_INET)
        {
            const auto* in = reinterpret_cast<const sockaddr_in*>(entry->ai_addr);
            address.version = 4;
            std::memcpy(address.bytes.data(), &in->sin_addr, 4);
        }
        else if (entry->ai_family == AF_INET6)
        {
            const auto* in6 = reinterpret_cast<const sockaddr_in6*>(entry->ai_addr);
            address.version = 6;
            std::memcpy(address.bytes.data(), &in6->sin6_addr, 16);
        }
        else
        {
            continue;
        }
        address.text = address_text(entry->ai_family, address.bytes.data());
        addresses.push_back(std::move(address));
    }
    return addresses;
}

struct IcmpEcho::State
{
    IpAddress address;
    UniqueFd fd;
    bool raw = false;
    std::uint16_t identifier = 0; // ours on raw sockets; the kernel's on datagram sockets
    std::uint16_t sequence = 0;
    std::vector<std::uint8_t> request;
    std::vector<std::uint8_t> buffer = std::vector<std::uint8_t>(RECEIVE_BUFFER);

    int family() const { return address.version == 4 ? AF_INET : AF_INET6; }

    sockaddr_storage destination(socklen_t& size) const
    {
        return socket_address(address.version, address.bytes.data(), size);
    }

    void open()
    {
        const int protocol = address.version == 4 ? int{IPPROTO_ICMP} : int{IPPROTO_ICMPV6};
        // Datagram ICMP sockets need no privilege where net.ipv4.ping_group_range allows the
        // group; the kernel then owns the identifier and hands us only our own replies.
        int fd = ::socket(family(), SOCK_DGRAM | SOCK_CLOEXEC, protocol);
        if (fd < 0 && !is_permission_refusal(errno))
            throw std::system_error(errno, std::generic_category(), "socket");
        if (fd >= 0)
        {
            this->fd.reset(fd);
            configure_datagram();
            ask_for_timestamps(fd);
            return;
        }
        fd = ::socket(family(), SOCK_RAW | SOCK_CLOEXEC, protocol);
        if (fd < 0)
        {
            if (errno == EPERM || errno == EACCES)
                throw UserError(PERMISSION_MESSAGE);
            throw std::system_error(errno, std::generic_category(), "socket");
        }
        this->fd.reset(fd);
        raw = true;
        identifier = next_identifier();
        configure_raw();
        ask_for_timestamps(fd);
    }

    void configure_datagram() { icmp_detail::configure_datagram(fd.get(), address.version); }

    void configure_raw() { icmp_detail::configure_raw(fd.get(), address.version, identifier); }

    void clear_socket_error()
    {
        int pending = 0;
        socklen_t size = sizeof pending;
        if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &pending, &size) != 0)
            throw std::system_error(errno, std::generic_category(), "getsockopt");
    }

    // Throws away whatever arrived since the last probe, and a pending socket error that
    // an earlier ICMP error left behind.
    void drain()
    {
        clear_socket_error();
        for (int flags : {int{MSG_DONTWAIT}, MSG_DONTWAIT | MSG_ERRQUEUE})
        {
            while (::recv(fd.get(), buffer.data(), buffer.size(), flags) >= 0 || errno == EINTR)
            {}
        }
    }

    void build_request(std::span<const std::uint8_t> payload)
    {
        request = echo_request(address.version, raw, identifier, sequence, payload);
    }

    void learn_kernel_identifier()
    {
        if (const std::optional<std::uint16_t> given = kernel_identifier(fd.get()))
            identifier = *given;
    }

    // One packet from the normal queue; a result when it answers the request in flight.
    // `arrived_ns` gets the kernel's receive time (CLOCK_REALTIME) when the packet carries one.
    std::optional<EchoResult> receive_one(const EchoRequestKey& key, std::optional<std::int64_t>& arrived_ns)
    {
        sockaddr_storage from{};
        iovec io{buffer.data(), buffer.size()};
        alignas(cmsghdr) char control[256];
        msghdr message{};
        message.msg_name = &from;
        message.msg_namelen = sizeof from;
        message.msg_iov = &io;
        message.msg_iovlen = 1;
        message.msg_control = control;
        message.msg_controllen = sizeof control;
        const ssize_t got = ::recvmsg(fd.get(), &message, MSG_DONTWAIT);
        if (got < 0)
            return std::nullopt; // nothing queued, or a one-shot socket error from someone's ICMP error
        const std::span<const std::uint8_t> packet(buffer.data(), static_cast<std::size_t>(got));
        const bool with_ip_header = raw && address.version == 4;
        auto match = match_echo_packet(packet, with_ip_header, key);
        if (!match)
            return std::nullopt;

        EchoResult result;
        result.code = match->status;
        result.bytes = match->data_size;
        result.ttl = match->ttl;
        result.identifier = match->identifier;
        result.sequence = match->sequence;
        result.reply_address = sender_text(from);
        for (cmsghdr* c = CMSG_FIRSTHDR(&message); c != nullptr; c = CMSG_NXTHDR(&message, c))
        {
            if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_TTL)
            {
                int ttl = 0;
                std::memcpy(&ttl, CMSG_DATA(c), sizeof ttl);
                result.ttl = ttl;
            }
            else if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPNS)
            {
                timespec stamp{};
                std::memcpy(&stamp, CMSG_DATA(c), sizeof stamp);
                arrived_ns = std::int64_t{stamp.tv_sec} * 1'000'000'000 + stamp.tv_nsec;
            }
        }
        return result;
    }

    // One entry of the error queue of a datagram socket; a result when it concerns our request.
    std::optional<EchoResult> receive_error(const EchoRequestKey& key)
    {
        iovec io{buffer.data(), buffer.size()};
        alignas(cmsghdr) char control[512];
        msghdr message{};
        message.msg_iov = &io;
        message.msg_iovlen = 1;
        message.msg_control = control;
        message.msg_controllen = sizeof control;
        const ssize_t got = ::recvmsg(fd.get(), &message, MSG_DONTWAIT | MSG_ERRQUEUE);
        if (got < 8)
            return std::nullopt;
        // The queued data is the request we sent, identifier and sequence included.
        const std::uint16_t sequence = static_cast<std::uint16_t>(buffer[6] << 8 | buffer[7]);
        if (sequence != key.sequence)
            return std::nullopt;
        for (cmsghdr* c = CMSG_FIRSTHDR(&message); c != nullptr; c = CMSG_NXTHDR(&message, c))
        {
            const bool is_error = (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_RECVERR) ||
                                  (c->cmsg_level == IPPROTO_IPV6 && c->cmsg_type == IPV6_RECVERR);
            if (!is_error)
                continue;
            sock_extended_err error;
            std::memcpy(&error, CMSG_DATA(c), sizeof error);
            EchoResult result;
            result.sequence = sequence;
            result.identifier = identifier;
            if (error.ee_origin == SO_EE_ORIGIN_ICMP || error.ee_origin == SO_EE_ORIGIN_ICMP6)
            {
                result.code = status_for_icmp_error(address.version, error.ee_type, error.ee_code);
                sockaddr_storage offender{};
                std::memcpy(&offender, SO_EE_OFFENDER(reinterpret_cast<sock_extended_err*>(CMSG_DATA(c))),
                            address.version == 4 ? sizeof(sockaddr_in) : sizeof(sockaddr_in6));
                result.reply_address = sender_text(offender);
            }
            else
            {
                result.send_failed = true;
                result.code = code_for_send_error(static_cast<int>(error.ee_errno));
            }
            return result;
        }
        return std::nullopt;
    }
};

IcmpEcho::IcmpEcho(const std::string& address) : state_(std::make_unique<State>())
{
    auto parsed = parse_ip_address(address);
    if (!parsed)
        throw UserError("'" + address + "' does not appear to be an IPv4 or IPv6 address");
    state_->address = std::move(*parsed);
    state_->open();
}

IcmpEcho::~IcmpEcho() = default;

const IpAddress& IcmpEcho::address() const
{
    return state_->address;
}

std::uint16_t IcmpEcho::identifier() const
{
    return state_->identifier;
}

bool IcmpEcho::uses_raw_socket() const
{
    return state_->raw;
}

EchoResult IcmpEcho::send(std::span<const std::uint8_t> payload, std::chrono::milliseconds timeout)
{
    State& s = *state_;
    if (s.fd.get() < 0)
        throw std::logic_error("The ICMP endpoint is closed");
    s.drain();
    ++s.sequence;
    s.build_request(payload);
    socklen_t size = 0;
    const sockaddr_storage to = s.destination(size);

    using Clock = std::chrono::steady_clock;
    const auto start = Clock::now();
    const auto deadline = start + timeout;
    // The send time is read right before the request leaves, on the clock of the kernel's
    // receive timestamps.
    std::int64_t sent_ns = 0;
    ssize_t sent;
    do
    {
        sent_ns = realtime_ns();
        sent =
            ::sendto(s.fd.get(), s.request.data(), s.request.size(), 0, reinterpret_cast<const sockaddr*>(&to), size);
    } while (sent < 0 && errno == EINTR);
    if (sent < 0)
    {
        EchoResult failed;
        failed.send_failed = true;
        failed.code = code_for_send_error(errno);
        return failed;
    }
    if (!s.raw)
        s.learn_kernel_identifier();

    const EchoRequestKey key{s.address.version, s.address.bytes,
                             s.raw ? std::optional<std::uint16_t>(s.identifier) : std::nullopt, s.sequence, payload};
    for (;;)
    {
        const auto now = Clock::now();
        if (now >= deadline)
            break;
        const auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(deadline - now);
        const timespec wait{static_cast<time_t>(left.count() / 1'000'000'000),
                            static_cast<long>(left.count() % 1'000'000'000)};
        pollfd watch{s.fd.get(), POLLIN, 0};
        const int ready = ::ppoll(&watch, 1, &wait, nullptr);
        if (ready < 0 && errno != EINTR)
            throw std::system_error(errno, std::generic_category(), "ppoll");
        if (ready <= 0)
            continue;
        const std::int64_t woke_ns = realtime_ns();
        const auto woke = Clock::now();
        std::optional<std::int64_t> arrived_ns;
        std::optional<EchoResult> result;
        if ((watch.revents & POLLERR) != 0)
            result = s.raw ? std::nullopt : s.receive_error(key);
        if (!result && (watch.revents & POLLIN) != 0)
            result = s.receive_one(key, arrived_ns);
        if (!result && (watch.revents & POLLERR) != 0)
            s.clear_socket_error(); // left by an ICMP error that was not ours; poll would keep reporting it
        if (result)
        {
            if (!result->send_failed && result->code == ip_status::SUCCESS)
                result->rtt_ms = round_trip_ms(sent_ns, arrived_ns.value_or(woke_ns), woke - start);
            return *result;
        }
    }
    EchoResult timed_out;
    timed_out.send_failed = true;
    timed_out.code = ip_status::REQ_TIMED_OUT;
    return timed_out;
}

void IcmpEcho::close()
{
    state_->fd.reset();
}

} // namespace hopwatch::platform
