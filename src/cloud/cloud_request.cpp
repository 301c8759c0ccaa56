#include "cloud/cloud_request.h"

#include "cloud/remote_state.h"
#include "common/json_parse.h"
#include "platform/curl_library.h"
#include "updates/version.h"

#include <curl/curl.h>

#include <memory>
#include <mutex>

namespace hopwatch
{

namespace
{

struct Transfer
{
    std::string body;
    bool oversized = false;
    std::string reason;
    const std::atomic<bool>* abort = nullptr;
    std::chrono::milliseconds answer{0};
    std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();
};

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user)
{
    auto& transfer = *static_cast<Transfer*>(user);
    const std::size_t bytes = size * count;
    if (transfer.body.size() + bytes > MAX_ANSWER_BYTES)
    {
        transfer.oversized = true;
        return 0;
    }
    transfer.body.append(data, bytes);
    return bytes;
}

// Keeps the reason phrase of the last status line ("HTTP/1.1 404 Not Found").
std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user)
{
    auto& transfer = *static_cast<Transfer*>(user);
    const std::size_t bytes = size * count;
    const std::string_view line(data, bytes);
    if (line.starts_with("HTTP/"))
        transfer.reason = status_reason(line);
    return bytes;
}

int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t upload_total, curl_off_t uploaded)
{
    const auto& transfer = *static_cast<Transfer*>(user);
    if (transfer.abort && transfer.abort->load())
        return 1;
    // While the body is still going out, every byte buys its share of time at the slowest rate.
    if (uploaded < upload_total)
    {
        const auto allowed = transfer_limit(transfer.answer, static_cast<std::size_t>(uploaded));
        if (std::chrono::steady_clock::now() - transfer.started > allowed)
            return 1;
    }
    return 0;
}

// HTTP/2 has no reason phrase; the standard one stands in.
std::string standard_reason(long code)
{
    switch (code)
    {
    case 301:
        return "Moved Permanently";
    case 302:
        return "Found";
    case 303:
        return "See Other";
    case 307:
        return "Temporary Redirect";
    case 308:
        return "Permanent Redirect";
    case 400:
        return "Bad Request";
    case 401:
        return "Unauthorized";
    case 403:
        return "Forbidden";
    case 404:
        return "Not Found";
    case 409:
        return "Conflict";
    case 413:
        return "Request Entity Too Large";
    case 429:
        return "Too Many Requests";
    case 500:
        return "Internal Server Error";
    case 502:
        return "Bad Gateway";
    case 503:
        return "Service Unavailable";
    case 504:
        return "Gateway Timeout";
    default:
        return "";
    }
}

struct CurlDeleter
{
    void operator()(CURL* handle) const { platform::curl_library().easy_cleanup(handle); }
};
struct ListDeleter
{
    void operator()(curl_slist* list) const { platform::curl_library().slist_free_all(list); }
};

const platform::CurlLibrary& loaded_curl()
{
    try
    {
        return platform::curl_library();
    }
    catch (const std::runtime_error& error)
    {
        throw AccountError(error.what(), 0);
    }
}

void append_header(std::unique_ptr<curl_slist, ListDeleter>& list, const std::string& header)
{
    curl_slist* grown = platform::curl_library().slist_append(list.get(), header.c_str());
    if (!grown)
        throw std::bad_alloc();
    (void)list.release();
    list.reset(grown);
}

} // namespace

std::string service_text(std::string_view text)
{
    std::string line;
    std::size_t characters = 0;
    bool blank = false;
    for (std::size_t at = 0; at < text.size();)
    {
        const auto byte = static_cast<unsigned char>(text[at]);
        const std::size_t width = byte < 0x80 ? 1 : byte >= 0xF0 ? 4 : byte >= 0xE0 ? 3 : byte >= 0xC0 ? 2 : 1;
        // Line breaks, tabs and other control characters become single blanks.
        if (byte < 0x20 || byte == 0x7F)
        {
            blank = !line.empty();
            ++at;
            continue;
        }
        if (characters == SERVICE_TEXT_CHARACTERS)
        {
            line += "\xE2\x80\xA6";
            break;
        }
        if (blank)
        {
            line += ' ';
            ++characters;
            blank = false;
        }
        line.append(text.substr(at, width));
        ++characters;
        at += width;
    }
    return line;
}

std::chrono::milliseconds transfer_limit(std::chrono::milliseconds answer, std::size_t body_bytes)
{
    return answer + std::chrono::milliseconds(body_bytes * 1000 / MIN_SEND_RATE);
}

std::string origin_host(const std::string& origin)
{
    std::string_view rest = origin;
    if (const std::size_t scheme = rest.find("://"); scheme != std::string_view::npos)
        rest.remove_prefix(scheme + 3);
    rest = rest.substr(0, rest.find('/'));
    if (rest.starts_with('['))
        return std::string(rest.substr(0, rest.find(']') + 1));
    return std::string(rest.substr(0, rest.find(':')));
}

