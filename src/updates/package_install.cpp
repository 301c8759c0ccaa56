/*
 * Installs an update package from a private copy and finds the helper program that does so.
 * install_verified_copy checks the arguments, copies the package into a fresh folder, compares the
 * digest of that copy and only then runs the installer on it. A failed step yields a HELPER_ code
 * and a message, and once the fresh folder exists every returned result passes through the cleanup
 * at the end.
 */
#include "updates/package_install.h"

#include "download/verified_download.h"
#include "platform/private_copy.h"
#include "platform/process.h"
#include "updates/updates.h"

#include <regex>

namespace hopwatch
{

namespace fs = std::filesystem;

namespace
{

const char* const CHECKSUM_FAILED = "Installer checksum verification failed. The update was not run.";

// Takes digits of either case; the caller lowers the text before comparing it with the computed
// digest.
bool lower_hex_digest(std::string_view text)
{
    static const std::regex DIGEST("[0-9a-fA-F]{64}");
    return std::regex_match(text.begin(), text.end(), DIGEST);
}

std::string lower(std::string_view text)
{
    std::string out(text);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return out;
}

} // namespace

PackageInstallResult install_verified_copy(const fs::path& package, std::string_view sha256_hex,
                                           const PackageInstallOptions& options)
{
    // Matches for example "hopwatch_1.12.0_amd64.deb". The whole file name must fit, and the copy
    // keeps that name.
    static const std::regex NAME(R"(hopwatch_[0-9]{1,5}\.[0-9]{1,5}\.[0-9]{1,5}_amd64\.deb)");
    const std::string name = package.filename().string();
    if (!package.is_absolute() || !std::regex_match(name, NAME) || !lower_hex_digest(sha256_hex))
        return {HELPER_USAGE, "Invalid installer metadata."};
    // The platform calls here report failure as a non-empty text, which becomes the result's
    // message.
    if (std::string failed = platform::claim_private_folder(options.parent); !failed.empty())
        return {HELPER_COPY_FAILED, failed};
    const fs::path folder = platform::make_unique_folder(options.parent);
    if (folder.empty())
        return {HELPER_COPY_FAILED, "Cannot make a folder in " + options.parent.string() + "."};
    const fs::path copy = folder / name;
    PackageInstallResult result;
    if (std::string failed = platform::copy_private_file(package, copy, MAX_DOWNLOAD, "Invalid installer file.");
        !failed.empty())
        result = {HELPER_COPY_FAILED, failed};
    else if (file_sha256(copy) != lower(sha256_hex))
        result = {HELPER_CHECKSUM_FAILED, CHECKSUM_FAILED};
    else
    {
        try
        {
            std::vector<std::string> command = options.installer;
            command.push_back(copy.string());
            platform::Process process(command);
            // An empty block marks the end of the output. The exit code is collected only after
            // that, and it becomes the result's code unchanged.
            for (std::string block; !(block = process.read_some(4096)).empty();)
                result.message += block;
            result.code = process.wait();
        }
        catch (const std::exception& failure)
        {
            // Replaces the whole result, so output gathered before the exception is dropped.
            result = {HELPER_COPY_FAILED, failure.what()};
        }
    }
    // Cleanup errors are ignored so that they cannot hide the outcome of the install.
    std::error_code ignored;
    fs::remove_all(folder, ignored);
    // Left only while another install uses it.
    fs::remove(options.parent, ignored);
    return result;
}

// For /usr/bin/hopwatch this tries /usr/lib/hopwatch/ first. If the helper is not there, or the
// lookup fails, the path beside the executable is returned without checking that it exists.
fs::path update_helper_for(const fs::path& executable)
{
    const fs::path folder = executable.parent_path();
    if (folder.filename() == "bin")
    {
        const fs::path installed = folder.parent_path() / "lib" / "hopwatch" / UPDATE_HELPER_NAME;
        std::error_code error;
        if (fs::exists(installed, error))
            return installed;
    }
    return folder / UPDATE_HELPER_NAME;
}

} // namespace hopwatch
