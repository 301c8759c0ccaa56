#include "updates/updates.h"

#include "common/hex.h"
#include "common/user_error.h"
#include "common/utf8.h"
#include "platform/paths.h"
#include "updates/package_install.h"
#include "updates/version.h"

#include <cstdio>
#include <optional>
#include <vector>

namespace fs = std::filesystem;

namespace hopwatch
{

const std::string_view ORIGIN = HOPWATCH_CLOUD_ORIGIN;

namespace
{

const std::string OFFICIAL_SITE = "Updates must come from the official Hopwatch HTTPS download site.";
const std::string BAD_METADATA = "Invalid installer metadata.";
const std::string CHECKSUM_FAILED = "Installer checksum verification failed. The update was not run.";
const std::string NOT_STARTED = "The installer was cancelled or could not start. Hopwatch is still running.";

std::string origin_host()
{
    UrlParts parts;
    split_url(ORIGIN, parts);
    return parts.authority;
}

bool is_space(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

std::string_view strip(std::string_view text)
{
    while (!text.empty() && is_space(text.front()))
        text.remove_prefix(1);
    while (!text.empty() && is_space(text.back()))
        text.remove_suffix(1);
    return text;
}

// Splits at every line break that Python's str.splitlines knows, so any convention works.
std::vector<std::string_view> split_lines(std::string_view text)
{
    std::vector<std::string_view> lines;
    std::size_t start = 0;
    for (std::size_t i = 0; i < text.size();)
    {
        std::size_t width = 0;
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (c == '\n' || c == '\v' || c == '\f' || (c >= 0x1c && c <= 0x1e))
            width = 1;
        else if (c == '\r')
            width = i + 1 < text.size() && text[i + 1] == '\n' ? 2 : 1;
        else if (c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x85)
            width = 2;
        else if (c == 0xE2 && i + 2 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x80 &&
                 (static_cast<unsigned char>(text[i + 2]) == 0xA8 || static_cast<unsigned char>(text[i + 2]) == 0xA9))
            width = 3;
        if (width == 0)
        {
            ++i;
            continue;
        }
        lines.push_back(text.substr(start, i - start));
        i += width;
        start = i;
    }
    if (start < text.size())
        lines.push_back(text.substr(start));
    return lines;
}

bool is_hex_digest(std::string_view text)
{
    if (text.size() != 64)
        return false;
    for (const char c : text)
        if (hex_value(c) < 0)
            return false;
    return true;
}

std::string lower(std::string_view text)
{
    std::string out(text);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return out;
}

bool is_version(std::string_view text)
{
    int groups = 0;
    std::size_t digits = 0;
    for (const char c : text)
    {
        if (c >= '0' && c <= '9')
        {
            if (++digits > 5)
                return false;
        }
        else if (c == '.')
        {
            if (digits == 0)
                return false;
            ++groups;
            digits = 0;
        }
        else
            return false;
    }
    return digits > 0 && groups == 2;
}

// The version in an installer file name of `kind`, or nothing when the name has another form.
std::optional<std::string> filename_version(std::string_view name, InstallerKind kind)
{
    const std::string_view prefix = kind == InstallerKind::windows_setup ? "Hopwatch-Setup-" : "hopwatch_";
    const std::string_view suffix = kind == InstallerKind::windows_setup ? "-x64.exe" : "_amd64.deb";
    if (name.size() <= prefix.size() + suffix.size() || name.substr(0, prefix.size()) != prefix ||
        name.substr(name.size() - suffix.size()) != suffix)
        return std::nullopt;
    const std::string_view version = name.substr(prefix.size(), name.size() - prefix.size() - suffix.size());
    if (!is_version(version))
        return std::nullopt;
    return std::string(version);
}

// A release from one stripped listing line, or nothing when the line is not one.
std::optional<Release> release_line(std::string_view line, InstallerKind kind)
{
    if (line.size() < 66 || !is_hex_digest(line.substr(0, 64)) || !is_space(line[64]))
        return std::nullopt;
    std::string_view name = line.substr(64);
    while (!name.empty() && is_space(name.front()))
        name.remove_prefix(1);
    const std::optional<std::string> version = filename_version(name, kind);
    if (!version)
        return std::nullopt;
    return Release{*version, std::string(name), lower(line.substr(0, 64)), kind};
}

std::string megabytes(std::uint64_t bytes)
{
    char text[32];
    std::snprintf(text, sizeof text, "%.1f", static_cast<double>(bytes) / 1048576.0);
    return text;
}

bool official_redirect(const std::string& target)
{
    try
    {
        official_url(target);
        return true;
    }
    catch (const UserError&)
    {
        return false;
    }
}

DownloadRequest official_request(std::string url, const DownloadRoute& route)
{
    DownloadRequest request;
    request.url = std::move(url);
    request.redirect_allowed = official_redirect;
    request.headers = {"User-Agent: Hopwatch/" + std::string(APP_VERSION), "Cache-Control: no-cache"};
    request.timeout = std::chrono::seconds(20);
    request.route = route;
    request.messages.not_https = OFFICIAL_SITE;
    request.messages.redirect = OFFICIAL_SITE;
    request.messages.too_large = "The update download is too large.";
    request.messages.incomplete = "The installer download was incomplete.";
    request.messages.cancelled = "Update download cancelled.";
    request.messages.bad_start = CHECKSUM_FAILED;
    request.messages.checksum = CHECKSUM_FAILED;
    return request;
}

FileStart file_start(InstallerKind kind)
{
    return kind == InstallerKind::windows_setup ? FileStart::windows_executable : FileStart::debian_package;
}

} // namespace

std::string checksum_url()
{
    return std::string(ORIGIN) + "/downloads/SHA256.txt";
}

std::array<int, 3> version_tuple(std::string_view version)
{
    if (!is_version(version))
        throw UserError("Invalid update version.");
    std::array<int, 3> out{};
    std::size_t group = 0;
    for (const char c : version)
    {
        if (c == '.')
            ++group;
        else
            out[group] = out[group] * 10 + (c - '0');
    }
    return out;
}

std::string official_url(std::string_view url)
{
    UrlParts parts;
    if (!split_url(url, parts) || parts.scheme != "https" || parts.authority != origin_host() || parts.has_query ||
        parts.has_fragment || parts.path.rfind("/downloads/", 0) != 0)
        throw UserError(OFFICIAL_SITE);
    return std::string(url);
}

std::string release_filename(std::string_view version, InstallerKind kind)
{
    if (kind == InstallerKind::windows_setup)
        return "Hopwatch-Setup-" + std::string(version) + "-x64.exe";
    return "hopwatch_" + std::string(version) + "_amd64.deb";
}

std::string Release::url() const
{
    if (!is_version(version) || filename != release_filename(version, kind) || !is_hex_digest(sha256))
        throw UserError(BAD_METADATA);
    return official_url(std::string(ORIGIN) + "/downloads/" + filename);
}

Release parse_release(std::string_view listing, InstallerKind kind)
{
    if (listing.substr(0, 3) == "\xEF\xBB\xBF")
        listing.remove_prefix(3);
    if (!decode_utf8(listing))
        throw UserError("The update checksum listing is not valid UTF-8.");
    std::optional<Release> newest;
    std::array<int, 3> newest_version{};
    // Two digests count only for the newest version: an older one that disagrees is ignored.
    bool inconsistent = false;
    for (const std::string_view line : split_lines(listing))
    {
        const std::optional<Release> release = release_line(strip(line), kind);
        if (!release)
            continue;
        const std::array<int, 3> version = version_tuple(release->version);
        if (!newest || version > newest_version)
        {
            newest = release;
            newest_version = version;
            inconsistent = false;
        }
        else if (version == newest_version && release->sha256 != newest->sha256)
            inconsistent = true;
    }
    if (inconsistent)
        throw UserError("The update checksum listing is inconsistent.");
    if (!newest)
        throw UserError(kind == InstallerKind::windows_setup
                            ? "The website did not provide a valid Windows update checksum."
                            : "The website did not provide a valid Linux update checksum.");
    return *newest;
}

Release latest_release(InstallerKind kind, const Event& cancel, const DownloadRoute& route)
{
    DownloadRequest request = official_request(official_url(checksum_url()), route);
    request.max_bytes = MAX_LISTING;
    request.messages.too_large = "The update checksum listing is too large.";
    request.messages.cancelled = "Update check cancelled.";
    return parse_release(fetch_verified_text(request, cancel), kind);
}

void verify_installer(const fs::path& path, const Release& release)
{
    (void)release.url();
    if (path.filename() != release.filename)
        throw UserError("Invalid installer file.");
    verify_file(path, MAX_DOWNLOAD, file_start(release.kind), release.sha256, "Invalid installer file.",
                release.kind == InstallerKind::windows_setup ? "The update is not a Windows executable."
                                                             : "The update is not a Debian package.",
                CHECKSUM_FAILED);
}

fs::path download_installer(const Release& release, const fs::path& folder, const Event& cancel,
                            const std::function<void(const std::string&)>& progress, const DownloadRoute& route)
{
    DownloadRequest request = official_request(release.url(), route);
    request.max_bytes = MAX_DOWNLOAD;
    request.block_bytes = 262144;
    if (progress)
        request.progress = [&progress](std::uint64_t received, std::uint64_t announced) {
            std::string text = "Downloading update: " + megabytes(received) + " MB";
            if (announced > 0)
                text += " / " + megabytes(announced) + " MB";
            progress(text);
        };
    const fs::path path = download_verified(request, cancel, folder, "Hopwatch-", release.filename,
                                            file_start(release.kind), release.sha256);
    verify_installer(path, release);
    return path;
}

std::vector<std::string> installer_arguments(const fs::path& installer, const fs::path& program_folder)
{
    fs::path log = installer;
    log.replace_extension(".log");
    return {"/SILENT", "/NORESTART", "/UPDATE=1", "/LOG=" + log.string(), "/DIR=" + program_folder.string()};
}

void launch_installer(const fs::path& path, const Release& release, const fs::path& helper)
{
    verify_installer(path, release);
    const fs::path installer = fs::weakly_canonical(fs::absolute(path));
    if (release.kind == InstallerKind::windows_setup)
    {
        const fs::path program_folder = fs::weakly_canonical(platform::executable_path()).parent_path();
        const std::string parameters = platform::windows_parameters(installer_arguments(installer, program_folder));
        if (platform::start_windows_installer(installer, parameters) <= 32)
            throw UserError(NOT_STARTED);
        return;
    }
    std::string output;
    const int code = platform::install_debian_package(helper.empty() ? update_helper_for(platform::executable_path())
                                                                     : helper,
                                                      installer, release.sha256, output);
    if (code == HELPER_CHECKSUM_FAILED)
        throw UserError(CHECKSUM_FAILED);
    if (code != 0)
        throw UserError(NOT_STARTED);
}

} // namespace hopwatch
