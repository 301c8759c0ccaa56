#pragma once

#include "common/json.h"

#include <filesystem>
#include <set>
#include <string>
#include <utility>

namespace hopwatch
{

// The web settings: the complete `webserver` map with its defaults.
inline const Json DEFAULTS = {
    {"enabled", false},    {"https", true},      {"force_https", true},   {"bind", "127.0.0.1"},
    {"http_port", 7464},   {"https_port", 7465}, {"require_login", true}, {"username", "admin"},
    {"password_hash", ""}, {"cert_file", ""},    {"key_file", ""},
};

// The start-up settings: the `startup` map with its defaults.
inline const Json STARTUP_DEFAULTS = {
    {"windows_startup", false},
    {"tray", false},
    {"start_hidden", false},
};

inline constexpr int PBKDF2_ITERATIONS = 600000;

// "salt:digest": 32 hex digits of a fresh random salt, a colon, 64 hex digits of
// PBKDF2-HMAC-SHA-256 over the password's UTF-8 bytes.
// `iterations` is fixed in use; only tests lower it to keep many logins quick.
std::string password_hash(const std::string& password, int iterations = PBKDF2_ITERATIONS);

// True when `encoded` is a stored form and the password gives its digest. Never throws.
bool password_matches(const std::string& password, const std::string& encoded,
                      int iterations = PBKDF2_ITERATIONS) noexcept;

// The new complete web settings after applying the submitted `values` over `previous`
// (null or a map; never changed). Throws UserError with the message of the first rule
// that fails.
Json validate_settings(const Json& values, const Json& previous);

// A browser that changes the admin password or turns login off must give the current password
// (`current`) while one is stored in `previous`. Throws UserError("Current password is incorrect.").
void check_current_password(const Json& values, const Json& previous, const Json& current,
                            int iterations = PBKDF2_ITERATIONS);

// A new bearer token for scrapes of `/metrics`: 32 random bytes as 64 lower-case hex digits.
std::string new_scrape_token();

// The names under which this computer may be addressed when listening on `bind`.
std::set<std::string> local_hosts(const std::string& bind);

// The certificate and private key paths for HTTPS: the user's own pair when `cert_file`
// is set, else the self-signed pair in `folder`, issued or renewed when needed.
std::pair<std::string, std::string> certificate_files(const Json& config, const std::filesystem::path& folder);

// The SHA-256 fingerprint of the certificate that HTTPS serves with `config` (the user's own, else the
// self-signed one in `folder`), as "AB:CD:...": 32 upper-case byte pairs. Empty when HTTPS is off or
// there is no readable certificate yet. Never makes one.
std::string certificate_fingerprint(const Json& config, const std::filesystem::path& folder);

} // namespace hopwatch
