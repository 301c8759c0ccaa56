#include "browser/web_server.h"

#include "browser/openssl_handles.h"
#include "browser/web_server_connection.h"
#include "browser/web_server_internal.h"
#include "browser/web_settings.h"
#include "common/user_error.h"
#include "platform/listen_socket.h"
#include "platform/socket_io.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>

#include <openssl/ssl.h>

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <thread>

namespace hopwatch
{

namespace
{

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;
using Clock = std::chrono::steady_clock;
using web::Accepted;
using web::CLOSING_LIMIT;
using web::Lease;
using web::LiveSockets;
using web::REFUSING_LIMIT;
using web::serve_connection;
using web::SLOTS;
using web::Slots;

} // namespace

// A listener's threads each wait in accept and serve the connection they took themselves, so a
// connection reaches its thread without a hand-off between threads. The last thread left waiting
// starts another one before it serves, up to `most`; threads are kept for later connections and
// joined when the listener stops, so that none of them still runs TLS code while the process exits.
struct WebServer::Listener
{
    // Only for the acceptor; connections never run on it.
    asio::io_context io{1};
    tcp::acceptor acceptor{io};
    std::shared_ptr<asio::ssl::context> tls;
    std::shared_ptr<Slots> slots = std::make_shared<Slots>();
    std::shared_ptr<LiveSockets> live = std::make_shared<LiveSockets>();
    unsigned short port = 0;
    // The acceptor's socket, read by the threads without touching the acceptor that stop closes.
    platform::SocketHandle listening = platform::NO_SOCKET;
    std::atomic<bool> stopping{false};
    // Threads in wait_and_accept or about to enter it: the socket is closed only once there are none.
    std::atomic<int> accepting{0};
    platform::WakeSignal wake;
    std::size_t most = 0;
    std::mutex threads_lock;
    std::vector<std::thread> threads;
    bool closed = false;

    ~Listener() { stop(); }

    // Stops accepting and ends the connections; the threads end soon after.
    void stop_listening()
    {
        stopping = true;
        if (closed)
            return;
        closed = true;
        if (acceptor.is_open())
        {
            platform::interrupt_accepts(listening, wake);
            while (accepting.load() != 0)
                std::this_thread::yield();
        }
        error_code ignored;
        acceptor.close(ignored);
        live->close_all();
    }

