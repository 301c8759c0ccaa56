/*
 * Answers HTTPS requests from inside the test process. The constructor has the openssl command
 * write a fresh key and certificate, binds the socket and starts one accept thread, which gives
 * each connection a thread running serve(). That thread does the TLS handshake, reads one request,
 * records it, asks the handler for a Reply and sends it. One mutex guards the records and the open
 * sockets, so a test may read the records while connections run. The destructor ends and joins the
 * threads before it frees what they use.
 */
#pragma once

// A small HTTPS server on loopback for download tests, with a throw-away certificate for one host name
// that the client is told to trust. Each connection is answered by a handler on its own thread.

#include "common/event.h"

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace hopwatch::testing
{

// One answer on the wire. `hang` keeps the connection open after the body until the server stops.
struct Reply
{
    std::string status = "200 OK";
    // Whole header lines without their line end, such as "Location: /b"; serve() adds the "\r\n".
    std::vector<std::string> headers;
    std::string body;
    bool content_length = true; // without it the body ends when the connection closes
    bool hang = false;
};

class HttpsStandIn
{
public:
    using Handler = std::function<Reply(const std::string& path)>;

    // Listens on `address` (loopback unless given) at `port` (a free one when 0).
    HttpsStandIn(const std::string& host, Handler handler, const std::string& address = "127.0.0.1", int port = 0)
        : handler_(std::move(handler))
    {
        // A client that gave up must not end the test process with SIGPIPE.
        std::signal(SIGPIPE, SIG_IGN);
        // The random suffix keeps servers alive at the same time from overwriting each other's key
        // and certificate.
        folder_ = std::filesystem::temp_directory_path() / ("hopwatch-tls-" + random_suffix());
        std::filesystem::create_directories(folder_);
        make_certificate(host);
        context_ = SSL_CTX_new(TLS_server_method());
        if (!context_ || SSL_CTX_use_certificate_chain_file(context_, certificate().c_str()) != 1 ||
            SSL_CTX_use_PrivateKey_file(context_, (folder_ / "key.pem").c_str(), SSL_FILETYPE_PEM) != 1)
            throw std::runtime_error("cannot load the test certificate");
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // Lets a fixed port be bound again while connections of an earlier server on it are still
        // in TIME_WAIT.
        const int reuse = 1;
        ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse);
        sockaddr_in bound{};
        bound.sin_family = AF_INET;
        bound.sin_port = htons(static_cast<std::uint16_t>(port));
        socklen_t size = sizeof bound;
        if (::inet_pton(AF_INET, address.c_str(), &bound.sin_addr) != 1 ||
            ::bind(listener_, reinterpret_cast<sockaddr*>(&bound), sizeof bound) != 0 || ::listen(listener_, 16) != 0 ||
            ::getsockname(listener_, reinterpret_cast<sockaddr*>(&bound), &size) != 0)
            throw std::runtime_error("cannot listen on " + address);
        // With port 0 the kernel chose the port at bind, and getsockname() wrote it into `bound`;
        // a given port comes back unchanged.
        port_ = ntohs(bound.sin_port);
        // Started last, because accept_loop() uses the listener at once and serve() needs the
        // loaded context.
        acceptor_ = std::thread([this] { accept_loop(); });
    }

    // The order matters: setting stop_ frees handlers' hanging replies, and shutting the listener
    // down wakes the blocked accept4(), whose error ends accept_loop().
    ~HttpsStandIn()
    {
        stop_.set();
        ::shutdown(listener_, SHUT_RDWR);
        ::close(listener_);
        // After this join no thread adds to connections_, so the loop below can walk it without
        // the mutex.
        acceptor_.join();
        {
            // Shutting the sockets down makes blocked SSL reads and writes return. serve() removes
            // and closes its socket under the same mutex, so no number here belongs to a
            // descriptor already closed and reused.
            std::lock_guard lock(mutex_);
            for (int fd : open_)
                ::shutdown(fd, SHUT_RDWR);
        }
        for (std::thread& connection : connections_)
            connection.join();
        // Only after the joins, since each serve() makes its SSL object from this context.
        SSL_CTX_free(context_);
        std::error_code ignored;
        std::filesystem::remove_all(folder_, ignored);
    }

    int port() const { return port_; }
    std::filesystem::path certificate() const { return folder_ / "cert.pem"; }
    // Paths asked for so far, in order.
    std::vector<std::string> requests() const
    {
        std::lock_guard lock(mutex_);
        return requests_;
    }
    // The bodies of the requests so far (by their Content-Length), in order.
    std::vector<std::string> bodies() const
    {
        std::lock_guard lock(mutex_);
        return bodies_;
    }
    // The raw header block of the last request.
    std::string last_request() const
    {
        std::lock_guard lock(mutex_);
        return last_request_;
    }

private:
    static std::string random_suffix()
    {
        std::random_device device;
        return std::to_string(device()) + std::to_string(device());
    }

    void make_certificate(const std::string& host)
    {
        // -nodes leaves the key unencrypted, so it loads without a passphrase. The host is also
        // put in subjectAltName, where TLS clients look for the name to match.
        const std::string command = "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2"
                                    " -subj /CN=" +
                                    host + " -addext subjectAltName=DNS:" + host + " -keyout '" +
                                    (folder_ / "key.pem").string() + "' -out '" + certificate().string() +
                                    "' >/dev/null 2>&1";
        if (std::system(command.c_str()) != 0)
            throw std::runtime_error("openssl req failed");
    }

    void accept_loop()
    {
        while (!stop_.is_set())
        {
            const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0)
                return;
            // The socket is listed before its thread starts, so serve() finds it when it erases
            // it. Finished threads stay in connections_ until the destructor joins them.
            std::lock_guard lock(mutex_);
            open_.push_back(fd);
            connections_.emplace_back([this, fd] { serve(fd); });
        }
    }

    // False once the connection fails, which lets serve() skip the hang for a client that has
    // gone.
    static bool write_all(SSL* ssl, const std::string& data)
    {
        std::size_t done = 0;
        while (done < data.size())
        {
            const int written = SSL_write(ssl, data.data() + done, static_cast<int>(data.size() - done));
            if (written <= 0)
                return false;
            done += static_cast<std::size_t>(written);
        }
        return true;
    }

    void serve(int fd)
    {
        SSL* ssl = SSL_new(context_);
        SSL_set_fd(ssl, fd);
        std::string head;
        if (SSL_accept(ssl) == 1)
        {
            char buffer[4096];
            // A read may end in the middle of the header block or run past it into the body, so
            // the text is gathered until the blank line shows up. A failed handshake leaves `head`
            // empty, and then nothing is recorded or answered.
            while (head.find("\r\n\r\n") == std::string::npos)
            {
                const int got = SSL_read(ssl, buffer, sizeof buffer);
                if (got <= 0)
                    break;
                head.append(buffer, static_cast<std::size_t>(got));
            }
        }
        std::string body;
        if (const auto end = head.find("\r\n\r\n"); end != std::string::npos)
        {
            // Body bytes that came with the headers move to `body`; `head` keeps the header block
            // with its closing blank line.
            body = head.substr(end + 4);
            head.resize(end + 4);
            std::size_t length = 0;
            // Only these two spellings are found. The leading "\r\n" ties the match to the start
            // of a line; without the header the length stays 0 and no more is read.
            for (const char* name : {"\r\nContent-Length: ", "\r\ncontent-length: "})
                if (const auto at = head.find(name); at != std::string::npos)
                    length = std::strtoul(head.c_str() + at + std::strlen(name), nullptr, 10);
            char buffer[4096];
            // A declared length above 1 MiB is not waited for; the body then holds just what came
            // with the headers.
            while (body.size() < length && length <= 1024 * 1024)
            {
                const int got = SSL_read(ssl, buffer, sizeof buffer);
                if (got <= 0)
                    break;
                body.append(buffer, static_cast<std::size_t>(got));
            }
        }
        const auto first_space = head.find(' ');
        const auto second_space = head.find(' ', first_space + 1);
        if (first_space != std::string::npos && second_space != std::string::npos)
        {
            // For "GET /a.zip HTTP/1.1" the spaces are at 3 and 10, so the path is the 6
            // characters from 4, "/a.zip".
            const std::string path = head.substr(first_space + 1, second_space - first_space - 1);
            {
                // Recorded together and before the handler runs, so requests() and bodies() match
                // index by index and a client that has its answer finds its request listed.
                std::lock_guard lock(mutex_);
                requests_.push_back(path);
                bodies_.push_back(body);
                last_request_ = head;
            }
            const Reply reply = handler_(path);
            std::string out = "HTTP/1.1 " + reply.status + "\r\nConnection: close\r\n";
            for (const std::string& header : reply.headers)
                out += header + "\r\n";
            if (reply.content_length)
                out += "Content-Length: " + std::to_string(reply.body.size()) + "\r\n";
            out += "\r\n" + reply.body;
            if (write_all(ssl, out) && reply.hang)
                stop_.wait();
            SSL_shutdown(ssl);
        }
        SSL_free(ssl);
        std::lock_guard lock(mutex_);
        std::erase(open_, fd);
        ::close(fd);
    }

    // Called from connection threads without the mutex held, so it can run for several requests at
    // once and may call requests(). It must not throw: an exception leaving the thread ends the
    // process.
    Handler handler_;
    std::filesystem::path folder_;
    SSL_CTX* context_ = nullptr;
    int listener_ = -1;
    int port_ = 0;
    Event stop_;
    std::thread acceptor_;
    mutable std::mutex mutex_;
    std::vector<int> open_;
    std::vector<std::thread> connections_;
    std::vector<std::string> requests_;
    std::vector<std::string> bodies_;
    std::string last_request_;
};

} // namespace hopwatch::testing
