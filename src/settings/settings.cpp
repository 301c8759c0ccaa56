/*
 * Keeps the user's settings in one JSON file and derives report folders, data folders and service
 * URLs from them and from where the executable lies. Loading and saving share one read routine
 * that tells three cases apart: a missing file reads as an empty object, a damaged one is flagged,
 * an unreadable one throws. A save prepares the folder, reads the file again, lays the new values
 * over it and swaps in the result, so keys it does not touch survive. The lookup helpers work on
 * an object already loaded and accept wrongly typed values without throwing.
 */
#include "settings/settings.h"

#include "common/json_parse.h"
#include "common/path_text.h"
#include "platform/files.h"
#include "platform/paths.h"

#include <cerrno>
#include <fstream>
#include <iterator>
#include <sstream>
#include <system_error>

namespace hopwatch
{

namespace fs = std::filesystem;

namespace
{

fs::path data_folder()
{
    return platform::local_data_root() / path_from_utf8(std::string(DATA_FOLDER_NAME));
}

#ifdef HOPWATCH_BUILD_TREE
// Both paths are made canonical first, so links and ".." parts do not mislead the comparison. With
// base /b, /b/x gives "x" and is inside, /a/x gives "../a/x" and is not; the base itself gives "."
// and counts as inside. Paths without a common root give an empty result, hence the emptiness
// test.
bool is_inside(const fs::path& path, const fs::path& folder)
{
    std::error_code error;
    const fs::path full = fs::weakly_canonical(path, error);
    if (error)
        return false;
    const fs::path base = fs::weakly_canonical(folder, error);
    if (error || base.empty())
        return false;
    const fs::path relative = full.lexically_relative(base);
    return !relative.empty() && *relative.begin() != "..";
}
#endif

} // namespace

// The text is held through a shared pointer so that copying the exception needs no allocation that
// could itself fail.
SettingsFileError::SettingsFileError(const std::string& message, const fs::path& path, std::error_code code)
    : fs::filesystem_error(message, path, code), message_(std::make_shared<const std::string>(message))
{}

// Hides the base class text, which libraries usually extend with the path that the message names
// already.
const char* SettingsFileError::what() const noexcept
{
    return message_->c_str();
}

namespace
{

std::string reason_text(std::error_code code)
{
    std::string reason = code.message();
    // Some systems end their messages with a full stop, which would look odd inside the
    // parentheses that the callers put around the reason.
    if (!reason.empty() && reason.back() == '.')
        reason.pop_back();
    return reason;
}

[[noreturn]] void throw_unreadable(const fs::path& path, std::error_code code)
{
    throw SettingsFileError("Cannot read the settings file " + path_to_utf8(path) + " (" + reason_text(code) +
                                "). Make it readable for your user account, or move it away to start with "
                                "the default settings.",
                            path, code);
}

// What the user can do about a failed save.
std::string save_advice(std::error_code code, const fs::path& folder)
{
    if (code == std::errc::no_space_on_device)
        return "Free some disk space, then try again.";
    if (code == std::errc::permission_denied || code == std::errc::operation_not_permitted ||
        code == std::errc::read_only_file_system)
        return "Make the folder " + path_to_utf8(folder) + " writable for your user account, then try again.";
    return "Check the folder " + path_to_utf8(folder) + ", then try again.";
}

[[noreturn]] void throw_unsaved(const fs::path& path, std::error_code code)
{
    throw SettingsFileError("Cannot save the settings file " + path_to_utf8(path) + " (" + reason_text(code) + "). " +
                                save_advice(code, path.parent_path()),
                            path, code);
}

} // namespace

fs::path settings_path()
{
    return data_folder() / "settings.json";
}

fs::path damaged_settings_path()
{
    return data_folder() / "settings.json.damaged";
}

namespace
{

struct StoredSettings
{
    Json value = Json::object();
    bool damaged = false; // there, but not JSON or not an object
    std::string text;
};

// Throws SettingsFileError when the file is there but cannot be read; a missing file reads as empty.
StoredSettings read_stored_settings(const fs::path& path)
{
    std::error_code error;
    // The type is tested before the error, because a library may set an error for a missing file
    // as well, and that case has to read as empty settings.
    const fs::file_status status = fs::status(path, error);
    if (status.type() == fs::file_type::not_found)
        return {};
    if (error)
        throw_unreadable(path, error);
    // On Linux a directory can be opened like a file and fails only when read, so it is refused
    // here with an exact reason.
    if (fs::is_directory(status))
        throw_unreadable(path, std::make_error_code(std::errc::is_a_directory));

    // Cleared so that a failed open cannot report a stale value. Streams need not set errno, so
    // EIO stands in when it is still 0.
    errno = 0;
    std::ifstream in(path, std::ios::binary);
    if (!in)
        throw_unreadable(path, std::error_code(errno != 0 ? errno : EIO, std::generic_category()));
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad())
        throw_unreadable(path, std::error_code(EIO, std::generic_category()));

