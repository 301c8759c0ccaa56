#pragma once

// The transport of one connection: its slot, its socket with deadlines, and serving it.

#include "browser/web_server_internal.h"
#include "platform/socket_io.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ssl/context.hpp>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>

namespace hopwatch::web
{

// Enough that clients who are slow on purpose, a few of them from each of a few addresses, leave
// room for everyone else until the minimum rates and deadlines end them.
constexpr int SLOTS = 64;
// No one client may take more of a listener's slots than this.
constexpr int SLOTS_PER_CLIENT = 8;
// Connections still closing politely after their slot was freed; beyond this they close at once.
constexpr int CLOSING_LIMIT = 16;
// Connections without a slot being told to come back later; beyond this they close at once.
constexpr int REFUSING_LIMIT = 16;
// What a refused client is told to wait before it tries again, in seconds.
constexpr int RETRY_AFTER_SECONDS = 1;

// The connection slots of a listener, counted in total and per client.
class Slots
{
public:
    bool try_take(const std::string& client)
    {
        const std::scoped_lock guard(lock_);
        if (used_ >= SLOTS)
            return false;
        int& mine = per_client_[client];
        if (mine >= SLOTS_PER_CLIENT)
            return false;
        ++mine;
        ++used_;
        return true;
    }

    void give_back(const std::string& client)
    {
        const std::scoped_lock guard(lock_);
        --used_;
        if (const auto found = per_client_.find(client); found != per_client_.end() && --found->second <= 0)
            per_client_.erase(found);
    }

    // Connections closing after their slot was given back.
    std::atomic<int> closing{0};
    // Connections without a slot, being answered 503.
    std::atomic<int> refusing{0};

private:
    std::mutex lock_;
    int used_ = 0;
    std::map<std::string, int> per_client_;
};

// One taken slot; given back once, when the response is out or the connection ends.
class Lease
{
public:
    Lease(std::shared_ptr<Slots> slots, std::string client) : slots_(std::move(slots)), client_(std::move(client)) {}
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    ~Lease() { release(); }

    void release()
    {
        if (slots_)
            slots_->give_back(client_);
        slots_.reset();
    }

private:
    std::shared_ptr<Slots> slots_;
    std::string client_;
};

// The sockets of the connections being served, so that stopping can end them: a thread waiting
// on a socket that is shut down wakes at once.
class LiveSockets
{
public:
    // False once closing: that connection is not served.
    bool add(platform::SocketHandle socket)
    {
        const std::scoped_lock guard(lock_);
        if (closing_)
            return false;
        sockets_.insert(socket);
        return true;
    }

    // Before the socket is closed, so that its number is never shut down for a later socket.
    void remove(platform::SocketHandle socket)
    {
        const std::scoped_lock guard(lock_);
        sockets_.erase(socket);
    }

    void close_all()
    {
        const std::scoped_lock guard(lock_);
        closing_ = true;
        for (const platform::SocketHandle socket : sockets_)
            platform::shutdown_both(socket);
    }

private:
    std::mutex lock_;
    std::set<platform::SocketHandle> sockets_;
    bool closing_ = false;
};

// An accepted connection waiting for a pool thread; one that is never served is closed here.
struct Accepted
{
    platform::SocketHandle socket = platform::NO_SOCKET;
    std::string address;
    Clock::time_point time;
    std::unique_ptr<Lease> lease;

    Accepted() = default;
    Accepted(const Accepted&) = delete;
    Accepted& operator=(const Accepted&) = delete;
    ~Accepted()
    {
        if (socket != platform::NO_SOCKET)
            platform::close_socket(socket);
    }
};

// Serves `accepted` on the calling thread: TLS when `tls` is set, as the listener on `port`.
// Without a lease the connection has no slot: it is answered 503 with Retry-After, unread.
void serve_connection(WebServer::Shared& shared, const std::shared_ptr<boost::asio::ssl::context>& tls,
                      unsigned short port, Slots& slots, LiveSockets* live, boost::asio::io_context& io,
                      Accepted& accepted);

} // namespace hopwatch::web
