#include "browser/web_server_connection.h"

#include "common/user_error.h"
#include "platform/socket_io.h"
#include "updates/version.h"

#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/status.hpp>

#include <openssl/ssl.h>

#include <array>
#include <cstdio>
#include <functional>
#include <optional>
#include <span>
#include <type_traits>

namespace hopwatch
{

namespace
{

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using error_code = boost::system::error_code;
using Clock = std::chrono::steady_clock;

class SystemConnectionClock final : public ConnectionClock
{
public:
    Clock::time_point now() override { return Clock::now(); }

    bool wait(platform::SocketHandle socket, platform::SocketEvent event, Clock::time_point deadline) override
    {
        for (;;)
        {
            // Rounded up, so that the wait does not end just before the deadline.
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
            if (platform::wait_socket(socket, event, left))
                return true;
            if (Clock::now() >= deadline)
                return false;
        }
    }
};

} // namespace

std::shared_ptr<ConnectionClock> system_connection_clock()
{
    static const auto clock = std::make_shared<SystemConnectionClock>();
    return clock;
}

namespace web
{
namespace
{

constexpr std::size_t HEADER_LIMIT = 64 * 1024;
// A body may start slowly, then must keep this many bytes a second on average (as Apache's
// mod_reqtimeout does), and the whole exchange must end by the request limit.
constexpr std::chrono::milliseconds BODY_GRACE{10000};
constexpr std::uint64_t BODY_MIN_RATE = 500;
constexpr std::chrono::seconds REQUEST_LIMIT{120};
// What a connection holds of the request beyond its body: the header block, a chunk line, the trailer.
constexpr std::size_t BUFFER_LIMIT = HEADER_LIMIT + 16 * 1024;
// Chunk extensions and trailer fields of one request together.
constexpr std::uint64_t CHUNK_EXTRAS_LIMIT = 4096;
// Closing politely (TLS close_notify, reading what the client still sends) is bounded
// separately so that a lingering client cannot hold a slot for the full time-out.
constexpr std::chrono::milliseconds CLOSE_LIMIT{1000};
constexpr std::size_t DRAIN_LIMIT = 1 << 20;
constexpr const char* CONTENT_SECURITY_POLICY = "default-src 'self'; style-src 'self'; script-src 'self'; "
                                                "connect-src 'self'; frame-ancestors 'none'; base-uri 'none'";

std::string http_date(std::chrono::system_clock::time_point time)
{
    using namespace std::chrono;
    static constexpr const char* WEEKDAYS[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static constexpr const char* MONTHS[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                             "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    const sys_days day = floor<days>(time);
    const year_month_day date(day);
    const hh_mm_ss clock(floor<seconds>(time - day));
    char text[40] = {};
    std::snprintf(text, sizeof text, "%s, %02u %s %04d %02d:%02d:%02d GMT", WEEKDAYS[weekday(day).c_encoding()],
                  static_cast<unsigned>(date.day()), MONTHS[static_cast<unsigned>(date.month()) - 1],
                  static_cast<int>(date.year()), static_cast<int>(clock.hours().count()),
                  static_cast<int>(clock.minutes().count()), static_cast<int>(clock.seconds().count()));
    return text;
}

// The status line and headers; the body follows them on the wire.
std::string serialize_head(const Response& response)
{
    const std::string_view reason = http::obsolete_reason(static_cast<http::status>(response.status));
    std::string out;
    out.reserve(512);
    out += "HTTP/1.0 " + std::to_string(response.status) + " " + std::string(reason) + "\r\n";
    out += "Server: Hopwatch " + std::string(APP_VERSION) + "\r\n";
    out += "Date: " + http_date(std::chrono::system_clock::now()) + "\r\n";
    out += "Content-Type: " + response.content_type + "\r\n";
    if (!response.stream)
        out += "Content-Length: " + std::to_string(response.payload().size()) + "\r\n";
    out += "Cache-Control: no-store\r\n";
    out += "X-Content-Type-Options: nosniff\r\n";
    out += "X-Frame-Options: DENY\r\n";
    out += std::string("Content-Security-Policy: ") + CONTENT_SECURITY_POLICY + "\r\n";
    for (const auto& [name, value] : response.headers)
        out += name + ": " + value + "\r\n";
    out += "\r\n";
    return out;
}

// until a fixed deadline, or for a time-out counted from the start of each call. Blocking
// calls on the connection's own thread keep a request to a handful of system calls.
class TimedSocket
{
public:
    // What asio::ssl::stream asks of the layer below it.
    using lowest_layer_type = TimedSocket;
    using executor_type = asio::io_context::executor_type;

    // With `live`, the socket is served only while the server is not stopping (else it is
    // closed at once) and is ended by a stop.
    TimedSocket(platform::SocketHandle socket, ConnectionClock& clock, asio::io_context& io, LiveSockets* live)
        : socket_(socket), clock_(clock), io_(io), live_(live)
    {
        if (live_ && !live_->add(socket_))
            platform::close_socket(std::exchange(socket_, platform::NO_SOCKET));
    }
    ~TimedSocket() { close(); }
    TimedSocket(const TimedSocket&) = delete;
    TimedSocket& operator=(const TimedSocket&) = delete;

    bool is_open() const { return socket_ != platform::NO_SOCKET; }
    lowest_layer_type& lowest_layer() { return *this; }
    executor_type get_executor() { return io_.get_executor(); }

    // One deadline for every call from now on.
    void set_deadline(Clock::time_point deadline)
    {
        deadline_ = deadline;
        per_call_.reset();
        pace_.reset();
    }
    // A time-out counted from the start of each call, never past the limit.
    void set_timeout_per_call(std::chrono::milliseconds timeout) { per_call_ = timeout; }
    void set_limit(Clock::time_point limit) { limit_ = limit; }
    // From now on reads must also keep `bytes_per_second` on average once `grace` is over.
    void pace_reads(std::chrono::milliseconds grace, std::uint64_t bytes_per_second)
    {
        pace_ = Pace{clock_.now() + grace, received_, bytes_per_second};
    }

    template <typename Buffers> std::size_t read_some(const Buffers& buffers, error_code& error)
    {
        const Clock::time_point deadline = read_deadline();
        for (auto it = asio::buffer_sequence_begin(buffers); it != asio::buffer_sequence_end(buffers); ++it)
        {
            const asio::mutable_buffer buffer(*it);
            if (buffer.size() == 0)
                continue;
            for (;;)
            {
                const platform::IoResult result = platform::receive(socket_, buffer.data(), buffer.size());
                if (result.status == platform::IoStatus::done)
                {
                    error = result.count > 0 ? error_code() : error_code(asio::error::eof);
                    received_ += result.count;
                    return result.count;
                }
                if (!retry(result, platform::SocketEvent::readable, deadline, error))
                    return 0;
            }
        }
        error = {};
        return 0;
    }

    template <typename Buffers> std::size_t write_some(const Buffers& buffers, error_code& error)
    {
        const Clock::time_point deadline = call_deadline();
        std::array<platform::SendPart, 16> parts{};
        std::size_t count = 0;
        for (auto it = asio::buffer_sequence_begin(buffers);
             it != asio::buffer_sequence_end(buffers) && count < parts.size(); ++it)
        {
            const asio::const_buffer buffer(*it);
            if (buffer.size() != 0)
                parts[count++] = platform::SendPart{buffer.data(), buffer.size()};
        }
        if (count == 0)
        {
            error = {};
            return 0;
        }
        for (;;)
        {
            const platform::IoResult result = platform::send_parts(socket_, std::span(parts.data(), count));
            if (result.status == platform::IoStatus::done)
            {
                error = {};
                return result.count;
            }
            if (!retry(result, platform::SocketEvent::writable, deadline, error))
                return 0;
        }
    }

    template <typename Buffers> std::size_t read_some(const Buffers& buffers)
    {
        error_code error;
        const std::size_t count = read_some(buffers, error);
        if (error)
            throw boost::system::system_error(error);
        return count;
    }

    template <typename Buffers> std::size_t write_some(const Buffers& buffers)
    {
        error_code error;
        const std::size_t count = write_some(buffers, error);
        if (error)
            throw boost::system::system_error(error);
        return count;
    }

    // Bytes that arrived and were not read yet.
    std::size_t available() const { return is_open() ? platform::pending_bytes(socket_) : 0; }

    bool shutdown_send() { return is_open() && platform::shutdown_send(socket_); }
    // A client that only listens sends nothing: readable means it went away, or the server stopped.
    bool quiet() const
    {
        return is_open() && !platform::wait_socket(socket_, platform::SocketEvent::readable, std::chrono::milliseconds(0));
    }

    void close()
    {
        if (!is_open())
            return;
        if (live_)
            live_->remove(socket_);
        platform::close_socket(std::exchange(socket_, platform::NO_SOCKET));
    }

private:
    struct Pace
    {
        Clock::time_point grace_end;
        std::uint64_t received_before = 0;
        std::uint64_t bytes_per_second = 1;
    };

    Clock::time_point call_deadline() const
    {
        if (!per_call_)
            return deadline_;
        const Clock::time_point deadline = clock_.now() + *per_call_;
        return limit_ ? std::min(deadline, *limit_) : deadline;
    }

    // The bytes already read buy time beyond the grace at the minimum rate.
    Clock::time_point read_deadline() const
    {
        const Clock::time_point deadline = call_deadline();
        if (!pace_)
            return deadline;
        const std::uint64_t bytes = received_ - pace_->received_before;
        const auto earned = std::chrono::milliseconds(bytes * 1000 / pace_->bytes_per_second);
        return std::min(deadline, pace_->grace_end + earned);
    }

    // After a call that did not complete: true to try again once the socket is ready; false
    // with `error` set.
    bool retry(const platform::IoResult& result, platform::SocketEvent event, Clock::time_point deadline,
               error_code& error)
    {
        if (result.status == platform::IoStatus::interrupted)
            return true;
        if (result.status == platform::IoStatus::failed)
        {
            error = error_code(result.error.value(), boost::system::system_category());
            return false;
        }
        if (clock_.wait(socket_, event, deadline))
            return true;
        error = beast::error::timeout;
        return false;
    }

    platform::SocketHandle socket_;
    ConnectionClock& clock_;
    asio::io_context& io_;
    LiveSockets* live_;
    Clock::time_point deadline_{};
    std::optional<std::chrono::milliseconds> per_call_;
    std::optional<Clock::time_point> limit_;
    std::optional<Pace> pace_;
    std::uint64_t received_ = 0;
};

// Serves one connection on a pool thread.
template <typename Stream> class Connection
{
public:
    Connection(Stream& stream, TimedSocket& socket, WebServer::Shared& shared, Peer peer, Lease& lease, Slots& slots,
               Clock::time_point accepted)
        : stream_(stream), socket_(socket), shared_(shared), peer_(std::move(peer)), lease_(lease), slots_(slots),
          accepted_(accepted)
    {}

    void serve(bool refuse)
    {
        const auto timeout = shared_.options.io_timeout;
        // The handshake and the header block share one deadline from the accept, so a client
        // that trickles bytes cannot hold its slot longer than that.
        socket_.set_deadline(accepted_ + timeout);
        socket_.set_limit(accepted_ + REQUEST_LIMIT);
        error_code error;
        if constexpr (IS_TLS)
        {
            stream_.handshake(asio::ssl::stream_base::server, error);
            if (error)
                return close_socket();
        }
        if (refuse)
            return refuse_busy();

        parser_.header_limit(static_cast<std::uint32_t>(HEADER_LIMIT));
        // The route's limit is set once the route is known, before any of the body is read, so
        // that a declared length over it gets the route's own answer.
        parser_.body_limit(boost::none);
        parser_.on_chunk_header(count_chunk_);
        http::read_header(stream_, buffer_, parser_, error);
        if (error)
        {
            if (std::optional<unsigned> status = protocol_error_status(error, parser_))
                return respond(layer_page(*status));
            return close_socket();
        }
        const Request& request = parser_.get();
        if (request.method() != http::verb::get && request.method() != http::verb::post)
            return respond(layer_page(501));
        if (const std::optional<unsigned> refusal = coding_refusal(request))
            return respond(layer_page(*refusal));

        // Each read of the body has the full time-out, and after a grace the body must keep a
        // minimum rate, so a slow but steady upload succeeds and a trickle cannot hold its slot.
        const auto read_body = [&](std::uint64_t limit) -> std::string {
            parser_.body_limit(limit);
            body_limit_ = limit;
            socket_.set_timeout_per_call(timeout);
            socket_.pace_reads(BODY_GRACE, BODY_MIN_RATE);
            while (!parser_.is_done())
            {
                error_code read_error;
                http::read_some(stream_, buffer_, parser_, read_error);
                if (read_error == beast::error::timeout)
                    throw UserError("timed out");
                // A chunk line or trailer that does not fit the buffer is over any limit too.
                if (read_error == http::error::body_limit || read_error == http::error::buffer_overflow)
                    throw UserError(SIZE_MESSAGE);
                if (std::optional<unsigned> status = protocol_error_status(read_error, parser_))
                    throw HttpLayerFailure{*status};
                if (read_error)
                    throw CloseConnection{};
            }
            return parser_.get().body();
        };
        try
        {
            respond(handle_request(shared_, peer_, request, read_body));
        }
        catch (const CloseConnection&)
        {
            close_socket();
        }
        catch (const HttpLayerFailure& failure)
        {
            respond(layer_page(failure.status));
        }
    }

private:
    static constexpr bool IS_TLS = !std::is_same_v<Stream, TimedSocket>;

    // Answered before the request is read: a client need not finish sending it to learn that it
    // has to wait, and finish() reads away what it sends, so that the answer is not reset.
    void refuse_busy()
    {
        Response response = layer_page(503);
        response.headers.emplace_back("Retry-After", std::to_string(RETRY_AFTER_SECONDS));
        respond(response);
    }

    // The HTTP layer's own page for a request it refuses.
    static Response layer_page(unsigned status)
    {
        return Response{status,
                        "text/plain; charset=utf-8",
                        std::to_string(status) + " " +
                            std::string(http::obsolete_reason(static_cast<http::status>(status))) + "\n",
                        {}};
    }

    // Only a single `chunked` is a transfer coding this server can undo (501 for any other); two
    // Transfer-Encoding fields are refused as a malformed request, as nginx does.
    static std::optional<unsigned> coding_refusal(const Request& request)
    {
        const auto [first, last] = request.equal_range(http::field::transfer_encoding);
        if (first == last)
            return std::nullopt;
        if (std::next(first) != last)
            return 400U;
        std::string_view value = first->value();
        while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
            value.remove_prefix(1);
        while (!value.empty() && (value.back() == ' ' || value.back() == '\t'))
            value.remove_suffix(1);
        if (!beast::iequals(value, "chunked"))
            return 501U;
        return std::nullopt;
    }

    // Chunk extensions and the trailer count against the route's limit with the data, and
    // against a small bound of their own, as the header block has one.
    void count_chunk(std::uint64_t size, std::string_view extensions, error_code& error)
    {
        std::uint64_t extra = extensions.size();
        if (size == 0)
        {
            // The last chunk's line and the whole trailer are in the buffer by now.
            const std::string_view rest(static_cast<const char*>(buffer_.data().data()), buffer_.size());
            const std::size_t end = rest.find("\r\n\r\n");
            extra = end == std::string_view::npos ? rest.size() : end + 4;
        }
        chunk_extras_ += extra;
        chunk_data_ += size;
        if (chunk_extras_ > CHUNK_EXTRAS_LIMIT || chunk_data_ + chunk_extras_ > body_limit_)
            error = http::error::body_limit;
    }

    // The HTTP layer's status for a request it could not parse; nullopt when the client
    // simply went away.
    static std::optional<unsigned> protocol_error_status(const error_code& error,
                                                         const http::request_parser<http::string_body>& parser)
    {
        if (error.category() != http::make_error_code(http::error::end_of_stream).category() ||
            error == http::error::end_of_stream || error == http::error::partial_message)
            return std::nullopt;
        if (error == http::error::header_limit)
            // The request line is parsed (and its method known) as soon as it is complete.
            return parser.get().method_string().empty() ? 414U : 431U;
        return 400U;
    }

    // A stream's body, written until the client goes; its slot is free all the while.
    class StreamSink final : public EventSink
    {
    public:
        explicit StreamSink(Connection& connection) : connection_(connection) {}
        bool send(const std::string& bytes) override
        {
            error_code error;
            asio::write(connection_.stream_, asio::buffer(bytes), error);
            return !error;
        }
        bool open() override { return connection_.socket_.quiet(); }

    private:
        Connection& connection_;
    };

    void stream(const Response& response)
    {
        const std::string head = serialize_head(response);
        socket_.set_timeout_per_call(shared_.options.io_timeout);
        error_code error;
        asio::write(stream_, asio::buffer(head), error);
        lease_.release();
        if (!error)
        {
            StreamSink sink(*this);
            response.stream(sink);
        }
        close_socket();
    }

    void respond(const Response& response)
    {
        if (response.stream)
            return stream(response);
        const std::string head = serialize_head(response);
        socket_.set_timeout_per_call(shared_.options.io_timeout);
        error_code error;
        if constexpr (IS_TLS)
        {
            // One write, so that head and body share TLS records and segments.
            std::string whole;
            whole.reserve(head.size() + response.payload().size());
            whole.append(head).append(response.payload());
            asio::write(stream_, asio::buffer(whole), error);
        }
        else
        {
            const std::array<asio::const_buffer, 2> buffers = {asio::buffer(head), asio::buffer(response.payload())};
            asio::write(stream_, buffers, error);
        }
        // The response is out: the slot can serve the next client while this one closes.
        lease_.release();
        if (!error && slots_.closing.fetch_add(1) < CLOSING_LIMIT)
            finish();
        else
            close_socket();
        --slots_.closing;
        close_socket();
    }

    // Ends the exchange politely: TLS close_notify (without waiting for the client's), then,
    // when the client sent more than was read, half-close and read away what it still sends,
    // so that unread request bytes do not turn the close into a reset that could destroy the
    // response before the client reads it.
    void finish()
    {
        socket_.set_deadline(shared_.options.connection_clock->now() +
                             std::min(shared_.options.io_timeout, CLOSE_LIMIT));
        error_code error;
        if constexpr (IS_TLS)
        {
            SSL_set_shutdown(stream_.native_handle(), SSL_RECEIVED_SHUTDOWN);
            stream_.shutdown(error);
            if (error == beast::error::timeout)
                return;
        }
        if (parser_.is_done() && buffer_.size() == 0 && socket_.available() == 0)
            return;
        if (!socket_.shutdown_send())
            return;
        std::array<char, 4096> sink{};
        std::size_t drained = 0;
        while (drained < DRAIN_LIMIT)
        {
            const std::size_t count = socket_.read_some(asio::buffer(sink), error);
            if (error)
                break;
            drained += count;
        }
    }

    void close_socket() { socket_.close(); }

    Stream& stream_;
    TimedSocket& socket_;
    WebServer::Shared& shared_;
    Peer peer_;
    Lease& lease_;
    Slots& slots_;
    Clock::time_point accepted_;
    beast::flat_buffer buffer_{BUFFER_LIMIT};
    http::request_parser<http::string_body> parser_;
    std::uint64_t body_limit_ = 0;
    std::uint64_t chunk_data_ = 0;
    std::uint64_t chunk_extras_ = 0;
    std::function<void(std::uint64_t, beast::string_view, error_code&)> count_chunk_ =
        [this](std::uint64_t size, beast::string_view extensions, error_code& error) {
            count_chunk(size, extensions, error);
        };
};

} // namespace

void serve_connection(WebServer::Shared& shared, const std::shared_ptr<asio::ssl::context>& tls, unsigned short port,
                      Slots& slots, LiveSockets* live, asio::io_context& io, Accepted& accepted)
{
    TimedSocket socket(std::exchange(accepted.socket, platform::NO_SOCKET), *shared.options.connection_clock, io, live);
    if (!socket.is_open())
        return;
    Peer peer;
    peer.tls = tls != nullptr;
    peer.port = port;
    peer.address = accepted.address;
    const bool refuse = accepted.lease == nullptr;
    Lease none(nullptr, {});
    Lease& lease = refuse ? none : *accepted.lease;
    if (tls)
    {
        asio::ssl::stream<TimedSocket&> stream(socket, *tls);
        Connection<asio::ssl::stream<TimedSocket&>>(stream, socket, shared, std::move(peer), lease, slots,
                                                    accepted.time)
            .serve(refuse);
    }
    else
    {
        Connection<TimedSocket>(socket, socket, shared, std::move(peer), lease, slots, accepted.time).serve(refuse);
    }
}

} // namespace web
} // namespace hopwatch
