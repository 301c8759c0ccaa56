#include "browser/web_server_internal.h"

#include "browser/openssl_handles.h"
#include "browser/web_settings.h"
#include "common/user_error.h"
#include "common/utf8.h"

#include <boost/asio/ip/address.hpp>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <array>

namespace hopwatch
{

namespace
{

namespace asio = boost::asio;
using error_code = boost::system::error_code;
using web::Clock;

constexpr std::chrono::seconds SESSION_LIFETIME{28800};
constexpr std::chrono::seconds FAILURE_WINDOW{60};
constexpr int MAX_ATTEMPTS = 5;
// Failed logins over all clients together, so that rotating addresses does not buy more guesses.
constexpr int MAX_ATTEMPTS_ALL = 10;
constexpr std::size_t MAX_SESSIONS = 100;
constexpr std::size_t MAX_PASSWORD_CHARACTERS = 256;
constexpr const char* COOKIE_NAME = "hopwatch_session";

std::string session_cookie(std::string_view header)
{
    while (!header.empty())
    {
        const std::size_t end = header.find(';');
        std::string_view pair = header.substr(0, end);
        header = end == std::string_view::npos ? std::string_view() : header.substr(end + 1);
        while (!pair.empty() && (pair.front() == ' ' || pair.front() == '\t'))
            pair.remove_prefix(1);
        while (!pair.empty() && (pair.back() == ' ' || pair.back() == '\t'))
            pair.remove_suffix(1);
        const std::size_t equals = pair.find('=');
        if (equals == std::string_view::npos || pair.substr(0, equals) != COOKIE_NAME)
            continue;
        std::string_view value = pair.substr(equals + 1);
        if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
            value = value.substr(1, value.size() - 2);
        return std::string(value);
    }
    return {};
}

std::string new_token()
{
    std::array<unsigned char, 32> bytes{};
    if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1)
        throw OpenSslError("Could not make a session token");
    std::array<unsigned char, 48> encoded{};
    const int length = EVP_EncodeBlock(encoded.data(), bytes.data(), static_cast<int>(bytes.size()));
    if (length <= 0)
        throw OpenSslError("Could not make a session token");
    std::string token(reinterpret_cast<const char*>(encoded.data()), static_cast<std::size_t>(length));
    while (!token.empty() && token.back() == '=')
        token.pop_back();
    for (char& c : token)
        c = c == '+' ? '-' : c == '/' ? '_' : c;
    return token;
}

} // namespace

std::string client_key(const std::string& address)
{
    error_code error;
    const asio::ip::address parsed = asio::ip::make_address(address, error);
    if (error)
        return address;
    if (parsed.is_v4())
        return parsed.to_v4().to_string();
    const asio::ip::address_v6 v6 = parsed.to_v6();
    if (v6.is_v4_mapped())
        return asio::ip::make_address_v4(asio::ip::v4_mapped, v6).to_string();
    asio::ip::address_v6::bytes_type bytes = v6.to_bytes();
    std::fill(bytes.begin() + 8, bytes.end(), 0);
    return asio::ip::address_v6(bytes).to_string() + "/64";
}

namespace web
{

bool signed_in(WebServer::Shared& shared, std::string_view cookie_header)
{
    if (shared.config.at("require_login") != true)
        return true;
    const std::string token = session_cookie(cookie_header);
    const std::scoped_lock guard(shared.lock);
    const Clock::time_point now = shared.options.now();
    std::erase_if(shared.sessions, [&](const auto& entry) { return entry.second <= now; });
    return !token.empty() && shared.sessions.count(token) != 0;
}

Response sign_in(WebServer::Shared& shared, const Peer& peer, const Json& data)
{
    {
        const std::scoped_lock guard(shared.lock);
        const Clock::time_point now = shared.options.now();
        std::erase_if(shared.failures, [&](const auto& entry) { return now - entry.second.first >= FAILURE_WINDOW; });
        WebServer::Shared::Failure& all = shared.all_failures;
        if (all.count == 0 || now - all.first >= FAILURE_WINDOW)
            all = WebServer::Shared::Failure{0, now};
        auto [record, fresh] =
            shared.failures.try_emplace(client_key(peer.address), WebServer::Shared::Failure{0, now});
        if (record->second.count >= MAX_ATTEMPTS || all.count >= MAX_ATTEMPTS_ALL)
        {
            if (fresh)
                shared.failures.erase(record);
            return error_response(429, "Too many attempts. Wait one minute.");
        }
        ++record->second.count;
        ++all.count;
    }
    const Json username = data.contains("username") ? data.at("username") : Json("");
    const Json password = data.contains("password") ? data.at("password") : Json("");
    if (!username.is_string() || !password.is_string() ||
        utf8_length(password.get_ref<const std::string&>()) > MAX_PASSWORD_CHARACTERS)
        throw UserError("Invalid credentials.");

    const Json& expected_user = shared.config.at("username");
    const Json& stored_hash = shared.config.at("password_hash");
    const std::string& given = username.get_ref<const std::string&>();
    const bool user_ok =
        expected_user.is_string() && given.size() == expected_user.get_ref<const std::string&>().size() &&
        CRYPTO_memcmp(given.data(), expected_user.get_ref<const std::string&>().data(), given.size()) == 0;
    // The password is checked whatever the name, so timing does not tell names apart.
    const bool password_ok =
        stored_hash.is_string() &&
        password_matches(password.get<std::string>(), stored_hash.get<std::string>(), shared.options.pbkdf2_iterations);
    if (!user_ok || !password_ok)
        return error_response(401, "Incorrect username or password.");

    const std::string token = new_token();
    {
        const std::scoped_lock guard(shared.lock);
        if (shared.sessions.size() >= MAX_SESSIONS)
            shared.sessions.clear();
        shared.sessions[token] = shared.options.now() + SESSION_LIFETIME;
        shared.failures.erase(client_key(peer.address));
        if (shared.all_failures.count > 0)
            --shared.all_failures.count;
    }
    Response response = json_response(200, Json::object());
    std::string cookie = std::string(COOKIE_NAME) + "=" + token +
                         "; Path=/; HttpOnly; SameSite=Strict; Max-Age=" + std::to_string(SESSION_LIFETIME.count());
    if (peer.tls)
        cookie += "; Secure";
    response.headers.emplace_back("Set-Cookie", cookie);
    return response;
}

Response log_out(WebServer::Shared& shared, std::string_view cookie_header)
{
    const std::string token = session_cookie(cookie_header);
    {
        const std::scoped_lock guard(shared.lock);
        shared.sessions.erase(token);
    }
    Response response = json_response(200, Json::object());
    response.headers.emplace_back("Set-Cookie",
                                  std::string(COOKIE_NAME) + "=; Path=/; HttpOnly; SameSite=Strict; Max-Age=0");
    return response;
}

} // namespace web
} // namespace hopwatch