    void stop()
    {
        stop_listening();
        std::vector<std::thread> ending;
        {
            const std::scoped_lock guard(threads_lock);
            ending.swap(threads);
        }
        for (std::thread& thread : ending)
            if (thread.joinable())
                thread.join();
    }
};

namespace
{

using web::clean_text;

// The message of the exception being handled.
std::string exception_text(const std::exception_ptr& exception)
{
    try
    {
        std::rethrow_exception(exception);
    }
    catch (const std::exception& error)
    {
        return clean_text(error);
    }
    catch (...)
    {
        return "unknown error";
    }
}

std::string address_text(const platform::PeerAddress& peer)
{
    if (!peer.v6)
        return asio::ip::address_v4({peer.bytes[0], peer.bytes[1], peer.bytes[2], peer.bytes[3]}).to_string();
    asio::ip::address_v6::bytes_type bytes{};
    std::copy(peer.bytes.begin(), peer.bytes.end(), bytes.begin());
    return asio::ip::address_v6(bytes, peer.scope).to_string();
}

// Serves a connection on the thread that accepted it, when a slot is free for it.
void serve_accepted(WebServer::Shared& shared, WebServer::Listener& listener, asio::io_context& io,
                    platform::SocketHandle socket, std::string address)
{
    const std::string client = client_key(address);
    const bool has_slot = !address.empty() && listener.slots->try_take(client);
    // A client without a slot is told to come back later, while few are; past that (a flood)
    // its connection closes at once.
    if (!has_slot && (address.empty() || listener.slots->refusing.fetch_add(1) >= REFUSING_LIMIT))
    {
        if (!address.empty())
            --listener.slots->refusing;
        platform::close_socket(socket);
        return;
    }
    Accepted accepted;
    accepted.socket = socket;
    if (has_slot)
        accepted.lease = std::make_unique<Lease>(listener.slots, client);
    accepted.address = std::move(address);
    accepted.time = shared.options.connection_clock->now();
    ++shared.connections;
    try
    {
        serve_connection(shared, listener.tls, listener.port, *listener.slots, listener.live.get(), io, accepted);
    }
    catch (...)
    {
        // The client sees its connection close; the server keeps the count.
        shared.note_error(&WebServerErrors::connections, "connection: " + exception_text(std::current_exception()));
    }
    if (accepted.lease)
        accepted.lease->release();
    else
        --listener.slots->refusing;
    --shared.connections;
}

void accept_and_serve(const std::shared_ptr<WebServer::Shared>& shared, WebServer::Listener& listener);

// Another thread to wait for connections, unless the listener has its most or is stopping. False
// when none could be started.
bool add_thread(const std::shared_ptr<WebServer::Shared>& shared, WebServer::Listener& listener)
{
    const std::scoped_lock guard(listener.threads_lock);
    if (listener.stopping.load() || listener.threads.size() >= listener.most)
        return true;
    try
    {
        listener.threads.emplace_back([shared, &listener] { accept_and_serve(shared, listener); });
        return true;
    }
    catch (...)
    {
        shared->note_error(&WebServerErrors::connections,
                           "connection thread: " + exception_text(std::current_exception()));
        return false;
    }
}

// One thread of a listener: takes a connection, serves it, and waits for the next, until the
// listener stops. An idle thread sleeps in accept. A failed accept (out of descriptors and the like)
// is counted and retried after a pause, so the listener survives it.
void accept_and_serve(const std::shared_ptr<WebServer::Shared>& shared, WebServer::Listener& listener)
{
    const platform::SocketHandle listening = listener.listening;
    asio::io_context io(1);
    for (;;)
    {
        ++listener.accepting;
        if (listener.stopping.load())
        {
            --listener.accepting;
            return;
        }
        const platform::Accepted accepted = platform::wait_and_accept(listening, listener.wake);
        // The last thread that was waiting makes sure another one waits while it serves.
        const bool last = --listener.accepting == 0;
        if (accepted.status == platform::IoStatus::done)
        {
            if (last)
                add_thread(shared, listener);
            try
            {
                serve_accepted(*shared, listener, io, accepted.socket, address_text(accepted.peer));
            }
            catch (...)
            {
                shared->note_error(&WebServerErrors::accepts, "accept: " + exception_text(std::current_exception()));
            }
            continue;
        }
        if (listener.stopping.load())
            return;
        if (accepted.status == platform::IoStatus::interrupted || accepted.status == platform::IoStatus::would_block)
            continue;
        shared->note_error(&WebServerErrors::accepts,
                           "accept: " + error_code(accepted.error.value(), boost::system::system_category()).message());
        // A pause instead of spinning on the same error; a stop still ends it at once.
        platform::wait_socket_or_wake(platform::NO_SOCKET, platform::SocketEvent::readable, listener.wake,
                                      std::chrono::milliseconds(100));
    }
}

std::unique_ptr<WebServer::Listener> open_listener(const std::string& bind, int port,
                                                   std::shared_ptr<asio::ssl::context> tls)
{
    auto listener = std::make_unique<WebServer::Listener>();
    listener->tls = std::move(tls);
    try
    {
        const tcp::endpoint endpoint(asio::ip::make_address_v4(bind), static_cast<unsigned short>(port));
        listener->acceptor.open(endpoint.protocol());
        platform::prepare_listen_socket(static_cast<std::uintptr_t>(listener->acceptor.native_handle()));
        // Accepted sockets inherit it: small TLS records must not wait for the client's
        // delayed acknowledgement.
        listener->acceptor.set_option(tcp::no_delay(true));
        listener->acceptor.bind(endpoint);
        listener->acceptor.listen(asio::socket_base::max_listen_connections);
        listener->listening = static_cast<platform::SocketHandle>(listener->acceptor.native_handle());
        platform::share_listener(listener->listening);
        listener->port = listener->acceptor.local_endpoint().port();
    }
    catch (const boost::system::system_error& error)
    {
        throw UserError("Could not listen on " + bind + " port " + std::to_string(port) + ": " +
                        error.code().message());
    }
    catch (const std::system_error& error)
    {
        throw UserError("Could not listen on " + bind + " port " + std::to_string(port) + ": " +
                        error.code().message());
    }
    // One thread per slot, and more for connections that close after giving their slot back, for
    // those refused and for streams.
    listener->most = SLOTS + CLOSING_LIMIT + REFUSING_LIMIT + STREAM_LIMIT;
    return listener;
}

constexpr const char* TLS12_CIPHERS = "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:"
                                      "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:"
                                      "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305";
constexpr const char* TLS_GROUPS = "X25519:P-256:P-384";
constexpr std::uint16_t X25519_GROUP = 0x001d;

// Whether the two-byte group `id` is in a list of them behind a two-byte length, as the
// supported_groups extension holds it.
bool lists_group(const unsigned char* data, std::size_t size, std::uint16_t id)
{
    if (size < 2)
        return false;
    const std::size_t length = std::min<std::size_t>(size - 2, (std::size_t{data[0]} << 8) | data[1]);
    for (std::size_t at = 2; at + 1 < 2 + length; at += 2)
        if (((std::uint16_t{data[at]} << 8) | data[at + 1]) == id)
            return true;
    return false;
}

// OpenSSL takes the client's key share in any group both sides allow, so a client that offers
// X25519 but sends its share for P-384 (the order this system's OpenSSL configures) would cost
// the server a P-384 exchange, about four times the work. Such a connection is held to X25519:
// TLS 1.3 asks the client for that share again; TLS 1.2 picks it.
int prefer_x25519(SSL* ssl, int* /*alert*/, void* /*unused*/)
{
    const unsigned char* groups = nullptr;
    std::size_t size = 0;
    if (SSL_client_hello_get0_ext(ssl, TLSEXT_TYPE_supported_groups, &groups, &size) == 1 &&
        lists_group(groups, size, X25519_GROUP))
        SSL_set1_groups_list(ssl, "X25519");
    return SSL_CLIENT_HELLO_SUCCESS;
}

std::shared_ptr<asio::ssl::context> tls_context(const Json& config, const std::filesystem::path& cert_folder)
{
    const auto [cert_file, key_file] = certificate_files(config, cert_folder);
    auto context = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_server);
    if (SSL_CTX_set_min_proto_version(context->native_handle(), TLS1_2_VERSION) != 1)
        throw OpenSslError("Could not limit TLS to version 1.2 and newer");
    // Mozilla's "intermediate" profile: TLS 1.3 with its own suites, and for TLS 1.2 only forward
    // secret key exchange with authenticated encryption.
    if (SSL_CTX_set_cipher_list(context->native_handle(), TLS12_CIPHERS) != 1)
        throw OpenSslError("Could not choose the TLS 1.2 cipher suites");
    if (SSL_CTX_set1_groups_list(context->native_handle(), TLS_GROUPS) != 1)
        throw OpenSslError("Could not choose the TLS key exchange groups");
    SSL_CTX_set_client_hello_cb(context->native_handle(), prefer_x25519, nullptr);
    // Returning clients resume with tickets, which need no server-side store. Without a store
    // nothing has to be flushed every 255 handshakes under the context's lock.
    SSL_CTX_set_session_cache_mode(context->native_handle(), SSL_SESS_CACHE_SERVER | SSL_SESS_CACHE_NO_AUTO_CLEAR |
                                                                 SSL_SESS_CACHE_NO_INTERNAL_STORE);
    // A client makes one request per connection and resumes the next with one ticket; a second
    // ticket would be made, encrypted and sent for nothing on every handshake.
    if (SSL_CTX_set_num_tickets(context->native_handle(), 1) != 1)
        throw OpenSslError("Could not choose the number of session tickets");
    // An encrypted key must fail rather than ask for a pass phrase on a terminal.
    context->set_password_callback([](std::size_t, asio::ssl::context::password_purpose) { return std::string(); });
    error_code error;
    context->use_certificate_chain_file(cert_file, error);
    if (error)
        throw UserError("Could not load the certificate " + cert_file + ": " + error.message());
    context->use_private_key_file(key_file, asio::ssl::context::pem, error);
    if (error)
        throw UserError("Could not load the private key " + key_file + ": " + error.message());
    return context;
}

} // namespace