Json cloud_request(const CloudEndpoint& endpoint, const std::string& path, const Json& body,
                   const std::optional<std::string>& token, std::chrono::milliseconds timeout,
                   const std::atomic<bool>* abort)
{
    const platform::CurlLibrary& lib = loaded_curl();
    const AccountError unreachable("Cannot reach " + origin_host(endpoint.origin) + ". Check your internet connection.",
                                   0);

    std::unique_ptr<CURL, CurlDeleter> curl(lib.easy_init());
    if (!curl)
        throw unreachable;
    std::unique_ptr<curl_slist, ListDeleter> headers;
    append_header(headers, "Content-Type: application/json");
    append_header(headers, std::string("X-Hopwatch: ") + CLOUD_REQUEST_MARKER);
    append_header(headers, "User-Agent: Hopwatch/" + std::string(APP_VERSION));
    if (token)
        append_header(headers, "Authorization: Bearer " + *token);
    // libcurl would otherwise wait for a 100 Continue on larger bodies.
    append_header(headers, "Expect:");

    const std::string url = endpoint.origin + path;
    const std::string payload = compact_json(body);
    Transfer transfer;
    transfer.abort = abort;
    transfer.answer = timeout;
    CURL* handle = curl.get();
    lib.easy_setopt(handle, CURLOPT_URL, url.c_str());
    lib.easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "https");
    lib.easy_setopt(handle, CURLOPT_FOLLOWLOCATION, 0L);
    lib.easy_setopt(handle, CURLOPT_POST, 1L);
    lib.easy_setopt(handle, CURLOPT_POSTFIELDS, payload.data());
    lib.easy_setopt(handle, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(payload.size()));
    lib.easy_setopt(handle, CURLOPT_HTTPHEADER, headers.get());
    lib.easy_setopt(handle, CURLOPT_TIMEOUT_MS, static_cast<long>(transfer_limit(timeout, payload.size()).count()));
    lib.easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
    lib.easy_setopt(handle, CURLOPT_SOCKOPTFUNCTION, platform::curl_socket_for_this_process);
    lib.easy_setopt(handle, CURLOPT_SSL_VERIFYPEER, 1L);
    lib.easy_setopt(handle, CURLOPT_SSL_VERIFYHOST, 2L);
    if (!endpoint.ca_file.empty())
        lib.easy_setopt(handle, CURLOPT_CAINFO, endpoint.ca_file.c_str());
    lib.easy_setopt(handle, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(MAX_ANSWER_BYTES));
    lib.easy_setopt(handle, CURLOPT_WRITEFUNCTION, on_body);
    lib.easy_setopt(handle, CURLOPT_WRITEDATA, &transfer);
    lib.easy_setopt(handle, CURLOPT_HEADERFUNCTION, on_header);
    lib.easy_setopt(handle, CURLOPT_HEADERDATA, &transfer);
    lib.easy_setopt(handle, CURLOPT_NOPROGRESS, 0L);
    lib.easy_setopt(handle, CURLOPT_XFERINFOFUNCTION, on_progress);
    lib.easy_setopt(handle, CURLOPT_XFERINFODATA, &transfer);

    if (lib.easy_perform(handle) != CURLE_OK)
        throw unreachable;
    long code = 0;
    lib.easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &code);

    return cloud_answer(code, transfer.reason, transfer.body, endpoint.origin);
}

std::string status_reason(std::string_view line)
{
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n'))
        line.remove_suffix(1);
    const std::size_t code = line.find(' ');
    const std::size_t reason = code == std::string_view::npos ? code : line.find(' ', code + 1);
    return reason == std::string_view::npos ? std::string() : std::string(line.substr(reason + 1));
}

Json cloud_answer(long code, const std::string& reason, std::string_view body, const std::string& origin)
{
    const Json answer = parse_json_or_discarded(body);
    if (code >= 200 && code < 300)
    {
        if (answer.is_discarded())
            throw AccountError("Cannot reach " + origin_host(origin) + ". Check your internet connection.", 0);
        return answer;
    }
    const int status = static_cast<int>(code);
    if (!answer.is_discarded() && answer.is_object())
    {
        if (const auto error = answer.find("error"); error != answer.end())
            throw AccountError(service_text(error->is_string() ? error->get<std::string>() : compact_json(*error)),
                               status);
        throw AccountError(
            "HTTP Error " + std::to_string(code) + ": " + (reason.empty() ? standard_reason(code) : reason), status);
    }
    throw AccountError("Server returned HTTP " + std::to_string(code), status);
}

} // namespace hopwatch
