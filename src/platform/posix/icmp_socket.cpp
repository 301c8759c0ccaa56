/*
 * Sends ICMP echo requests to many targets through one socket, collects the answers, and lets a
 * thread sleep until sockets have something to read. The constructor opens a datagram socket, or a
 * raw one where the system refuses that, and `raw` then decides how identifiers, IP headers and
 * errors are treated. send() builds a request and hands it to the kernel; receive() drains what
 * came back into IcmpAnswer records, whose identifier, sequence and target lead the caller to the
 * request. LoopWaiter polls the sockets together with an eventfd that wake() signals.
 */
#include "platform/icmp_socket.h"

#include "common/user_error.h"
#include "platform/icmp_packet.h"
#include "platform/posix/icmp_common.h"
#include "platform/posix/unique_fd.h"

#include <linux/errqueue.h>
#include <netdb.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>

namespace hopwatch::platform
{

using namespace icmp_detail;

namespace
{

// recvmsg cuts longer packets to this size. An echo reply has to fit whole, since its data is
// compared with the payload: a raw IPv4 packet with a 20-byte IP header leaves 2048 - 20 - 8 =
// 2020 bytes for it.
constexpr std::size_t RECEIVE_BUFFER = 2048;

} // namespace

// Says nothing about permission: a refusal shows only when an IcmpSocket is constructed.
bool icmp_socket_available()
{
    return true;
}

std::string reverse_name(const std::string& address)
{
    const auto parsed = parse_ip_address(address);
    if (!parsed)
        return {};
    sockaddr_storage storage{};
    socklen_t size = 0;
    if (parsed->version == 4)
    {
        auto* in = reinterpret_cast<sockaddr_in*>(&storage);
        in->sin_family = AF_INET;
        std::memcpy(&in->sin_addr, parsed->bytes.data(), 4);
        size = sizeof(sockaddr_in);
    }
    else
    {
        auto* in6 = reinterpret_cast<sockaddr_in6*>(&storage);
        in6->sin6_family = AF_INET6;
        std::memcpy(&in6->sin6_addr, parsed->bytes.data(), 16);
        size = sizeof(sockaddr_in6);
    }
    char name[NI_MAXHOST] = {};
    // NI_NAMEREQD makes the lookup fail when there is no name; otherwise getnameinfo would return
    // the address as text. The caller gets an empty string then, as for input that is no address.
    // The call blocks while the resolver works.
    if (::getnameinfo(reinterpret_cast<const sockaddr*>(&storage), size, name, sizeof name, nullptr, 0, NI_NAMEREQD) !=
        0)
        return {};
    return name;
}

// What one socket needs between calls. `request` and `buffer` are reused by each send and receive,
// so two threads must not do the same operation on one socket at once. An `identifier` of 0 on a
// datagram socket means that the kernel's choice is not known yet.
struct IcmpSocket::State
{
    int version = 4;
    UniqueFd fd;
    bool raw = false;
    std::uint16_t identifier = 0;
    std::vector<std::uint8_t> payload;
    std::vector<std::uint8_t> request;
    std::vector<std::uint8_t> buffer = std::vector<std::uint8_t>(RECEIVE_BUFFER);

    int family() const { return version == 4 ? AF_INET : AF_INET6; }

    void open()
    {
        const int protocol = version == 4 ? int{IPPROTO_ICMP} : int{IPPROTO_ICMPV6};
        // The datagram socket comes first because it can work without root. Only a refusal that
        // is_permission_refusal accepts leads on to the raw socket; other errors, such as running
        // out of descriptors, would hit that one too and are thrown.
        int descriptor = ::socket(family(), SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, protocol);
        if (descriptor < 0 && !is_permission_refusal(errno))
            throw std::system_error(errno, std::generic_category(), "socket");
        if (descriptor >= 0)
        {
            fd.reset(descriptor);
            configure_datagram(descriptor, version);
            ask_for_timestamps(descriptor);
            make_room(descriptor);
            return;
        }
        descriptor = ::socket(family(), SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, protocol);
        if (descriptor < 0)
        {
            if (errno == EPERM || errno == EACCES)
                throw UserError(PERMISSION_MESSAGE);
            throw std::system_error(errno, std::generic_category(), "socket");
        }
        // `fd` takes the descriptor before the options are set, because configure_raw can throw.
        fd.reset(descriptor);
        raw = true;
        identifier = next_identifier();
        configure_raw(descriptor, version, identifier);
        ask_for_timestamps(descriptor);
        make_room(descriptor);
    }

