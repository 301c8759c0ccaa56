#pragma once

#include <filesystem>
#include <string>

namespace hopwatch
{

// The bearer token that scrapes of `/metrics` send, kept in `file` the way the cloud credentials are
// kept (the keyring, else a private file sealed to this machine and user). Made on first use. Throws
// the protection or file error; a keyring that does not answer yet may answer on a later call.
std::string load_scrape_token(const std::filesystem::path& file);

} // namespace hopwatch
