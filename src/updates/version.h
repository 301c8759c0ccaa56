#pragma once

#include <string_view>

namespace hopwatch
{

// The running version: three dot-separated numbers.
inline constexpr std::string_view APP_VERSION = "1.7.2";

// The name shown to users.
inline constexpr std::string_view APP_NAME = "Hopwatch by vorn";

// "Hopwatch 1.7.2"
std::string_view version_line();

} // namespace hopwatch