    // A per-hop round sends up to 30 requests per destination at once, and their answers come
    // together: room for a few hundred of each, where the system allows it.
    static void make_room(int descriptor)
    {
        const int bytes = 1 << 20;
        // The FORCE options may exceed the system's limits but need a privilege. Without it the
        // plain option asks for the same 1 MiB and the kernel caps it. A failure of both is
        // ignored, as smaller buffers still work.
        for (const auto& [forced, plain] : {std::pair{SO_SNDBUFFORCE, SO_SNDBUF}, std::pair{SO_RCVBUFFORCE, SO_RCVBUF}})
            if (::setsockopt(descriptor, SOL_SOCKET, forced, &bytes, sizeof bytes) != 0)
                (void)::setsockopt(descriptor, SOL_SOCKET, plain, &bytes, sizeof bytes);
    }

    // On a datagram socket the identifier given here does not matter, since the kernel writes its
    // own into the packet.
    void build_request(std::uint16_t sequence) { request = echo_request(version, raw, identifier, sequence, payload); }

    void learn_kernel_identifier()
    {
        if (const std::optional<std::uint16_t> given = kernel_identifier(fd.get()))
            identifier = *given;
    }

    // A datagram socket keeps the last ICMP error as a pending socket error too, which would fail
    // the next send; the error queue holds it already.
    void clear_socket_error()
    {
        int pending = 0;
        socklen_t size = sizeof pending;
        (void)::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &pending, &size);
    }

    // The TTL travels as a control message with this one packet, so requests with different TTLs
    // can follow each other without changing the socket. Without a `ttl` the socket's default
    // applies. Returns sendmsg's result and leaves errno for the caller.
    ssize_t send_once(const sockaddr_storage& to, socklen_t size, std::optional<int> ttl, std::int64_t& sent_ns)
    {
        iovec io{request.data(), request.size()};
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
        msghdr message{};
        message.msg_name = const_cast<sockaddr_storage*>(&to);
        message.msg_namelen = size;
        message.msg_iov = &io;
        message.msg_iovlen = 1;
        if (ttl)
        {
            message.msg_control = control;
            message.msg_controllen = sizeof control;
            cmsghdr* c = CMSG_FIRSTHDR(&message);
            c->cmsg_level = version == 4 ? IPPROTO_IP : IPPROTO_IPV6;
            c->cmsg_type = version == 4 ? IP_TTL : IPV6_HOPLIMIT;
            c->cmsg_len = CMSG_LEN(sizeof(int));
            const int value = *ttl;
            std::memcpy(CMSG_DATA(c), &value, sizeof value);
        }
        ssize_t sent;
        do
        {
            // Read again before each attempt, so an interrupted one does not lengthen the round
            // trip. It is the wall clock because the kernel's receive stamps use that too.
            sent_ns = realtime_ns();
            sent = ::sendmsg(fd.get(), &message, 0);
        } while (sent < 0 && errno == EINTR);
        return sent;
    }

