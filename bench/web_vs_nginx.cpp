// Loads GET /api/state of the built-in web server and of nginx serving the same bytes with
// the same RSA-2048 key, in one run on loopback: 16 concurrent clients, one request per
// connection. Prints requests per second, refused requests and latency per server and
// scheme, the servers' CPU time per request, and the ratio to nginx. nginx is skipped, with
// a note, when it is not installed.
//
// Like nginx, the built-in server runs in a process of its own, so that it shares no OpenSSL
// state (and no locks) with the 16 client threads. Every connection makes a full handshake:
// the clients do not resume sessions, with either server. The TLS version, cipher, key
// exchange and session tickets each server negotiated are printed before the figures.
//
// Usage: web_vs_nginx [http requests per client] [https requests per client]
//
// With --wrk (root), the load comes from wrk instead: 16 connections whose source addresses an
// nftables rule spreads over 127.0.0.10-25, in a network namespace of the benchmark's own. Each
// server is held to 2 processors (nginx with 2 workers) and wrk to 2 others; rounds take turns.
// Printed per server and scheme: requests per second (median round), p99 latency, requests
// left unanswered (wrk's socket errors) or refused, server CPU per request, and then the idle
// servers' wake-ups per second (task switches of all their threads).
//
// Usage: web_vs_nginx --wrk [seconds per round] [rounds] [idle seconds]

#include "browser/web_server.h"
#include "browser/web_settings.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/write.hpp>

#include <openssl/ssl.h>

