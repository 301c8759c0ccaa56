#pragma once

#include "common/event.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace hopwatch
{

// How a downloaded file must begin before its digest is even looked at.
enum class FileStart
{
    windows_executable, // "MZ"
    debian_package,     // "!<arch>\ndebian-binary"
};

// The leading bytes that `start` demands.
std::string_view file_start_bytes(FileStart start);

// The user-facing texts of one kind of download; each failure throws UserError with one of them.
struct DownloadMessages
{
    std::string not_https;  // the URL is not HTTPS
    std::string redirect;   // a redirect target the rule refused
    std::string too_large;  // announced or received length above the cap
    std::string incomplete; // received length differs from the announced one
    std::string cancelled;  // the cancel flag was set
    std::string bad_start;  // the body does not begin as `start` demands
    std::string checksum;   // the digest differs
};

// Where tests send the official host name instead of the resolver, and which CA they trust; the
// product leaves both empty and uses the system's resolver and trust store.
struct DownloadRoute
{
    std::string connect_to; // libcurl CONNECT_TO entry, "host:443:127.0.0.1:port"
    std::filesystem::path ca_file;
};

struct DownloadRequest
{
    std::string url;
    // Decides whether a redirect target may be followed; nothing is fetched from a refused one.
    std::function<bool(const std::string& target)> redirect_allowed;
    std::vector<std::string> headers; // "Name: value"
    std::chrono::seconds timeout{30};
    std::uint64_t max_bytes = 0;
    std::size_t block_bytes = 65536; // progress is reported once per block at most
    DownloadRoute route;
    // Called with the bytes received so far and the announced length (0 when none).
    std::function<void(std::uint64_t received, std::uint64_t announced)> progress;
    DownloadMessages messages;
};

// The body of an official URL in memory, for small files such as a checksum listing: reading stops
// with `too_large` once more than `max_bytes` arrived.
std::string fetch_verified_text(const DownloadRequest& request, const Event& cancel);

// Downloads into a unique `{part_prefix}{random}.part` file in `folder`, checks the cap, the start and
// the SHA-256 digest, then moves it to `folder / final_name` and returns that path. The part file is
// removed on every way out. The cancel flag is honoured within 100 ms.
std::filesystem::path download_verified(const DownloadRequest& request, const Event& cancel,
                                        const std::filesystem::path& folder, const std::string& part_prefix,
                                        const std::string& final_name, FileStart start, const std::string& sha256_hex);

// SHA-256 of a whole file in lower-case hex, read in 1 MiB blocks.
std::string file_sha256(const std::filesystem::path& path);

// Checks a stored file right before it is used: a regular file of at most `max_bytes`, beginning as
// `start` demands, with the digest `sha256_hex` (either case). Throws UserError with the matching
// text: `invalid_file` for the first rule, then `bad_start`, then `checksum`.
void verify_file(const std::filesystem::path& path, std::uint64_t max_bytes, FileStart start,
                 const std::string& sha256_hex, const std::string& invalid_file, const std::string& bad_start,
                 const std::string& checksum);

// The parts of an absolute URL that the official-URL rules look at.
struct UrlParts
{
    std::string scheme;    // lower case
    std::string authority; // everything between "//" and the path
    std::string path;      // "/" when empty
    bool has_query = false;
    bool has_fragment = false;
};

// Splits an absolute "scheme://authority/path?query#fragment" URL; false when it is not one.
bool split_url(std::string_view url, UrlParts& parts);

} // namespace hopwatch
