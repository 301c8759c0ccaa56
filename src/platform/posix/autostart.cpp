#include "platform/autostart.h"

#include "platform/paths.h"
#include "platform/private_file.h"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string_view>
#include <system_error>

namespace hopwatch::platform
{

namespace fs = std::filesystem;

namespace
{

fs::path autostart_folder()
{
    const char* config = std::getenv("XDG_CONFIG_HOME");
    // The XDG rules ignore a relative value.
    if (config != nullptr && *config == '/')
        return fs::path(config) / "autostart";
    return home_folder() / ".config" / "autostart";
}

// An Exec= argument by the desktop-entry rules: quoted when it holds a reserved character, with
// quote, backtick, dollar and backslash escaped inside; then backslashes escaped again as the
// value is a string, line breaks and tabs written as string escapes so the entry stays one line,
// and % doubled as it would start a field code.
std::string exec_argument(std::string_view arg)
{
    constexpr std::string_view RESERVED = " \t\n\r\"'\\><~|&;$*?#()`";
    std::string out;
    const bool quote = arg.empty() || arg.find_first_of(RESERVED) != std::string_view::npos;
    if (quote)
        out += '"';
    for (char c : arg)
    {
        if (quote && (c == '"' || c == '`' || c == '$' || c == '\\'))
            out += "\\\\"; // the escaping backslash, itself escaped for the string value
        if (c == '\\')
            out += "\\\\";
        else if (c == '\n')
            out += "\\n";
        else if (c == '\t')
            out += "\\t";
        else if (c == '\r')
            out += "\\r";
        else if (c == '%')
            out += "%%";
        else
            out += c;
    }
    if (quote)
        out += '"';
    return out;
}

} // namespace

AutostartEntry hopwatch_autostart()
{
    return {"Hopwatch by vorn", "hopwatch.desktop"};
}

void enable_autostart(const AutostartEntry& entry, const std::vector<std::string>& command)
{
    std::string exec;
    for (const std::string& arg : command)
    {
        if (!exec.empty())
            exec += ' ';
        exec += exec_argument(arg);
    }
    const std::string content = "[Desktop Entry]\nType=Application\nName=" + entry.name + "\nExec=" + exec +
                                "\nTerminal=false\nX-GNOME-Autostart-enabled=true\n";
    const fs::path folder = autostart_folder();
    fs::create_directories(folder);
    write_private_file(folder / entry.file_name, content);
}

void disable_autostart(const AutostartEntry& entry)
{
    const fs::path file = autostart_folder() / entry.file_name;
    std::error_code error;
    if (!fs::remove(file, error) && error && error != std::errc::no_such_file_or_directory)
        throw fs::filesystem_error("cannot remove the autostart entry", file, error);
}

std::optional<std::string> stored_autostart(const AutostartEntry& entry)
{
    const fs::path file = autostart_folder() / entry.file_name;
    std::ifstream in(file, std::ios::binary);
    if (!in)
    {
        std::error_code error;
        if (!fs::exists(file, error) && !error)
            return std::nullopt;
        throw fs::filesystem_error("cannot read the autostart entry", file,
                                   std::make_error_code(std::errc::permission_denied));
    }
    std::ostringstream content;
    content << in.rdbuf();
    if (in.bad())
        throw fs::filesystem_error("cannot read the autostart entry", file, std::make_error_code(std::errc::io_error));
    return content.str();
}

void restore_autostart(const AutostartEntry& entry, const std::optional<std::string>& stored)
{
    if (!stored)
    {
        disable_autostart(entry);
        return;
    }
    const fs::path folder = autostart_folder();
    fs::create_directories(folder);
    write_private_file(folder / entry.file_name, *stored);
}

std::optional<std::string> autostart_command(const AutostartEntry& entry)
{
    const fs::path file = autostart_folder() / entry.file_name;
    std::ifstream in(file);
    if (!in)
    {
        std::error_code error;
        if (!fs::exists(file, error) && !error)
            return std::nullopt;
        throw fs::filesystem_error("cannot read the autostart entry", file,
                                   std::make_error_code(std::errc::permission_denied));
    }
    std::string line;
    while (std::getline(in, line))
    {
        if (line.rfind("Exec=", 0) == 0)
            return line.substr(5);
    }
    return std::nullopt;
}

} // namespace hopwatch::platform
