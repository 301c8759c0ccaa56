/*
 * Runs the non-blocking socket calls against a real loopback connection. LoopbackPair owns the
 * listener and a client that uses the plain system calls, so the functions under test are checked
 * from an independent other end. A test connects the client, waits until the listener is readable,
 * accepts, and closes the accepted socket itself, as the pair closes just its own two. The later
 * tests put a wait on a second thread and end it with a shutdown or a WakeSignal.
 */
#include "platform/socket_io.h"

#include <gtest/gtest.h>

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#endif

#include <array>
#include <chrono>
#include <future>
#include <string>

namespace hopwatch::platform
{
namespace
{

using namespace std::chrono_literals;

#ifdef _WIN32
SOCKET native(SocketHandle socket)
{
    return static_cast<SOCKET>(socket);
}
#else
int native(SocketHandle socket)
{
    return static_cast<int>(socket);
}
#endif

// A listener on a free loopback port and a blocking client connected to it.
struct LoopbackPair
{
    SocketHandle listener = NO_SOCKET;
    SocketHandle client = NO_SOCKET;

    LoopbackPair()
    {
#ifdef _WIN32
        WSADATA data{};
        if (::WSAStartup(MAKEWORD(2, 2), &data) != 0)
            throw std::runtime_error("WSAStartup");
#endif
        // Winsock has to be started before this call on Windows; the destructor's WSACleanup
        // balances it.
        listener = static_cast<SocketHandle>(::socket(AF_INET, SOCK_STREAM, 0));
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        // The address still has port 0 here, so bind lets the system pick a free port and
        // getsockname reads back which one it was.
        if (::bind(native(listener), reinterpret_cast<sockaddr*>(&address), length) != 0 ||
            ::listen(native(listener), 4) != 0 ||
            ::getsockname(native(listener), reinterpret_cast<sockaddr*>(&address), &length) != 0)
            throw std::runtime_error("listen");
        // Kept in network byte order, so connect() can copy it into its address without converting
        // it.
        port = address.sin_port;
    }