    StoredSettings stored;
    stored.value = parse_json_or_discarded(text);
    stored.text = std::move(text);
    // Valid JSON of another kind, such as [1], counts as damaged too. Callers can rely on value
    // being an object, while text keeps the original bytes for the copy that a save makes.
    if (!stored.value.is_object())
    {
        stored.value = Json::object();
        stored.damaged = true;
    }
    return stored;
}

} // namespace

Json load_settings()
{
    try
    {
        return read_stored_settings(settings_path()).value;
    }
    catch (const fs::filesystem_error&)
    {
        // Readers fall back to the defaults; a save refuses to overwrite what it could not read.
        return Json::object();
    }
}

Json read_settings()
{
    return read_stored_settings(settings_path()).value;
}

std::string serialize_settings(const Json& settings)
{
    // ensure_ascii writes \uXXXX escapes, with surrogate pairs beyond the basic plane.
    const std::string text = settings.dump(2, ' ', true);
    std::string out;
    out.reserve(text.size() + text.size() / 16 + 2);
    for (const char c : text)
    {
        // Newlines inside strings are escaped by dump, so the ones found here are line ends and no
        // stored value changes.
        if (c == '\n')
            out += '\r';
        out += c;
    }
    out += "\r\n";
    return out;
}

std::optional<std::string> save_settings(const fs::path& output_folder, const OptionFlags& flags, const Json& extra)
{
    const fs::path path = settings_path();
    const fs::path folder = path.parent_path();
    try
    {
        fs::create_directories(folder);
        // Tightened on every save: the file holds the admin password's hash.
        platform::restrict_folder_to_owner(folder);
    }
    catch (const fs::filesystem_error& error)
    {
        throw_unsaved(path, error.code());
    }
    // Outside any try block, so a file that cannot be read reaches the caller with its own message
    // and is not reworded as a failed save. Nothing has been written to the file at this point.
    StoredSettings stored = read_stored_settings(path);
    std::optional<std::string> notice;
    if (stored.damaged)
    {
        // Kept for the user before the fresh file replaces it; one copy, the newest.
        try
        {
            platform::replace_file(damaged_settings_path(), stored.text, folder / "settings.json.damaged.tmp");
        }
        catch (const fs::filesystem_error& error)
        {
            // Ends the save, so the damaged text is not replaced before a copy of it exists.
            throw_unsaved(damaged_settings_path(), error.code());
        }
        notice = "The settings file was damaged and has been replaced; a copy was kept as settings.json.damaged.";
    }
    Json& settings = stored.value;
    // Values are replaced whole, without merging nested objects. The later lines win over extra:
    // an "output_folder" in it gives way to the argument.
    for (const auto& [key, value] : extra.items())
        settings[key] = value;
    settings["output_folder"] = path_to_utf8(output_folder);
    // Flags with another remembered value keep what the file or extra holds for them.
    for (const OptionFlagInfo& info : OPTION_FLAGS)
        if (info.remembered == Remembered::every_save)
            settings[std::string(info.key)] = flags[info.flag];

    // Built in full before the file is replaced, so a failure while serializing leaves the old one
    // in place.
    const std::string text = serialize_settings(settings);
    try
    {
        platform::replace_file(path, text, folder / "settings.tmp");
    }
    catch (const fs::filesystem_error& error)
    {
        throw_unsaved(path, error.code());
    }
    return notice;
}