void check_tls_settings(const Json& config, const std::filesystem::path& cert_folder)
{
    tls_context(config, cert_folder);
}

WebServer::WebServer(Json config, Bridge bridge, std::filesystem::path assets, std::filesystem::path cert_folder,
                     WebServerOptions options)
    : shared_(std::make_shared<Shared>())
{
    shared_->config = DEFAULTS;
    if (config.is_object())
        for (const auto& [key, value] : config.items())
            shared_->config[key] = value;
    shared_->bridge = std::move(bridge);
    shared_->assets = std::move(assets);
    shared_->cert_folder = std::move(cert_folder);
    shared_->options = std::move(options);
    const Json& bind = shared_->config.at("bind");
    shared_->allowed_hosts = local_hosts(bind.is_string() ? bind.get<std::string>() : std::string());
}

WebServer::~WebServer()
{
    stop();
}

namespace
{

// A configured port; 0 only where tests allow it.
int configured_port(const Json& value, bool allow_zero)
{
    const int lowest = allow_zero ? 0 : 1;
    if (!value.is_number_integer() || value.get<std::int64_t>() < lowest || value.get<std::int64_t>() > 65535)
        throw UserError("Server ports must be between 1 and 65535.");
    return value.get<int>();
}

} // namespace

void WebServer::start()
{
    const Json& config = shared_->config;
    if (config.at("enabled") != true)
        return;
    const Json& bind_value = config.at("bind");
    if (!bind_value.is_string())
        throw UserError("bind must be an IPv4 address such as 127.0.0.1.");
    const std::string bind = bind_value.get<std::string>();
    const bool any_port = shared_->options.allow_any_port;
    const int https_port = configured_port(config.at("https_port"), any_port);
    const int http_port = configured_port(config.at("http_port"), any_port);
    try
    {
        if (config.at("https") == true)
        {
            servers_.push_back(open_listener(bind, https_port, tls_context(config, shared_->cert_folder)));
            shared_->https_port = servers_.back()->port;
        }
        else
        {
            shared_->https_port = static_cast<unsigned short>(https_port);
        }
        servers_.push_back(open_listener(bind, http_port, nullptr));
        for (const auto& listener : servers_)
            if (!add_thread(shared_, *listener))
                throw UserError("Could not start the web server's threads.");
    }
    catch (...)
    {
        stop();
        throw;
    }
}

void WebServer::stop_listening()
{
    for (const auto& listener : servers_)
        listener->stop_listening();
    const std::scoped_lock guard(shared_->lock);
    shared_->sessions.clear();
}

void WebServer::stop()
{
    stop_listening();
    servers_.clear();
}

std::vector<unsigned short> WebServer::ports() const
{
    std::vector<unsigned short> result;
    for (const auto& listener : servers_)
        result.push_back(listener->port);
    return result;
}

std::size_t WebServer::active_connections() const
{
    return shared_->connections.load();
}

WebServerErrors WebServer::errors() const
{
    const std::scoped_lock guard(shared_->errors_lock);
    return shared_->errors;
}

void WebServer::serve_connected(platform::SocketHandle socket, const std::string& address, unsigned short port)
{
    auto slots = std::make_shared<Slots>();
    Accepted accepted;
    accepted.socket = socket;
    accepted.address = address;
    accepted.time = Clock::now();
    const std::string client = client_key(address);
    slots->try_take(client);
    accepted.lease = std::make_unique<Lease>(slots, client);
    asio::io_context io(1);
    serve_connection(*shared_, nullptr, port, *slots, nullptr, io, accepted);
}

} // namespace hopwatch