#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace
{

namespace asio = boost::asio;
namespace fs = std::filesystem;
using tcp = asio::ip::tcp;
using hopwatch::Json;
using Clock = std::chrono::steady_clock;

// Sets three things at once: the client threads of load(), wrk's connection count, and the number
// of source addresses in the nftables map. They have to stay equal for the source addresses to be
// shared out evenly.
constexpr int CLIENTS = 16;
// The clients come from four loopback addresses, four each: as many as one client may hold.
constexpr int CLIENTS_PER_ADDRESS = 4;
// main() gives each client its request count divided by this, in whole numbers: 250 becomes 50 per
// round, and so does 252. The count is raised to at least ROUNDS, so that a round has at least one
// request per client.
constexpr int ROUNDS = 5;

// A state snapshot of about 20 KB, like a trace in progress.
std::shared_ptr<const Json> snapshot()
{
    Json state = {{"running", true}, {"operation", "trace"}};
    std::string output;
    // Each line is 42 characters, so the loop stops after 477 lines, at 20034. The longest piece
    // cut from it below needs 12000.
    while (output.size() < 20000)
        output += "  3     2 ms     1 ms     2 ms  192.0.2.1\n";
    // The three pieces overlap, as each starts at offset 0, and hold 4000 + 12000 + 4000 = 20000
    // characters. The JSON text is somewhat longer, because each newline is escaped as two
    // characters.
    state["outputs"] = {
        {"info", output.substr(0, 4000)}, {"left", output.substr(0, 12000)}, {"right", output.substr(0, 4000)}};
    return std::make_shared<const Json>(std::move(state));
}

// Port 0 lets the kernel choose. The acceptor closes on return, which releases the port for nginx,
// whose configuration has to name a number before it starts.
unsigned short free_port()
{
    asio::io_context io;
    tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
    return acceptor.local_endpoint().port();
}

// Returns the first executable path in this order. An empty result means nginx is absent: main()
// then measures the built-in server alone, while wrk_main() gives up.
std::string find_nginx()
{
    for (const char* path : {"/usr/sbin/nginx", "/usr/local/sbin/nginx", "/usr/bin/nginx"})
        if (::access(path, X_OK) == 0)
            return path;
    return {};
}

// nginx from a configuration in a temporary folder, in the foreground of a child process.
class Nginx
{
public:
    // Needs an existing root folder. The body and the configuration are written first, then nginx
    // is forked, and the constructor waits for its ports, so that the caller can connect at once.
    // With workers at 0 nginx picks the number itself.
    Nginx(const std::string& binary, const fs::path& root, const std::string& body, const std::string& cert,
          const std::string& key, int workers = 0)
    {
        http_ = free_port();
        https_ = free_port();
        {
            // The temporary stream is destroyed at the end of this statement, which flushes and
            // closes the file before nginx can serve it.
            std::ofstream(root / "state.json", std::ios::binary) << body;
        }
        const fs::path conf = root / "nginx.conf";
        std::ofstream out(conf);
        // keepalive_timeout 0 makes nginx close the connection after each answer. The clients read
        // until the connection ends and send no Connection header, so with keep-alive they would
        // sit waiting for the timeout. The alias serves exactly the bytes of state.json.
        out << "worker_processes " << (workers > 0 ? std::to_string(workers) : std::string("auto")) << ";\n"
            << "pid " << (root / "nginx.pid").string() << ";\n"
            << "error_log " << (root / "nginx-error.log").string() << " error;\n"
            << "events { worker_connections 1024; }\n"
            << "http {\n"
            << "  access_log off;\n  keepalive_timeout 0;\n  server_tokens off;\n"
            << "  ssl_protocols TLSv1.2 TLSv1.3;\n"
            << "  server {\n"
            << "    listen 127.0.0.1:" << http_ << ";\n"
            << "    listen 127.0.0.1:" << https_ << " ssl;\n"
            << "    ssl_certificate " << cert << ";\n"
            << "    ssl_certificate_key " << key << ";\n"
            << "    location = /api/state {\n"
            << "      default_type application/json;\n"
            << "      alias " << (root / "state.json").string() << ";\n"
            << "      add_header Cache-Control no-store;\n"
            << "      add_header X-Content-Type-Options nosniff;\n"
            << "      add_header X-Frame-Options DENY;\n"
            << "    }\n"
            << "  }\n"
            << "}\n";
        // Flushes the configuration to disk. The child opens it by name, so a part still in the
        // buffer would be lost to it.
        out.close();
        // The child turns into nginx's master process. "daemon off;" keeps it from forking itself
        // away, so pid_ stays the process to signal and to wait for, and its workers are found as
        // its children by cpu_seconds() and task_switches().
        pid_ = ::fork();
        if (pid_ == 0)
        {
            // Named strings keep the pointers given to execl valid. If execl fails, _exit ends the
            // child without running the parent's destructors or printing its buffered output a
            // second time.
            const std::string prefix = root.string() + "/";
            const std::string error_log = (root / "nginx-error.log").string();
            ::execl(binary.c_str(), binary.c_str(), "-p", prefix.c_str(), "-e", error_log.c_str(), "-c", conf.c_str(),
                    "-g", "daemon off;", static_cast<char*>(nullptr));
            ::_exit(127);
        }
        // Ready once both ports accept.
        const auto deadline = Clock::now() + std::chrono::seconds(10);
        // One deadline covers both ports: time spent waiting for the first is not given again to
        // the second.
        for (const unsigned short port : {http_, https_})
            while (Clock::now() < deadline)
            {
                // A fresh socket for each try, closed at the end of the pass. The probe sends
                // nothing; an accepted connection is enough.
                asio::io_context io;
                tcp::socket socket(io);
                boost::system::error_code error;
                socket.connect({asio::ip::make_address("127.0.0.1"), port}, error);
                if (!error)
                    break;
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
    }
    // Waiting after the signal reaps the child and makes sure nginx is gone before the caller
    // deletes the folder it serves from.
    ~Nginx()
    {
        // After a failed fork pid_ is -1, and kill(-1) would signal every process this user may
        // signal.
        if (pid_ > 0)
        {
            ::kill(pid_, SIGTERM);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    // A copy would signal and reap the same child a second time.
    Nginx(const Nginx&) = delete;
    Nginx& operator=(const Nginx&) = delete;

    unsigned short http() const { return http_; }
    unsigned short https() const { return https_; }
    pid_t pid() const { return pid_; }

private:
    pid_t pid_ = -1;
    unsigned short http_ = 0;
    unsigned short https_ = 0;
};

// User and system CPU seconds of a process and of its children (nginx's workers).
double cpu_seconds(pid_t pid)
{
    // The counters run from the start of the process, so callers take the difference of two
    // readings. The recursion adds the children of children as well.
    double total = 0;
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    // Fields after the command name, which ends with the last ')': state is field 3, utime 14, stime 15.
    std::istringstream fields(text.substr(text.rfind(')') + 2));
    std::string field;
    // Field 3 is the first one left in the stream, hence the start at 3. The times are in clock
    // ticks: at 100 ticks per second, utime 250 and stime 50 add 2.5 + 0.5 = 3 seconds.
    for (int i = 3; i <= 15 && fields >> field; ++i)
        if (i == 14 || i == 15)
            total += std::stod(field) / static_cast<double>(::sysconf(_SC_CLK_TCK));
    // The kernel lists here the children forked by the main thread, as process ids separated by
    // spaces. If the file cannot be opened, the loop below adds nothing.
    std::ifstream children("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children");
    for (pid_t child = 0; children >> child;)
        total += cpu_seconds(child);
    return total;
}

// The built-in server in a child process. It reports its ports through a pipe and stops when
// the other pipe closes.
class OwnServer
{
public:
    // Forks, then blocks until the child has reported its ports, so a constructed object has a
    // listening server. Only the forking thread exists in the child, so this is built while no
    // client threads are running.
    OwnServer(const Json& config, const fs::path& root, std::shared_ptr<const Json> state)
    {
        // ready carries the two port numbers from child to parent. stop carries no data: its
        // closing is the signal.
        int ready[2];
        int stop[2];
        if (::pipe(ready) != 0 || ::pipe(stop) != 0)
            throw std::runtime_error("pipe failed");
        pid_ = ::fork();
        // Each side closes the ends it does not use. If the child kept the write end of stop, its
        // own read would never see the end; if the parent kept the write end of ready, a child
        // that died early would leave it blocked.
        if (pid_ == 0)
        {
            ::close(ready[0]);
            ::close(stop[1]);
            // Its own name, which its threads inherit, tells it apart in a profile.
            ::prctl(PR_SET_NAME, "hopwatch-serve");
            hopwatch::WebServerOptions options;
            options.allow_any_port = true;
            // The lambda holds its own reference to the snapshot and hands out the same object at
            // each call, so building the state costs nothing during the measurement.
            options.state = [state] { return state; };
            // This callback throws if it is called; the clients of this benchmark request only
            // /api/state.
            hopwatch::WebServer server(
                config, [](const std::string&, const Json&) -> Json { throw std::runtime_error("not used"); },
                root / "web", root / "tls", options);
            server.start();
            // The configuration asks for port 0, so the real numbers are known only after start().
            // The first two go over as raw values, HTTPS first, and the parent reads them in that
            // order.
            const std::vector<unsigned short> ports = server.ports();
            if (::write(ready[1], ports.data(), 2 * sizeof(unsigned short)) < 0)
                ::_exit(1);
            char byte = 0;
            // Nothing is written to this pipe, so the read blocks while the server's own threads
            // do the work. It returns 0 once the last copy of the write end is closed, in
            // whichever process that copy is held.
            while (::read(stop[0], &byte, 1) > 0)
            {}
            server.stop();
            ::_exit(0);
        }
        ::close(ready[1]);
        ::close(stop[0]);
        // Kept open for the life of the object, as closing it is what stops the child.
        stop_ = stop[1];
        unsigned short ports[2] = {};
        // A child that ends before it has written gives 0 bytes here instead of 4, which becomes
        // the exception.
        if (::read(ready[0], ports, sizeof ports) != static_cast<ssize_t>(sizeof ports))
            throw std::runtime_error("the built-in server did not start");
        ::close(ready[0]);
        https_ = ports[0];
        http_ = ports[1];
    }
    // The order matters: waiting first would block for good, because the child leaves its loop
    // only after the close.
    ~OwnServer()
    {
        ::close(stop_);
        ::waitpid(pid_, nullptr, 0);
    }
    // A copy would close the same descriptor and wait for the same child twice.
    OwnServer(const OwnServer&) = delete;
    OwnServer& operator=(const OwnServer&) = delete;

    unsigned short http() const { return http_; }
    unsigned short https() const { return https_; }
    pid_t pid() const { return pid_; }

private:
    pid_t pid_ = -1;
    int stop_ = -1;
    unsigned short http_ = 0;
    unsigned short https_ = 0;
};

// Figures of one load() call, or, through add(), of several rounds together.
struct Result
{
    // Counts every attempt, the refused ones included.
    std::size_t requests = 0;
    std::size_t refused = 0;
    // Wall time in seconds, as opposed to cpu, which is the server's processor time in seconds.
    double seconds = 0;
    double cpu = 0;
    // Milliseconds, for answered requests only, so refused ones do not affect the percentiles.
    std::vector<double> latencies;

    // Only answered requests count: 4000 requests with 40 refused in 2 seconds give 3960 / 2 =
    // 1980.
    double per_second() const { return seconds > 0 ? static_cast<double>(requests - refused) / seconds : 0; }
    // Divides by all attempts, refused ones too: 2 CPU seconds over 4000 requests are 0.5 ms.
    double cpu_ms_per_request() const { return requests > 0 ? 1000 * cpu / static_cast<double>(requests) : 0; }
    // Sorts the latencies in place, which is why it is not const and why print() takes a mutable
    // Result. Of 4000 values, percent 99 picks index 3960. The cap matters for percent 100, whose
    // index would be one past the end.
    double percentile(std::size_t percent)
    {
        if (latencies.empty())
            return 0;
        std::sort(latencies.begin(), latencies.end());
        return latencies[std::min(latencies.size() - 1, latencies.size() * percent / 100)];
    }
    // The rounds of one server follow each other, so their times add up, and per_second() then
    // gives the mean over all rounds. The wrk mode reports the median round instead.
    void add(const Result& round)
    {
        requests += round.requests;
        refused += round.refused;
        seconds += round.seconds;
        cpu += round.cpu;
        latencies.insert(latencies.end(), round.latencies.begin(), round.latencies.end());
    }
};

// One request on a new connection; its latency in milliseconds, or nullopt when it got
// no complete 200 answer.
std::optional<double> one_request(unsigned short port, const std::string& source, asio::ssl::context* tls,
                                  const std::string& request, std::size_t body_size)
{
    // The clock starts before the socket is opened, so the latency covers connecting, the TLS
    // handshake and reading up to the end of the connection.
    const auto begin = Clock::now();
    asio::io_context io;
    tcp::socket socket(io);
    boost::system::error_code error;
    socket.open(tcp::v4(), error);
    // Binding has to come before connecting, which is why the socket is opened by hand. Port 0
    // leaves the local port to the kernel and fixes only the source address.
    if (!error)
        socket.bind({asio::ip::make_address(source), 0}, error);
    if (!error)
        socket.connect({asio::ip::make_address("127.0.0.1"), port}, error);
    std::string reply;
    if (!error && tls)
    {
        asio::ssl::stream<tcp::socket&> stream(socket, *tls);
        stream.handshake(asio::ssl::stream_base::client, error);
        if (!error)
            asio::write(stream, asio::buffer(request), error);
        // Without a completion condition the read goes on until the server closes, so it normally
        // ends with an error such as end of file. That error is not examined; the reply itself is
        // judged below.
        if (!error)
            asio::read(stream, asio::dynamic_buffer(reply), error);
    }
    else if (!error)
    {
        asio::write(socket, asio::buffer(request), error);
        if (!error)
            asio::read(socket, asio::dynamic_buffer(reply), error);
    }
    // "HTTP/1.1" is 8 characters, so " 200 " has to stand at offset 8. The 4 is the length of the
    // blank line after the headers, and what follows must match the body size exactly, so a
    // cut-off answer counts as refused. An empty reply fails the first test.
    const std::size_t head = reply.find("\r\n\r\n");
    if (reply.find(" 200 ") != 8 || head == std::string::npos || reply.size() - head - 4 != body_size)
        return std::nullopt;
    return std::chrono::duration<double, std::milli>(Clock::now() - begin).count();
}

// Starts CLIENTS threads that each send per_client requests one after another, so at most 16 are
// open at a time. CPU is read before the clock starts and after it stops, so that reading /proc
// does not count as load time.
Result load(unsigned short port, pid_t server, bool https, int per_client, std::size_t body_size)
{
    const double cpu_before = cpu_seconds(server);
    // One context serves all threads and is not changed once they start. Each connection makes its
    // own stream from it and sets no earlier session. The certificate is not verified, as the
    // benchmark makes its own.
    asio::ssl::context tls(asio::ssl::context::tls_client);
    tls.set_verify_mode(asio::ssl::verify_none);
    const std::string request = "GET /api/state HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n";
    std::mutex lock;
    Result result;
    const auto begin = Clock::now();
    std::vector<std::thread> clients;
    for (int c = 0; c < CLIENTS; ++c)
        clients.emplace_back([&, c] {
            const std::string source = "127.0.0." + std::to_string(10 + c / CLIENTS_PER_ADDRESS);
            // Each client collects its own figures and takes the lock once, after its last
            // request, so that the clients do not hold each other up while being timed.
            std::vector<double> mine;
            std::size_t refused = 0;
            for (int i = 0; i < per_client; ++i)
            {
                if (const auto latency = one_request(port, source, https ? &tls : nullptr, request, body_size))
                    mine.push_back(*latency);
                else
                    ++refused;
            }
            const std::scoped_lock guard(lock);
            result.latencies.insert(result.latencies.end(), mine.begin(), mine.end());
            result.refused += refused;
        });
    // Joining comes before the result is completed: the threads write to it and use locals of this
    // function by reference.
    for (std::thread& client : clients)
        client.join();
    result.seconds = std::chrono::duration<double>(Clock::now() - begin).count();
    // With 50 requests per client this is 16 * 50 = 800.
    result.requests = static_cast<std::size_t>(CLIENTS * per_client);
    result.cpu = cpu_seconds(server) - cpu_before;
    return result;
}

// The widths match the header line printed by main(), so both have to change together. Flushing
// shows each row as soon as it is known, even when the output goes to a file.
void print(const char* server, const char* scheme, Result& result)
{
    std::printf("%-9s %-6s %8zu %10.0f %8zu %8.2f %8.2f %8.3f\n", server, scheme, result.requests, result.per_second(),
                result.refused, result.percentile(50), result.percentile(99), result.cpu_ms_per_request());
    std::fflush(stdout);
}

// What one connection negotiates: TLS version, cipher, key exchange group and the session
// tickets the server sent.
std::string handshake_summary(unsigned short port, const char* groups = "")
{
    // Uses a context and a connection of its own, apart from the load, so that the ticket counter
    // costs the measured requests nothing.
    asio::ssl::context tls(asio::ssl::context::tls_client);
    tls.set_verify_mode(asio::ssl::verify_none);
    // An empty list leaves the groups as the library's configuration sets them.
    if (*groups)
        SSL_CTX_set1_groups_list(tls.native_handle(), groups);
    // The callback is a plain function pointer and cannot capture, so the counter is static. It is
    // reset at each call, which works because the calls are made one at a time from the main
    // thread.
    static int tickets = 0;
    tickets = 0;
    // OpenSSL reports new sessions to the callback only with client caching on. The second flag
    // keeps it from storing them itself.
    SSL_CTX_set_session_cache_mode(tls.native_handle(), SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL_STORE);
    SSL_CTX_sess_set_new_cb(tls.native_handle(), [](SSL*, SSL_SESSION*) {
        ++tickets;
        // 0 tells OpenSSL that the callback kept no reference, so the library remains the owner of
        // the session.
        return 0;
    });
    asio::io_context io;
    tcp::socket socket(io);
    boost::system::error_code error;
    socket.connect({asio::ip::make_address("127.0.0.1"), port}, error);
    asio::ssl::stream<tcp::socket&> stream(socket, tls);
    if (!error)
        stream.handshake(asio::ssl::stream_base::client, error);
    // A failure is returned as text, so it is printed in the place of the summary and the run goes
    // on.
    if (error)
        return "handshake failed: " + error.message();
    const std::string request = "GET /api/state HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n";
    std::string reply;
    asio::write(stream, asio::buffer(request), error);
    // In TLS 1.3 tickets arrive after the handshake and are processed only while reading. Without
    // this exchange the count could be printed as 0.
    asio::read(stream, asio::dynamic_buffer(reply), error);
    SSL* ssl = stream.native_handle();
    const char* group = SSL_group_to_name(ssl, SSL_get_negotiated_group(ssl));
    return std::string(SSL_get_version(ssl)) + " " + SSL_get_cipher_name(ssl) + " " + (group ? group : "?") + ", " +
           std::to_string(tickets) + " tickets, resumed " + (SSL_session_reused(ssl) ? "yes" : "no");
}

// Task switches of a process's threads and of its children's (nginx's workers): each one a
// wake-up, or a preemption.
long long task_switches(pid_t pid)
{
    // Totals since each thread started, so callers subtract two readings. With the error code
    // given, a folder that cannot be opened yields no entries instead of an exception.
    long long total = 0;
    const fs::path tasks = "/proc/" + std::to_string(pid) + "/task";
    std::error_code error;
    for (const auto& task : fs::directory_iterator(tasks, error))
    {
        std::ifstream status(task.path() / "status");
        std::string line;
        // Comparing at position 0 keeps "voluntary" from also matching inside "nonvoluntary", so
        // each of the two lines is counted once.
        while (std::getline(status, line))
            if (line.rfind("voluntary_ctxt_switches:", 0) == 0 || line.rfind("nonvoluntary_ctxt_switches:", 0) == 0)
                total += std::stoll(line.substr(line.find(':') + 1));
    }
    std::ifstream children(tasks / std::to_string(pid) / "children");
    for (pid_t child = 0; children >> child;)
        total += task_switches(child);
    return total;
}

// Runs the command through the shell, so quoting is up to the caller. Any non-zero status ends the
// benchmark, since the later steps rely on the earlier ones.
void run(const std::string& command)
{
    if (std::system(command.c_str()) != 0)
        throw std::runtime_error("failed: " + command);
}

// Applies to the calling thread. Processes and threads started afterwards inherit it, so it is
// called before the servers are forked and again before wrk is started.
void pin(std::initializer_list<int> processors)
{
    cpu_set_t set;
    CPU_ZERO(&set);
    for (const int processor : processors)
        CPU_SET(processor, &set);
    if (::sched_setaffinity(0, sizeof set, &set) != 0)
        throw std::runtime_error("sched_setaffinity failed");
}

struct WrkRound
{
    double per_second = 0;
    double p99_ms = 0;
    long long requests = 0;
    // Sum of wrk's socket errors and its responses outside 2xx and 3xx.
    long long unanswered = 0;
    double cpu = 0;
};

// Turns wrk's figures into milliseconds by their unit: "850.00us" gives 0.85, "1.20ms" 1.2,
// "1.50s" 1500 and "1.00m" 60000. "ms" has to be tested before the bare 'm', which it contains.
double milliseconds(const std::string& value)
{
    const double number = std::stod(value);
    if (value.find("us") != std::string::npos)
        return number / 1000;
    if (value.find("ms") != std::string::npos)
        return number;
    if (value.find('m') != std::string::npos)
        return number * 60000;
    return number * 1000;
}

// The environment text goes in front of the command as a shell assignment, so it affects this wrk
// process alone. wrk's two threads match the two processors it is pinned to.
WrkRound wrk(const std::string& url, pid_t server, int seconds, const std::string& environment = {})
{
    const std::string command =
        environment + " wrk -t2 -c" + std::to_string(CLIENTS) + " -d" + std::to_string(seconds) + "s --latency " + url + " 2>&1";
    const double cpu_before = cpu_seconds(server);
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe)
        throw std::runtime_error("cannot run wrk");
    // The output is read to its end before pclose, so wrk cannot block on a full pipe. As stderr
    // is merged in, the exception below carries wrk's own error message.
    std::string output;
    char buffer[4096];
    for (std::size_t count; (count = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;)
        output.append(buffer, count);
    if (::pclose(pipe) != 0)
        throw std::runtime_error("wrk failed: " + output);
    WrkRound round;
    round.cpu = cpu_seconds(server) - cpu_before;
    std::istringstream lines(output);
    for (std::string line; std::getline(lines, line);)
    {
        // Lines are told apart by their first word, for example "99%  3.21ms". The total comes
        // from a line like "80000 requests in 10.00s", whose first word is the number.
        std::istringstream words(line);
        std::string first;
        words >> first;
        if (first == "99%")
        {
            std::string value;
            words >> value;
            round.p99_ms = milliseconds(value);
        }
        else if (first == "Requests/sec:")
            words >> round.per_second;
        else if (line.find(" requests in ") != std::string::npos)
            round.requests = std::stoll(first);
        else if (first == "Socket")
            // "Socket errors: connect 0, read 0, write 0, timeout 0"
            for (std::string word; words >> word;)
                if (!word.empty() && std::isdigit(static_cast<unsigned char>(word[0])))
                    round.unanswered += std::stoll(word);
        // wrk prints this line only when there were such responses, so unanswered otherwise keeps
        // just the socket errors.
        if (line.find("Non-2xx or 3xx responses:") != std::string::npos)
            round.unanswered += std::stoll(line.substr(line.find(':') + 1));
    }
    return round;
}

// Takes a copy because it sorts. With an even count it returns the upper of the two middle values:
// 1, 2, 3, 4 gives 3.
double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values.empty() ? 0 : values[values.size() / 2];
}

// The figures of one server and scheme over its rounds.
void print_wrk(const char* server, const char* scheme, const std::vector<WrkRound>& rounds)
{
    std::vector<double> rates;
    std::vector<double> p99s;
    long long requests = 0;
    long long unanswered = 0;
    double cpu = 0;
    for (const WrkRound& round : rounds)
    {
        // Rate and p99 are shown as medians, so one disturbed round does not shift them. Requests,
        // unanswered and CPU are totals: 8 CPU seconds over 80000 requests print as 100 us.
        rates.push_back(round.per_second);
        p99s.push_back(round.p99_ms);
        requests += round.requests;
        unanswered += round.unanswered;
        cpu += round.cpu;
    }
    std::printf("%-9s %-9s %9lld %10.0f %10lld %8.2f %10.1f\n", server, scheme, requests, median(rates), unanswered,
                median(p99s), requests > 0 ? 1e6 * cpu / static_cast<double>(requests) : 0.0);
    std::fflush(stdout);
}

// Everything required is checked before anything is set up, so a return of 2 leaves no folder,
// rule or process behind.
int wrk_main(int seconds, int rounds, int idle_seconds)
{
    if (::getuid() != 0)
    {
        std::fprintf(stderr, "--wrk needs root, for a network namespace and its nftables rule\n");
        return 2;
    }
    if (std::system("command -v wrk >/dev/null") != 0)
    {
        std::fprintf(stderr, "wrk is not installed (apt-get install wrk)\n");
        return 2;
    }
    const std::string binary = find_nginx();
    if (binary.empty())
    {
        std::fprintf(stderr, "nginx is not installed: there is nothing to compare with\n");
        return 2;
    }
    if (::sysconf(_SC_NPROCESSORS_ONLN) < 4)
    {
        std::fprintf(stderr, "needs 4 processors: 2 for the server, 2 for wrk\n");
        return 2;
    }
    // The servers and wrk inherit the namespace, so this has to come before they are started. The
    // nftables rule exists only inside it and goes away with it.
    if (::unshare(CLONE_NEWNET) != 0)
        throw std::runtime_error("unshare(CLONE_NEWNET) failed");
    run("ip link set lo up");
    // New connections to 127.0.0.1 take the next of 16 source addresses in turn.
    std::string map;
    for (int i = 0; i < CLIENTS; ++i)
        map += (i ? ", " : "") + std::to_string(i) + " : 127.0.0." + std::to_string(10 + i);
    run("nft 'add table ip hopwatch_bench'");
    run("nft 'add chain ip hopwatch_bench post { type nat hook postrouting priority srcnat; }'");
    run("nft 'add rule ip hopwatch_bench post ip saddr 127.0.0.1 ip daddr 127.0.0.1 tcp flags syn snat to numgen inc "
        "mod " +
        std::to_string(CLIENTS) + " map { " + map + " }'");

    // The process id keeps simultaneous runs apart; what an earlier process with the same id left
    // is removed.
    const fs::path root = fs::temp_directory_path() / ("hopwatch-web-wrk-" + std::to_string(::getpid()));
    fs::remove_all(root);
    fs::create_directories(root / "web");
    Json config = hopwatch::DEFAULTS;
    config["enabled"] = true;
    config["https"] = true;
    config["force_https"] = false;
    config["require_login"] = false;
    config["http_port"] = 0;
    config["https_port"] = 0;
    const std::shared_ptr<const Json> state = snapshot();
    // Made before either server starts, so that both use the same certificate and key.
    const auto [cert, key] = hopwatch::certificate_files(config, root / "tls");
    const std::string body = state->dump(-1, ' ', true, Json::error_handler_t::replace);
    // The servers on processors 0 and 1, wrk (started from here) on 2 and 3.
    pin({0, 1});
    auto server = std::make_unique<OwnServer>(config, root, state);
    auto nginx = std::make_unique<Nginx>(binary, root, body, cert, key, 2);
    pin({2, 3});

    std::printf("wrk: GET /api/state, %zu-byte body, %d connections from %d addresses, a new connection per "
                "request; servers on 2 processors, wrk on 2 others; %d rounds of %d s each\n",
                body.size(), CLIENTS, CLIENTS, rounds, seconds);
    // "https" clients prefer X25519; "https-sys" clients keep this system's OpenSSL settings,
    // whatever group those put first.
    const fs::path client_conf = root / "client-openssl.cnf";
    // The temporary stream closes the file at the end of the statement, so it is complete before
    // the first wrk reads it.
    std::ofstream(client_conf) << "openssl_conf = bench_init\n[bench_init]\nssl_conf = bench_ssl\n"
                               << "[bench_ssl]\nsystem_default = bench_default\n"
                               << "[bench_default]\nGroups = X25519:P-256:P-384\n";
    const std::string x25519_client = "OPENSSL_CONF=" + client_conf.string();
    // Shows what each server negotiates under both client settings, so that a difference between
    // the https and https-sys rows can be traced to the key exchange.
    for (const char* groups : {"X25519:P-256:P-384", ""})
    {
        std::printf("client groups %s\n", *groups ? groups : "of the system");
        std::printf("hopwatch  tls    %s\n", handshake_summary(server->https(), groups).c_str());
        std::printf("nginx     tls    %s\n", handshake_summary(nginx->https(), groups).c_str());
    }
    std::printf("%-9s %-9s %9s %10s %10s %8s %10s\n", "server", "scheme", "requests", "req/s", "unanswered",
                "p99 ms", "cpu us/req");
    for (const char* scheme : {"http", "https", "https-sys"})
    {
        // Comparing with a std::string compares the text; two char pointers would compare
        // addresses.
        const bool tls = scheme != std::string("http");
        // The only difference between https and https-sys: the latter runs wrk with an empty
        // environment prefix.
        const std::string environment = scheme == std::string("https") ? x25519_client : std::string();
        const auto url = [&](unsigned short port) {
            return std::string(tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(port) + "/api/state";
        };
        const std::string ours_url = url(tls ? server->https() : server->http());
        const std::string theirs_url = url(tls ? nginx->https() : nginx->http());
        // One second for each server as a warm-up; the results are dropped.
        wrk(ours_url, server->pid(), 1, environment);
        wrk(theirs_url, nginx->pid(), 1, environment);
        std::vector<WrkRound> ours;
        std::vector<WrkRound> theirs;
        // The servers take turns within each round, so slow drift of the machine falls on both.
        for (int round = 0; round < rounds; ++round)
        {
            ours.push_back(wrk(ours_url, server->pid(), seconds, environment));
            theirs.push_back(wrk(theirs_url, nginx->pid(), seconds, environment));
        }
        print_wrk("hopwatch", scheme, ours);
        print_wrk("nginx", scheme, theirs);
    }

    // Both servers idle at once over the same time.
    const long long ours_before = task_switches(server->pid());
    const long long theirs_before = task_switches(nginx->pid());
    std::this_thread::sleep_for(std::chrono::seconds(idle_seconds));
    // Dividing is fine because main() raises the idle time to at least 1 second. The reading
    // itself takes place in this process, not in the server's.
    const double ours_idle = static_cast<double>(task_switches(server->pid()) - ours_before) / idle_seconds;
    const double theirs_idle = static_cast<double>(task_switches(nginx->pid()) - theirs_before) / idle_seconds;
    std::printf("idle wake-ups per second over %d s: hopwatch %.1f, nginx %.1f\n", idle_seconds, ours_idle,
                theirs_idle);
    // nginx goes first. It was forked after the built-in server's stop pipe was made and inherited
    // the write end; while it runs, closing the parent's copy would not end the server's read, and
    // server.reset() would wait for good.
    nginx.reset();
    server.reset();
    fs::remove_all(root);
    return 0;
}

} // namespace

// Either hands over to wrk_main() or runs the built-in clients. Arguments that are not numbers are
// read as 0 by atoi and then raised to the minimum.
int main(int argc, char** argv)
{
    if (argc > 1 && std::string(argv[1]) == "--wrk")
        return wrk_main(argc > 2 ? std::max(1, std::atoi(argv[2])) : 10, argc > 3 ? std::max(1, std::atoi(argv[3])) : 3,
                        argc > 4 ? std::max(1, std::atoi(argv[4])) : 10);

    // The default of 250 gives 16 * 250 = 4000 http requests per server over five rounds; 100
    // gives 1600 for https.
    const int http_per_client = argc > 1 ? std::max(ROUNDS, std::atoi(argv[1])) : 250;
    const int https_per_client = argc > 2 ? std::max(ROUNDS, std::atoi(argv[2])) : 100;
    const fs::path root = fs::temp_directory_path() / ("hopwatch-web-vs-nginx-" + std::to_string(::getpid()));
    fs::remove_all(root);
    fs::create_directories(root / "web");

    Json config = hopwatch::DEFAULTS;
    config["enabled"] = true;
    config["https"] = true;
    config["force_https"] = false;
    config["require_login"] = false;
    config["http_port"] = 0;
    config["https_port"] = 0;
    const std::shared_ptr<const Json> state = snapshot();
    // The pair is made before the fork, so that both servers load the same files.
    const auto [cert, key] = hopwatch::certificate_files(config, root / "tls");
    // load() requires a body of exactly this size from both servers, so the arguments have to
    // produce the same text as the built-in server sends. With another format its answers would be
    // counted as refused.
    const std::string body = state->dump(-1, ' ', true, Json::error_handler_t::replace);
    auto server = std::make_unique<OwnServer>(config, root, state);

    std::printf("GET /api/state, %zu-byte body, %d clients from %d addresses, one request per connection, "
                "RSA-2048 key, no session resumption\n",
                body.size(), CLIENTS, CLIENTS / CLIENTS_PER_ADDRESS);
    const std::string binary = find_nginx();
    // Stays null without nginx, so each later use is guarded by a test.
    std::unique_ptr<Nginx> nginx;
    if (binary.empty())
        std::printf("nginx is not installed: measuring the built-in server alone\n");
    else
        nginx = std::make_unique<Nginx>(binary, root, body, cert, key);
    std::printf("hopwatch  tls    %s\n", handshake_summary(server->https()).c_str());
    if (nginx)
        std::printf("nginx     tls    %s\n", handshake_summary(nginx->https()).c_str());
    std::printf("%-9s %-6s %8s %10s %8s %8s %8s %8s\n", "server", "scheme", "requests", "req/s", "refused", "p50 ms",
                "p99 ms", "cpu ms");

    for (const bool tls : {false, true})
    {
        const char* scheme = tls ? "https" : "http";
        const int per_client = tls ? https_per_client : http_per_client;
        const unsigned short ours_port = tls ? server->https() : server->http();
        // A short warm-up for both, then rounds that take turns, so that both see the same
        // share of a busy machine.
        load(ours_port, server->pid(), tls, 2, body.size());
        if (nginx)
            load(tls ? nginx->https() : nginx->http(), nginx->pid(), tls, 2, body.size());
        // Fresh totals for each scheme, so http and https figures do not mix.
        Result ours;
        Result theirs;
        for (int round = 0; round < ROUNDS; ++round)
        {
            ours.add(load(ours_port, server->pid(), tls, per_client / ROUNDS, body.size()));
            if (nginx)
                theirs.add(
                    load(tls ? nginx->https() : nginx->http(), nginx->pid(), tls, per_client / ROUNDS, body.size()));
        }
        print("hopwatch", scheme, ours);
        if (nginx)
        {
            // The ratio row that follows divides the built-in server's rate by nginx's: above 1
            // means that the built-in server answered more requests per second.
            print("nginx", scheme, theirs);
            std::printf("ratio     %-6s %8s %10.2f\n", scheme, "", ours.per_second() / theirs.per_second());
        }
    }
    // Same order as in wrk_main(): nginx holds an inherited copy of the stop pipe's write end, so
    // it has to end before the built-in server can notice the close. The folder goes last, when no
    // server uses it.
    nginx.reset();
    server.reset();
    fs::remove_all(root);
    return 0;
}
