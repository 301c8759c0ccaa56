#pragma once

#include <string>
#include <string_view>

namespace hopwatch
{

// The host of a URL, without scheme, credentials, port, path or IPv6 brackets:
// "https://user@[2001:db8::1]:8443/x" -> "2001:db8::1". Text without "://" is read as
// starting with the host.
std::string url_host(std::string_view url);

} // namespace hopwatch
