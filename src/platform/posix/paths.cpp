#include "platform/paths.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <system_error>

namespace hopwatch::platform
{

namespace fs = std::filesystem;

namespace
{

const char* non_empty_env(const char* name)
{
    const char* value = std::getenv(name);
    return value != nullptr && *value != '\0' ? value : nullptr;
}

// One line of user-dirs.dirs: XDG_DOCUMENTS_DIR="$HOME/Documents"
std::optional<fs::path> read_user_dir(const fs::path& file, const std::string& key, const fs::path& home)
{
    std::ifstream in(file);
    std::string line;
    const std::string prefix = key + "=\"";
    while (std::getline(in, line))
    {
        if (line.rfind(prefix, 0) != 0 || line.size() < prefix.size() + 1 || line.back() != '"')
            continue;
        std::string value = line.substr(prefix.size(), line.size() - prefix.size() - 1);
        fs::path path;
        if (value.rfind("$HOME", 0) == 0)
            path = home / fs::path(value.substr(5)).relative_path();
        else if (!value.empty() && value.front() == '/')
            path = value;
        else
            continue;
        path = path.lexically_normal();
        return path.has_filename() ? path : path.parent_path();
    }
    return std::nullopt;
}

} // namespace

fs::path home_folder()
{
    if (const char* home = non_empty_env("HOME"))
        return fs::path(home);
    if (const passwd* entry = getpwuid(getuid()); entry != nullptr && entry->pw_dir != nullptr)
        return fs::path(entry->pw_dir);
    return fs::path("/");
}

fs::path local_data_root()
{
    if (const char* local = non_empty_env("LOCALAPPDATA"))
        return fs::path(local);
    if (const char* xdg = non_empty_env("XDG_DATA_HOME"); xdg != nullptr && xdg[0] == '/')
        return fs::path(xdg);
    return home_folder() / ".local" / "share";
}

std::optional<fs::path> documents_folder()
{
    const fs::path home = home_folder();
    fs::path config = home / ".config";
    if (const char* xdg = non_empty_env("XDG_CONFIG_HOME"); xdg != nullptr && xdg[0] == '/')
        config = xdg;
    if (auto documents = read_user_dir(config / "user-dirs.dirs", "XDG_DOCUMENTS_DIR", home))
    {
        // xdg-user-dirs sets a disabled folder to $HOME itself.
        if (*documents != home)
            return documents;
        return std::nullopt;
    }
    std::error_code error;
    if (fs::is_directory(home / "Documents", error))
        return home / "Documents";
    return std::nullopt;
}

fs::path executable_path()
{
    std::error_code error;
    fs::path path = fs::read_symlink("/proc/self/exe", error);
    if (error)
        throw std::system_error(error, "executable path");
    return path;
}

bool is_absolute_folder_text(std::string_view text)
{
    return !text.empty() && text.front() == '/';
}

} // namespace hopwatch::platform
