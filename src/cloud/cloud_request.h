#pragma once

#include "common/json.h"

#include <atomic>
#include <chrono>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace hopwatch
{

// A failed cloud call: the message the user sees and the HTTP status, 0 without an HTTP answer.
class AccountError : public std::runtime_error
{
public:
    AccountError(const std::string& message, int status) : std::runtime_error(message), status_(status) {}
    int status() const { return status_; }

private:
    int status_;
};

// The cloud service's answers are small; anything bigger is not the service.
inline constexpr std::size_t MAX_ANSWER_BYTES = 4 * 1024 * 1024;

// The request marker the service expects in `X-Hopwatch`, the same one browsers send to the web server.
inline constexpr const char* CLOUD_REQUEST_MARKER = "1";

// Where the requests go: the build's origin and the system's trust store, unless a test names others.
struct CloudEndpoint
{
    std::string origin;
    std::filesystem::path ca_file; // empty: the system's trust store
};

// The host name of an https origin ("https://host[:port]").
std::string origin_host(const std::string& origin);

// The slowest link a request still waits for: a body is sent at this rate or given up on.
inline constexpr std::size_t MIN_SEND_RATE = 1000; // bytes per second, 8 kbit/s

// How long a request may take in all: `answer` for the service's answer, plus the time the body needs at
// the slowest rate, so that a large report still gets through a slow link.
std::chrono::milliseconds transfer_limit(std::chrono::milliseconds answer, std::size_t body_bytes);

// POSTs `body` as compact JSON to origin + path, follows no redirect and returns the parsed answer.
// `timeout` is the time for the answer; the whole transfer may take transfer_limit, and a body that
// moves slower than MIN_SEND_RATE (after that time) is given up on.
// A set `abort` flag ends the transfer early (as a failure to reach the service).
// Throws AccountError with the mapped message and status.
Json cloud_request(const CloudEndpoint& endpoint, const std::string& path, const Json& body,
                   const std::optional<std::string>& token, std::chrono::milliseconds timeout,
                   const std::atomic<bool>* abort = nullptr);

// A text the service sent, as the status shows it: one line of at most SERVICE_TEXT_CHARACTERS
// characters, cut with an ellipsis.
inline constexpr std::size_t SERVICE_TEXT_CHARACTERS = 300;
std::string service_text(std::string_view text);

// The reason phrase of a status line: "HTTP/1.1 404 Not Found" gives "Not Found"; empty without one.
std::string status_reason(std::string_view line);

// What cloud_request makes of an answer: the parsed JSON of a 2xx answer; otherwise throws
// AccountError with the service's own error, or the status and its reason phrase.
Json cloud_answer(long code, const std::string& reason, std::string_view body, const std::string& origin);

} // namespace hopwatch
