#include "download/verified_download.h"

#include "common/user_error.h"
#include "platform/curl_library.h"
#include "platform/files.h"

#include <curl/curl.h>
#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <stdexcept>
#include <system_error>

namespace fs = std::filesystem;

namespace hopwatch
{
namespace
{

constexpr int MAX_REDIRECTS = 10;
// The transfer loop wakes this often to look at the cancel flag.
constexpr int CANCEL_POLL_MS = 40;

struct EasyDeleter
{
    void operator()(CURL* handle) const { platform::curl_library().easy_cleanup(handle); }
};
struct MultiDeleter
{
    void operator()(CURLM* handle) const { platform::curl_library().multi_cleanup(handle); }
};
struct SlistDeleter
{
    void operator()(curl_slist* list) const { platform::curl_library().slist_free_all(list); }
};
struct DigestDeleter
{
    void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};
struct FileCloser
{
    void operator()(std::FILE* file) const { std::fclose(file); }
};

std::string to_hex(const unsigned char* bytes, std::size_t size)
{
    static const char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(size * 2);
    for (std::size_t i = 0; i < size; ++i)
    {
        out += digits[bytes[i] >> 4];
        out += digits[bytes[i] & 0xF];
    }
    return out;
}

std::string lower(std::string text)
{
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

class Sha256
{
public:
    Sha256() { reset(); }
    void reset()
    {
        context_.reset(EVP_MD_CTX_new());
        if (!context_ || EVP_DigestInit_ex(context_.get(), EVP_sha256(), nullptr) != 1)
            throw std::runtime_error("SHA-256 is not available");
    }
    void update(const void* data, std::size_t size)
    {
        if (EVP_DigestUpdate(context_.get(), data, size) != 1)
            throw std::runtime_error("SHA-256 update failed");
    }
    std::string hex()
    {
        std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
        unsigned int size = 0;
        if (EVP_DigestFinal_ex(context_.get(), digest.data(), &size) != 1)
            throw std::runtime_error("SHA-256 final failed");
        return to_hex(digest.data(), size);
    }

private:
    std::unique_ptr<EVP_MD_CTX, DigestDeleter> context_;
};

// Where the body goes: a file or memory. `reset` drops what a previous response wrote.
class Sink
{
public:
    virtual ~Sink() = default;
    virtual void write(const char* data, std::size_t size) = 0;
    virtual void reset() = 0;
};

enum class Failure
{
    none,
    too_large,
    cancelled,
    sink,
};

// The state of one response, shared with libcurl's callbacks.
struct Transfer
{
    const DownloadRequest* request = nullptr;
    const Event* cancel = nullptr;
    Sink* sink = nullptr;
    CURL* easy = nullptr;
    bool redirect = false; // the current response is a 3xx whose body is skipped
    bool headers_done = false;
    std::uint64_t announced = 0;
    std::uint64_t received = 0;
    std::string first_bytes;
    std::optional<Sha256> digest;
    Failure failure = Failure::none;
    std::string sink_error;
};

std::string trim(std::string_view text)
{
    const auto begin = text.find_first_not_of(" \t\r\n");
    if (begin == std::string_view::npos)
        return {};
    const auto end = text.find_last_not_of(" \t\r\n");
    return std::string(text.substr(begin, end - begin + 1));
}

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user)
{
    auto& transfer = *static_cast<Transfer*>(user);
    const std::size_t length = size * count;
    const std::string_view line(data, length);
    if (line.rfind("HTTP/", 0) == 0)
    {
        // A new response (after an interim one): nothing of the previous one counts.
        transfer.headers_done = false;
        transfer.redirect = false;
        transfer.announced = 0;
        return length;
    }
    const auto colon = line.find(':');
    if (colon != std::string_view::npos && lower(std::string(line.substr(0, colon))) == "content-length")
    {
        const std::string value = trim(line.substr(colon + 1));
        if (!value.empty() && value[0] == '-')
        {
            transfer.failure = Failure::too_large;
            return 0;
        }
        std::uint64_t announced = 0;
        bool overflow = false;
        for (const char c : value)
        {
            if (c < '0' || c > '9')
                break;
            if (announced > (UINT64_MAX - 9) / 10)
                overflow = true;
            else
                announced = announced * 10 + static_cast<std::uint64_t>(c - '0');
        }
        transfer.announced = overflow ? UINT64_MAX : announced;
        return length;
    }
    if (trim(line).empty())
    {
        long code = 0;
        platform::curl_library().easy_getinfo(transfer.easy, CURLINFO_RESPONSE_CODE, &code);
        if (code >= 100 && code < 200)
            return length;
        transfer.headers_done = true;
        transfer.redirect = code >= 300 && code < 400;
        if (!transfer.redirect && transfer.announced > transfer.request->max_bytes)
        {
            transfer.failure = Failure::too_large;
            return 0;
        }
    }
    return length;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user)
{
    auto& transfer = *static_cast<Transfer*>(user);
    const std::size_t length = size * count;
    if (transfer.redirect)
        return length;
    if (transfer.cancel->is_set())
    {
        transfer.failure = Failure::cancelled;
        return 0;
    }
    transfer.received += length;
    if (transfer.received > transfer.request->max_bytes)
    {
        transfer.failure = Failure::too_large;
        return 0;
    }
    if (transfer.first_bytes.size() < 32)
        transfer.first_bytes.append(data, std::min<std::size_t>(length, 32 - transfer.first_bytes.size()));
    if (transfer.digest)
        transfer.digest->update(data, length);
    try
    {
        transfer.sink->write(data, length);
    }
    catch (const std::exception& error)
    {
        transfer.failure = Failure::sink;
        transfer.sink_error = error.what();
        return 0;
    }
    if (transfer.request->progress)
        transfer.request->progress(transfer.received, transfer.announced);
    return length;
}

[[noreturn]] void fail(Failure failure, const Transfer& transfer)
{
    const DownloadMessages& messages = transfer.request->messages;
    switch (failure)
    {
    case Failure::too_large:
        throw UserError(messages.too_large);
    case Failure::cancelled:
        throw UserError(messages.cancelled);
    case Failure::sink:
        throw std::runtime_error(transfer.sink_error);
    case Failure::none:
        break;
    }
    throw std::logic_error("no failure to report");
}

// Runs one request to its end through the redirect rule; the body lands in `sink`.
void run(const DownloadRequest& request, const Event& cancel, Sink& sink, Transfer& transfer)
{
    const platform::CurlLibrary& lib = platform::curl_library();
    UrlParts parts;
    if (!split_url(request.url, parts) || parts.scheme != "https")
        throw UserError(request.messages.not_https);

    std::unique_ptr<curl_slist, SlistDeleter> headers;
    for (const std::string& header : request.headers)
    {
        curl_slist* grown = lib.slist_append(headers.get(), header.c_str());
        if (!grown)
            throw std::bad_alloc();
        (void)headers.release();
        headers.reset(grown);
    }
    std::unique_ptr<curl_slist, SlistDeleter> connect_to;
    if (!request.route.connect_to.empty())
        connect_to.reset(lib.slist_append(nullptr, request.route.connect_to.c_str()));

    std::string url = request.url;
    for (int redirects = 0;; ++redirects)
    {
        if (cancel.is_set())
            throw UserError(request.messages.cancelled);
        std::unique_ptr<CURL, EasyDeleter> easy(lib.easy_init());
        std::unique_ptr<CURLM, MultiDeleter> multi(lib.multi_init());
        if (!easy || !multi)
            throw std::runtime_error("The HTTP client could not start.");
        std::array<char, CURL_ERROR_SIZE> error_text{};
        transfer.easy = easy.get();
        transfer.redirect = false;
        transfer.headers_done = false;
        transfer.announced = 0;

        CURL* e = easy.get();
        lib.easy_setopt(e, CURLOPT_URL, url.c_str());
        lib.easy_setopt(e, CURLOPT_PROTOCOLS_STR, "https");
        lib.easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
        lib.easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
        lib.easy_setopt(e, CURLOPT_SOCKOPTFUNCTION, platform::curl_socket_for_this_process);
        lib.easy_setopt(e, CURLOPT_FAILONERROR, 1L);
        lib.easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
        lib.easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
        lib.easy_setopt(e, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
        // The timeout bounds the connection and every stall, not the whole (possibly large) body.
        const long seconds = static_cast<long>(request.timeout.count());
        lib.easy_setopt(e, CURLOPT_CONNECTTIMEOUT, seconds);
        lib.easy_setopt(e, CURLOPT_LOW_SPEED_LIMIT, 1L);
        lib.easy_setopt(e, CURLOPT_LOW_SPEED_TIME, seconds);
        lib.easy_setopt(e, CURLOPT_BUFFERSIZE, static_cast<long>(request.block_bytes));
        lib.easy_setopt(e, CURLOPT_HTTPHEADER, headers.get());
        lib.easy_setopt(e, CURLOPT_ERRORBUFFER, error_text.data());
        lib.easy_setopt(e, CURLOPT_HEADERFUNCTION, on_header);
        lib.easy_setopt(e, CURLOPT_HEADERDATA, &transfer);
        lib.easy_setopt(e, CURLOPT_WRITEFUNCTION, on_body);
        lib.easy_setopt(e, CURLOPT_WRITEDATA, &transfer);
        if (connect_to)
            lib.easy_setopt(e, CURLOPT_CONNECT_TO, connect_to.get());
        if (!request.route.ca_file.empty())
            lib.easy_setopt(e, CURLOPT_CAINFO, request.route.ca_file.c_str());

        lib.multi_add_handle(multi.get(), e);
        CURLcode result = CURLE_OK;
        for (bool running = true; running;)
        {
            int still = 0;
            if (lib.multi_perform(multi.get(), &still) != CURLM_OK)
                throw std::runtime_error("The HTTP client failed.");
            int queued = 0;
            while (CURLMsg* message = lib.multi_info_read(multi.get(), &queued))
                if (message->msg == CURLMSG_DONE)
                {
                    result = message->data.result;
                    running = false;
                }
            if (!running || still == 0)
                break;
            if (cancel.is_set())
            {
                transfer.failure = Failure::cancelled;
                break;
            }
            lib.multi_poll(multi.get(), nullptr, 0, CANCEL_POLL_MS, nullptr);
        }
        lib.multi_remove_handle(multi.get(), e);

        if (transfer.failure != Failure::none)
            fail(transfer.failure, transfer);
        if (result == CURLE_PARTIAL_FILE)
            throw UserError(request.messages.incomplete);
        if (result != CURLE_OK)
            throw std::runtime_error(error_text[0] ? error_text.data() : lib.easy_strerror(result));
        if (!transfer.redirect)
            break;

        char* location = nullptr;
        lib.easy_getinfo(e, CURLINFO_REDIRECT_URL, &location);
        long code = 0;
        lib.easy_getinfo(e, CURLINFO_RESPONSE_CODE, &code);
        if (!location)
            throw std::runtime_error("HTTP " + std::to_string(code) + " without a redirect target");
        const std::string target = location;
        if (!request.redirect_allowed || !request.redirect_allowed(target))
            throw UserError(request.messages.redirect);
        if (redirects + 1 > MAX_REDIRECTS)
            throw std::runtime_error("Too many redirects.");
        url = target;
        sink.reset();
    }
    if (transfer.announced > 0 && transfer.received != transfer.announced)
        throw UserError(request.messages.incomplete);
    if (cancel.is_set())
        throw UserError(request.messages.cancelled);
}

class StringSink : public Sink
{
public:
    void write(const char* data, std::size_t size) override { text.append(data, size); }
    void reset() override { text.clear(); }
    std::string text;
};

class FileSink : public Sink
{
public:
    explicit FileSink(std::FILE* file) : file_(file) {}
    void write(const char* data, std::size_t size) override
    {
        if (std::fwrite(data, 1, size, file_) != size)
            throw std::system_error(errno, std::generic_category(), "Cannot write the download");
    }
    void reset() override {}

private:
    std::FILE* file_;
};

std::string random_hex(int digits)
{
    static const char alphabet[] = "0123456789abcdef";
    std::random_device device;
    std::string out;
    for (int i = 0; i < digits; ++i)
        out += alphabet[device() & 0xF];
    return out;
}

// A `.part` file that exists only while the download is under way.
class PartFile
{
public:
    PartFile(const fs::path& folder, const std::string& prefix)
    {
        for (int attempt = 0; attempt < 16 && !file_; ++attempt)
        {
            path_ = folder / (prefix + random_hex(16) + ".part");
            // Created here or not at all, so two downloads never share a file; kept from started programs.
            file_.reset(platform::create_exclusive(path_).release());
        }
        if (!file_)
            throw std::system_error(errno, std::generic_category(), "Cannot create " + path_.string());
    }
    ~PartFile()
    {
        file_.reset();
        std::error_code ignored;
        fs::remove(path_, ignored);
    }
    PartFile(const PartFile&) = delete;
    PartFile& operator=(const PartFile&) = delete;

    std::FILE* file() const { return file_.get(); }
    const fs::path& path() const { return path_; }
    void close()
    {
        if (file_ && std::fclose(file_.release()) != 0)
            throw std::system_error(errno, std::generic_category(), "Cannot write the download");
    }

private:
    fs::path path_;
    std::unique_ptr<std::FILE, FileCloser> file_;
};

} // namespace

std::string_view file_start_bytes(FileStart start)
{
    return start == FileStart::windows_executable ? std::string_view("MZ") : std::string_view("!<arch>\ndebian-binary");
}

bool split_url(std::string_view url, UrlParts& parts)
{
    const auto scheme_end = url.find("://");
    if (scheme_end == std::string_view::npos || scheme_end == 0)
        return false;
    parts = UrlParts{};
    parts.scheme = lower(std::string(url.substr(0, scheme_end)));
    std::string_view rest = url.substr(scheme_end + 3);
    if (const auto hash = rest.find('#'); hash != std::string_view::npos)
    {
        parts.has_fragment = true;
        rest = rest.substr(0, hash);
    }
    if (const auto question = rest.find('?'); question != std::string_view::npos)
    {
        parts.has_query = true;
        rest = rest.substr(0, question);
    }
    const auto slash = rest.find('/');
    parts.authority = std::string(rest.substr(0, slash));
    parts.path = slash == std::string_view::npos ? "/" : std::string(rest.substr(slash));
    return true;
}

std::string fetch_verified_text(const DownloadRequest& request, const Event& cancel)
{
    StringSink sink;
    Transfer transfer;
    transfer.request = &request;
    transfer.cancel = &cancel;
    transfer.sink = &sink;
    run(request, cancel, sink, transfer);
    return std::move(sink.text);
}

fs::path download_verified(const DownloadRequest& request, const Event& cancel, const fs::path& folder,
                           const std::string& part_prefix, const std::string& final_name, FileStart start,
                           const std::string& sha256_hex)
{
    fs::create_directories(folder);
    PartFile part(folder, part_prefix);
    FileSink sink(part.file());
    Transfer transfer;
    transfer.request = &request;
    transfer.cancel = &cancel;
    transfer.sink = &sink;
    transfer.digest.emplace();
    run(request, cancel, sink, transfer);
    part.close();
    if (cancel.is_set())
        throw UserError(request.messages.cancelled);
    if (fs::file_size(part.path()) > request.max_bytes)
        throw UserError(request.messages.too_large);
    if (transfer.first_bytes.rfind(file_start_bytes(start), 0) != 0)
        throw UserError(request.messages.bad_start);
    if (transfer.digest->hex() != lower(sha256_hex))
        throw UserError(request.messages.checksum);
    const fs::path target = folder / final_name;
    fs::rename(part.path(), target);
    return target;
}

std::string file_sha256(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        throw std::system_error(errno, std::generic_category(), "Cannot read " + path.string());
    Sha256 digest;
    std::vector<char> block(1 << 20);
    while (in)
    {
        in.read(block.data(), static_cast<std::streamsize>(block.size()));
        if (in.gcount() > 0)
            digest.update(block.data(), static_cast<std::size_t>(in.gcount()));
    }
    if (in.bad())
        throw std::system_error(errno, std::generic_category(), "Cannot read " + path.string());
    return digest.hex();
}

void verify_file(const fs::path& path, std::uint64_t max_bytes, FileStart start, const std::string& sha256_hex,
                 const std::string& invalid_file, const std::string& bad_start, const std::string& checksum)
{
    std::error_code error;
    if (!fs::is_regular_file(fs::symlink_status(path, error)) || fs::file_size(path, error) > max_bytes || error)
        throw UserError(invalid_file);
    const std::string_view expected = file_start_bytes(start);
    std::string head(expected.size(), '\0');
    std::ifstream in(path, std::ios::binary);
    in.read(head.data(), static_cast<std::streamsize>(head.size()));
    if (!in || head != expected)
        throw UserError(bad_start);
    if (file_sha256(path) != lower(sha256_hex))
        throw UserError(checksum);
}

} // namespace hopwatch