    // Returns once the handshake is done, which the listen backlog allows before anyone accepts.
    // That is why a test can connect and then accept on the same thread.
    void connect()
    {
        client = static_cast<SocketHandle>(::socket(AF_INET, SOCK_STREAM, 0));
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = port;
        if (::connect(native(client), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
            throw std::runtime_error("connect");
    }

    ~LoopbackPair()
    {
        // The client is still NO_SOCKET when connect() was not called or failed to make one.
        for (const SocketHandle socket : {listener, client})
            if (socket != NO_SOCKET)
                close_socket(socket);
#ifdef _WIN32
        ::WSACleanup();
#endif
    }

    // Returns void because ASSERT_EQ needs that; a failure here leaves this helper, not the test
    // that called it.
    void client_send(const std::string& bytes) const
    {
        ASSERT_EQ(::send(native(client), bytes.data(), static_cast<int>(bytes.size()), 0),
                  static_cast<int>(bytes.size()));
    }

    // Gathers pieces until size bytes are there or the other end has closed, since TCP may split
    // what was sent. The result can be longer than size, because a piece is appended whole.
    std::string client_receive(std::size_t size) const
    {
        std::string bytes;
        std::array<char, 256> buffer{};
        while (bytes.size() < size)
        {
            const auto count = ::recv(native(client), buffer.data(), static_cast<int>(buffer.size()), 0);
            if (count <= 0)
                break;
            bytes.append(buffer.data(), static_cast<std::size_t>(count));
        }
        return bytes;
    }

    unsigned short port = 0;
};

TEST(SocketIo, AcceptsReceivesAndSendsWithoutBlocking)
{
    LoopbackPair pair;
    pair.connect();
    // The accept does not block, so the test first waits for the connection to show up.
    ASSERT_TRUE(wait_socket(pair.listener, SocketEvent::readable, 10s));
    const Accepted accepted = accept_connection(pair.listener);
    ASSERT_EQ(accepted.status, IoStatus::done) << accepted.error.message();
    EXPECT_FALSE(accepted.peer.v6);
    EXPECT_EQ((std::array<int, 4>{accepted.peer.bytes[0], accepted.peer.bytes[1], accepted.peer.bytes[2],
                                  accepted.peer.bytes[3]}),
              (std::array<int, 4>{127, 0, 0, 1}));

    std::array<char, 16> buffer{};
    // Nothing has been sent yet: a blocking socket would hang here instead of answering
    // would_block.
    EXPECT_EQ(receive(accepted.socket, buffer.data(), buffer.size()).status, IoStatus::would_block);
    pair.client_send("hello");
    ASSERT_TRUE(wait_socket(accepted.socket, SocketEvent::readable, 10s));
    EXPECT_EQ(pending_bytes(accepted.socket), 5U);
    const IoResult received = receive(accepted.socket, buffer.data(), buffer.size());
    ASSERT_EQ(received.status, IoStatus::done);
    EXPECT_EQ(std::string(buffer.data(), received.count), "hello");

    const std::string head = "head ";
    const std::string body = "and body";
    // The parts are built from pointers into head and body, so both strings have to outlive the
    // send.
    const std::array<SendPart, 2> parts = {SendPart{head.data(), head.size()}, SendPart{body.data(), body.size()}};
    ASSERT_TRUE(wait_socket(accepted.socket, SocketEvent::writable, 10s));
    const IoResult sent = send_parts(accepted.socket, parts);
    ASSERT_EQ(sent.status, IoStatus::done) << sent.error.message();
    EXPECT_EQ(sent.count, head.size() + body.size());
    ASSERT_TRUE(shutdown_send(accepted.socket));
    // The half-close reaches the client after the bytes.
    EXPECT_EQ(pair.client_receive(64), "head and body");
    close_socket(accepted.socket);
}

TEST(SocketIo, ShutdownEndsAReadWaitingOnTheSocket)
{
    LoopbackPair pair;
    pair.connect();
    ASSERT_TRUE(wait_socket(pair.listener, SocketEvent::readable, 10s));
    const Accepted accepted = accept_connection(pair.listener);
    ASSERT_EQ(accepted.status, IoStatus::done);
    // The client stays open and silent: only the shutdown can end this read, which waits the way
    // a connection thread of the server does.
    auto reader = std::async(std::launch::async, [&] {
        std::array<char, 16> buffer{};
        for (;;)
        {
            // An interrupted or empty read goes back to waiting; whatever else comes back ends the
            // loop.
            const IoResult result = receive(accepted.socket, buffer.data(), buffer.size());
            if (result.status != IoStatus::would_block && result.status != IoStatus::interrupted)
                return result;
            // The limit turns a shutdown that wakes nobody into a would_block result, which the
            // check below rejects, instead of a hang.
            if (!wait_socket(accepted.socket, SocketEvent::readable, 60s))
                return result;
        }
    });
    // May run before the reader's first receive or during its wait; both orders must end the read.
    shutdown_both(accepted.socket);
    const IoResult after = reader.get();
    EXPECT_NE(after.status, IoStatus::would_block);
    EXPECT_EQ(after.count, 0U);
    // Closed after the reader has finished, since a closed descriptor's number can be reused while
    // a thread still works with it.
    close_socket(accepted.socket);
}

TEST(SocketIo, WakeSignalEndsAWaitWithoutTimeLimit)
{
    LoopbackPair pair;
    WakeSignal wake;
    // A connection ends the wait as ready; the signal is not raised by it.
    pair.connect();
    EXPECT_EQ(wait_socket_or_wake(pair.listener, SocketEvent::readable, wake), WaitResult::ready);
    // Takes the connection off the listener, which is then no longer readable; otherwise the later
    // waits would end as ready.
    const Accepted accepted = accept_connection(pair.listener);
    ASSERT_EQ(accepted.status, IoStatus::done);
    EXPECT_EQ(wait_socket_or_wake(NO_SOCKET, SocketEvent::readable, wake, 10ms), WaitResult::timed_out);
    // Nothing else arrives: only the signal, raised from another thread, can end this wait.
    auto waiter = std::async(std::launch::async,
                             [&] { return wait_socket_or_wake(pair.listener, SocketEvent::readable, wake); });
    // The raise may come before the other thread starts waiting. The signal stays raised, so that
    // order gives woken as well.
    wake.raise();
    EXPECT_EQ(waiter.get(), WaitResult::woken);
    // It stays raised for every later wait, with or without a socket.
    EXPECT_EQ(wait_socket_or_wake(pair.listener, SocketEvent::readable, wake), WaitResult::woken);
    EXPECT_EQ(wait_socket_or_wake(NO_SOCKET, SocketEvent::readable, wake), WaitResult::woken);
    close_socket(accepted.socket);
}

} // namespace
} // namespace hopwatch::platform