    void read_normal(std::vector<IcmpAnswer>& answers)
    {
        for (;;)
        {
            sockaddr_storage from{};
            iovec io{buffer.data(), buffer.size()};
            alignas(cmsghdr) char control[256];
            // Built anew for each packet, because recvmsg overwrites the name and control lengths
            // with what it received.
            msghdr message{};
            message.msg_name = &from;
            message.msg_namelen = sizeof from;
            message.msg_iov = &io;
            message.msg_iovlen = 1;
            message.msg_control = control;
            message.msg_controllen = sizeof control;
            const ssize_t got = ::recvmsg(fd.get(), &message, MSG_DONTWAIT);
            if (got < 0)
            {
                if (errno == EAGAIN || errno == EWOULDBLOCK)
                    return;
                continue; // a pending socket error, now cleared, or EINTR
            }
            const std::int64_t woke_ns = realtime_ns();
            const std::span<const std::uint8_t> packet(buffer.data(), static_cast<std::size_t>(got));
            // Only raw IPv4 sockets deliver the IP header. Datagram and ICMPv6 sockets start at
            // the ICMP header.
            const auto parsed = parse_echo_answer(packet, version, raw && version == 4);
            if (!parsed)
                continue;
            IcmpAnswer answer;
            answer.reply = parsed->reply;
            answer.identifier = parsed->identifier;
            answer.sequence = parsed->sequence;
            answer.ttl = parsed->ttl;
            answer.from = sender_text(from);
            answer.arrived_ns = woke_ns;
            if (parsed->reply)
            {
                // The echoed data tells our replies from those of others with the same identifier.
                if ((raw && parsed->identifier != identifier) ||
                    !std::equal(parsed->data.begin(), parsed->data.end(), payload.begin(), payload.end()))
                    continue;
                answer.bytes = parsed->data.size();
                // For a reply the sender is the target. An error takes its target from the quoted
                // request instead, so `target` names the probed host either way.
                if (from.ss_family == AF_INET)
                    std::memcpy(answer.target.data(), &reinterpret_cast<const sockaddr_in*>(&from)->sin_addr, 4);
                else if (from.ss_family == AF_INET6)
                    std::memcpy(answer.target.data(), &reinterpret_cast<const sockaddr_in6*>(&from)->sin6_addr, 16);
            }
            else
            {
                // The socket filter lets errors for any identifier through, so those about other
                // programs' requests are dropped here. A datagram socket needs no such test, as
                // the kernel hands it only its own.
                if (raw && parsed->identifier != identifier)
                    continue;
                answer.code = parsed->status;
                answer.target = parsed->quoted_target;
            }
            // The kernel's stamp, where present, replaces the time read after the wake-up. The TTL
            // message serves IPv4 datagram sockets, which see no IP header to take it from.
            for (cmsghdr* c = CMSG_FIRSTHDR(&message); c != nullptr; c = CMSG_NXTHDR(&message, c))
            {
                if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_TTL)
                {
                    int ttl = 0;
                    std::memcpy(&ttl, CMSG_DATA(c), sizeof ttl);
                    answer.ttl = ttl;
                }
                else if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPNS)
                {
                    timespec stamp{};
                    std::memcpy(&stamp, CMSG_DATA(c), sizeof stamp);
                    answer.arrived_ns = std::int64_t{stamp.tv_sec} * 1'000'000'000 + stamp.tv_nsec;
                }
            }
            answers.push_back(std::move(answer));
        }
    }

    // The error queue of a datagram socket: ICMP errors about our requests, and local failures.
    void read_errors(std::vector<IcmpAnswer>& answers)
    {
        for (;;)
        {
            sockaddr_storage original{};
            iovec io{buffer.data(), buffer.size()};
            alignas(cmsghdr) char control[512];
            msghdr message{};
            message.msg_name = &original;
            message.msg_namelen = sizeof original;
            message.msg_iov = &io;
            message.msg_iovlen = 1;
            message.msg_control = control;
            message.msg_controllen = sizeof control;
            const ssize_t got = ::recvmsg(fd.get(), &message, MSG_DONTWAIT | MSG_ERRQUEUE);
            if (got < 0)
            {
                if (errno == EINTR)
                    continue;
                return;
            }
            // Too short to hold the ICMP header whose identifier and sequence are read below.
            if (got < 8)
                continue;
            const std::int64_t woke_ns = realtime_ns();
            IcmpAnswer answer;
            // The queued data is the request we sent, identifier and sequence included.
            answer.identifier = static_cast<std::uint16_t>(buffer[4] << 8 | buffer[5]);
            answer.sequence = static_cast<std::uint16_t>(buffer[6] << 8 | buffer[7]);
            answer.arrived_ns = woke_ns;
            if (original.ss_family == AF_INET)
                std::memcpy(answer.target.data(), &reinterpret_cast<const sockaddr_in*>(&original)->sin_addr, 4);
            else if (original.ss_family == AF_INET6)
                std::memcpy(answer.target.data(), &reinterpret_cast<const sockaddr_in6*>(&original)->sin6_addr, 16);
            bool found = false;
            for (cmsghdr* c = CMSG_FIRSTHDR(&message); c != nullptr; c = CMSG_NXTHDR(&message, c))
            {
                if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPNS)
                {
                    timespec stamp{};
                    std::memcpy(&stamp, CMSG_DATA(c), sizeof stamp);
                    answer.arrived_ns = std::int64_t{stamp.tv_sec} * 1'000'000'000 + stamp.tv_nsec;
                    continue;
                }
                const bool is_error = (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_RECVERR) ||
                                      (c->cmsg_level == IPPROTO_IPV6 && c->cmsg_type == IPV6_RECVERR);
                if (!is_error)
                    continue;
                sock_extended_err error;
                std::memcpy(&error, CMSG_DATA(c), sizeof error);
                // An ICMP origin means that a host or router answered. With a TTL of 3, for
                // example, the third router reports time exceeded: `from` is that router and
                // `target` stays the probed host. Other origins are local, so no sender is set and
                // the errno value is translated instead.
                if (error.ee_origin == SO_EE_ORIGIN_ICMP || error.ee_origin == SO_EE_ORIGIN_ICMP6)
                {
                    answer.code = status_for_icmp_error(version, error.ee_type, error.ee_code);
                    sockaddr_storage offender{};
                    std::memcpy(&offender, SO_EE_OFFENDER(reinterpret_cast<sock_extended_err*>(CMSG_DATA(c))),
                                version == 4 ? sizeof(sockaddr_in) : sizeof(sockaddr_in6));
                    answer.from = sender_text(offender);
                }
                else
                {
                    answer.send_failed = true;
                    answer.code = code_for_send_error(static_cast<int>(error.ee_errno));
                }
                found = true;
            }
            // Without an extended error there is no status to report, so the entry is dropped.
            if (found)
                answers.push_back(std::move(answer));
        }
    }
};

