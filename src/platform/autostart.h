#pragma once

#include <optional>
#include <string>
#include <vector>

namespace hopwatch::platform
{

// A program started when the user signs in. Windows: a REG_SZ value `name` under
// HKEY_CURRENT_USER\Software\Microsoft\Windows\CurrentVersion\Run. Elsewhere: the XDG autostart
// entry `file_name` in $XDG_CONFIG_HOME/autostart (~/.config/autostart without it).
struct AutostartEntry
{
    std::string name;
    std::string file_name;
};

// The program's own entry: "Hopwatch by vorn", hopwatch.desktop.
AutostartEntry hopwatch_autostart();

// Registers `command` (the program first, then its arguments), replacing an older registration.
// Throws std::system_error with the system's text.
void enable_autostart(const AutostartEntry& entry, const std::vector<std::string>& command);

// Removes the registration; one that does not exist counts as removed. Throws std::system_error.
void disable_autostart(const AutostartEntry& entry);

// The registered command line as stored; nothing when there is no registration.
std::optional<std::string> autostart_command(const AutostartEntry& entry);

// The registration exactly as stored (the entry file's content, or the Run value's text); nothing when
// there is none. Throws std::system_error.
std::optional<std::string> stored_autostart(const AutostartEntry& entry);

// Puts back what stored_autostart returned: the same registration, or none. Throws std::system_error.
void restore_autostart(const AutostartEntry& entry, const std::optional<std::string>& stored);

} // namespace hopwatch::platform