bool running_from_build_tree()
{
#ifdef HOPWATCH_BUILD_TREE
    // Not knowing the executable's path counts as not running from the build tree.
    try
    {
        return is_inside(platform::executable_path(), path_from_utf8(HOPWATCH_BUILD_TREE));
    }
    catch (const std::exception&)
    {
        return false;
    }
#else
    return false;
#endif
}

fs::path application_folder_for(const fs::path& executable)
{
    const fs::path folder = executable.parent_path();
    // <prefix>/bin/hopwatch, or the serving program in <prefix>/lib/hopwatch.
    fs::path prefix;
    if (folder.filename() == "bin")
        prefix = folder.parent_path();
    else if (folder.filename() == "hopwatch" && folder.parent_path().filename() == "lib")
        prefix = folder.parent_path().parent_path();
    // The prefix stays empty for a relative path such as bin/hopwatch, whose folder has no parent
    // part; the executable's own folder is used then. /usr/bin/hopwatch gives the prefix /usr and
    // the candidate /usr/share/hopwatch.
    if (!prefix.empty())
    {
        const fs::path shared = prefix / "share" / "hopwatch";
        std::error_code error;
        if (fs::is_directory(shared, error))
            return shared;
    }
    return folder;
}

fs::path application_folder()
{
#ifdef HOPWATCH_SOURCE_TREE
    if (running_from_build_tree())
        return path_from_utf8(HOPWATCH_SOURCE_TREE);
#endif
    return application_folder_for(platform::executable_path());
}

fs::path reports_directory()
{
    // Reports of a development run stay with its application folder and out of the user's
    // documents.
    if (running_from_build_tree())
        return application_folder() / "reports";
    return installed_reports_directory();
}

fs::path installed_reports_directory()
{
    const fs::path tail = path_from_utf8(std::string(DATA_FOLDER_NAME)) / "reports";
    if (const auto documents = platform::documents_folder())
        return *documents / tail;
    return platform::home_folder() / tail;
}

bool setting_flag(const Json& settings, std::string_view key, bool default_value)
{
    if (!settings.is_object())
        return default_value;
    const auto found = settings.find(key);
    if (found == settings.end())
        return default_value;
    // A value of another type does not fall back: 1 or "true" reads as false even when
    // default_value is true.
    return found->is_boolean() && found->get<bool>();
}

fs::path setting_output_folder(const Json& settings)
{
    if (settings.is_object())
    {
        const auto found = settings.find("output_folder");
        // An empty text or a value that is not a string counts as not set.
        if (found != settings.end() && found->is_string() && !found->get_ref<const std::string&>().empty())
            return path_from_utf8(found->get<std::string>());
    }
    return reports_directory();
}

Json setting_object(const Json& settings, std::string_view key, const Json& defaults)
{
    Json result = defaults.is_object() ? defaults : Json::object();
    if (!settings.is_object())
        return result;
    const auto found = settings.find(key);
    if (found == settings.end() || !found->is_object())
        return result;
    // One level deep, and fields unknown to defaults are kept: {"a":1,"b":2} with a stored
    // {"b":5,"c":7} gives {"a":1,"b":5,"c":7}.
    for (const auto& [field, value] : found->items())
        result[field] = value;
    return result;
}

PublicIpUrls public_ip_urls(const Json& settings)
{
    // Each key falls back by itself, so one URL can be overridden while the other keeps its
    // default.
    const auto text_or = [&settings](std::string_view key, std::string_view fallback) {
        if (settings.is_object())
        {
            const auto found = settings.find(key);
            if (found != settings.end() && found->is_string() && !found->get_ref<const std::string&>().empty())
                return found->get<std::string>();
        }
        return std::string(fallback);
    };
    return {text_or("public_ip_info_url", DEFAULT_PUBLIC_IP_INFO_URL),
            text_or("public_ip_plain_url", DEFAULT_PUBLIC_IP_PLAIN_URL)};
}

} // namespace hopwatch
