#pragma once

#include <string>
#include <system_error>

namespace hopwatch::platform
{

// Win32 error codes (and Winsock's) with their texts from FormatMessageW, in UTF-8: the C++
// library's system_category gives them in the ANSI code page, which is not UTF-8 on most Windows.
// Conditions compare as they do for system_category.
const std::error_category& win32_category();

std::system_error win32_error(unsigned long code, const std::string& what);
// Of GetLastError().
std::system_error last_win32_error(const std::string& what);

} // namespace hopwatch::platform
