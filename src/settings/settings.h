#pragma once

#include "common/json.h"
#include "settings/option_flags.h"

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace hopwatch
{

// Folder name used for the per-user data folder and inside the documents folder.
inline constexpr std::string_view DATA_FOLDER_NAME = "Hopwatch by vorn";

inline constexpr std::string_view DEFAULT_PUBLIC_IP_INFO_URL = "https://ipinfo.io/json";
inline constexpr std::string_view DEFAULT_PUBLIC_IP_PLAIN_URL = "https://api.ipify.org/";

// A settings file that cannot be read or saved. Its text names the user's file, gives the system's
// reason and says what to do; code() and path1() stay those of the failure.
class SettingsFileError : public std::filesystem::filesystem_error
{
public:
    SettingsFileError(const std::string& message, const std::filesystem::path& path, std::error_code code);
    const char* what() const noexcept override;

private:
    std::shared_ptr<const std::string> message_;
};

// settings.json in the per-user data folder; its parent is the data folder itself.
std::filesystem::path settings_path();

// The stored settings object; empty when the file is missing, unreadable, not JSON or not an object.
Json load_settings();

// As load_settings, but a file that is there and cannot be read throws SettingsFileError.
Json read_settings();

// Where a damaged settings file is kept when a save replaces it.
std::filesystem::path damaged_settings_path();

// Merges extra, then output_folder and the every_save option flags of `flags`, into the current file
// and replaces it atomically.
// A damaged file (not JSON, not an object) is first copied to damaged_settings_path(), replacing an
// older copy; the result is then a one-time notice for the user saying so, else nothing. Throws
// SettingsFileError when the folder or file cannot be written, or when the file is there but cannot
// be read (so that a save never wipes settings it could not see). The file is saved private to the
// user in a folder private to the user, and a link in its place is replaced, never written through.
std::optional<std::string> save_settings(const std::filesystem::path& output_folder, const OptionFlags& flags,
                                         const Json& extra = Json::object());

// The settings file's text for a settings object: two-space indent, ASCII only, CR LF line ends.
std::string serialize_settings(const Json& settings);

// Default output folder for reports (not created here).
std::filesystem::path reports_directory();

// The installed application's reports folder: documents folder, else home, then "Hopwatch by vorn/reports".
std::filesystem::path installed_reports_directory();

// Folder holding the data files assets, web and tracetcp_v1.0.3: the source tree for a development
// build run from its build tree, else application_folder_for(the running executable).
std::filesystem::path application_folder();

// Data files of an installed executable: <prefix>/share/hopwatch for one in <prefix>/bin or
// <prefix>/lib/hopwatch when that folder exists (the Linux package layout), else the executable's own
// folder (the Windows layout).
std::filesystem::path application_folder_for(const std::filesystem::path& executable);

// True when this is a development build whose executable runs from inside its build tree.
bool running_from_build_tree();

// A boolean setting: default_value when the key is absent, otherwise true only for the JSON value true.
bool setting_flag(const Json& settings, std::string_view key, bool default_value);

// The stored output folder when it is a non-empty text, else reports_directory().
std::filesystem::path setting_output_folder(const Json& settings);

// The object stored under key taken field by field over defaults; a non-object counts as absent.
Json setting_object(const Json& settings, std::string_view key, const Json& defaults);

// Public-IP service URLs; the optional keys public_ip_info_url and public_ip_plain_url override the
// defaults when they hold non-empty text. The app reads these keys but never writes them.
struct PublicIpUrls
{
    std::string info_url;
    std::string plain_url;
};
PublicIpUrls public_ip_urls(const Json& settings);

} // namespace hopwatch