// Any version but 6 is taken as 4. The version must be set before open(), which picks the address
// family by it. The payload is copied, as it goes into each request and is compared with each
// reply. Throws when no socket can be opened.
IcmpSocket::IcmpSocket(int version, std::span<const std::uint8_t> payload) : state_(std::make_unique<State>())
{
    state_->version = version == 6 ? 6 : 4;
    state_->payload.assign(payload.begin(), payload.end());
    state_->open();
}

IcmpSocket::~IcmpSocket() = default;

int IcmpSocket::version() const
{
    return state_->version;
}

int IcmpSocket::descriptor() const
{
    return state_->fd.get();
}

bool IcmpSocket::uses_raw_socket() const
{
    return state_->raw;
}

std::uint16_t IcmpSocket::identifier() const
{
    return state_->identifier;
}

// The target should have the socket's IP version: the address follows the target, the TTL message
// the socket. Failures are returned in the result, not thrown.
IcmpSent IcmpSocket::send(const IpAddress& target, std::uint16_t sequence, std::optional<int> ttl)
{
    State& s = *state_;
    s.build_request(sequence);
    socklen_t size = 0;
    const sockaddr_storage to = socket_address(target.version, target.bytes.data(), size);
    IcmpSent result;
    if (!s.raw)
        s.clear_socket_error();
    ssize_t sent = s.send_once(to, size, ttl, result.sent_ns);
    // A datagram socket's error from an ICMP answer that came in between: once more.
    if (sent < 0 && !s.raw && errno != EAGAIN && errno != EWOULDBLOCK)
    {
        s.clear_socket_error();
        sent = s.send_once(to, size, ttl, result.sent_ns);
    }
    if (sent < 0)
    {
        result.failed = true;
        result.code = code_for_send_error(errno);
        return result;
    }
    // The kernel picks the identifier with the first send, so it can be asked for only after one
    // has succeeded.
    if (!s.raw && s.identifier == 0)
        s.learn_kernel_identifier();
    return result;
}

// Appends to `answers` without clearing it. Both readers go on until their queue is empty; entries
// left behind would make the next poll return at once. Raw sockets skip the error queue because
// their ICMP errors arrive as normal packets.
void IcmpSocket::receive(std::vector<IcmpAnswer>& answers)
{
    if (!state_->raw)
        state_->read_errors(answers);
    state_->read_normal(answers);
}

struct LoopWaiter::State
{
    UniqueFd wake;
    std::vector<pollfd> watch;
};

LoopWaiter::LoopWaiter() : state_(std::make_unique<State>())
{
    state_->wake.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (state_->wake.get() < 0)
        throw std::system_error(errno, std::generic_category(), "eventfd");
}

LoopWaiter::~LoopWaiter() = default;

// The eventfd counter keeps the signal, so a wake() before wait() is not lost, and several in a
// row end in one wake-up. The write fails only when the counter is full, and then the descriptor
// is readable anyway.
void LoopWaiter::wake()
{
    const std::uint64_t one = 1;
    (void)!::write(state_->wake.get(), &one, sizeof one);
}

void LoopWaiter::wait(std::span<IcmpSocket* const> sockets, std::optional<std::chrono::nanoseconds> timeout,
                      std::vector<IcmpSocket*>& ready)
{
    ready.clear();
    std::vector<pollfd>& watch = state_->watch;
    watch.clear();
    // The eventfd takes slot 0, which puts sockets[i - 1] at watch[i].
    watch.push_back({state_->wake.get(), POLLIN, 0});
    for (IcmpSocket* socket : sockets)
        watch.push_back({socket->descriptor(), POLLIN, 0});
    timespec wait{};
    if (timeout)
    {
        // ppoll rejects negative times, so a deadline already past becomes a poll without waiting.
        // 1'500'000'000 ns splits into 1 s and 500'000'000 ns. With no timeout the null pointer
        // makes it wait without limit.
        const auto ns = std::max<std::int64_t>(0, timeout->count());
        wait = {static_cast<time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)};
    }
    const int got = ::ppoll(watch.data(), watch.size(), timeout ? &wait : nullptr, nullptr);
    if (got < 0 && errno != EINTR)
        throw std::system_error(errno, std::generic_category(), "ppoll");
    // A timeout and an interrupting signal look the same to the caller: `ready` is empty. A wake()
    // without socket traffic gives that result too.
    if (got <= 0)
        return;
    if (watch[0].revents != 0)
    {
        // Reading sets the counter back to 0; otherwise each later wait would return at once.
        std::uint64_t count = 0;
        (void)!::read(state_->wake.get(), &count, sizeof count);
    }
    // Any event counts, not just POLLIN: entries on the error queue show up as POLLERR, which poll
    // reports without being asked.
    for (std::size_t i = 1; i < watch.size(); ++i)
        if (watch[i].revents != 0)
            ready.push_back(sockets[i - 1]);
}

} // namespace hopwatch::platform
