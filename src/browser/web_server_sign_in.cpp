/*
 * Signs browsers in with a name and password, keeps their sessions, and checks the bearer token
 * that scrapers send. A login is first counted against a limit, then its credentials are compared,
 * and on success a random session token goes into the shared table and out as a cookie, along with
 * a signed device cookie. Later requests pass when their session cookie is still in that table.
 * Session and failure tables live in the shared state and are touched only under its lock, which
 * is released while a password is hashed. Logins and scrape tokens have separate failure counts.
 */
#include "browser/web_server_internal.h"

#include "browser/openssl_handles.h"
#include "browser/web_settings.h"
#include "common/user_error.h"
#include "common/utf8.h"

#include <boost/asio/ip/address.hpp>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <algorithm>
#include <array>
#include <span>

namespace hopwatch
{

namespace
{

namespace asio = boost::asio;
using error_code = boost::system::error_code;
using web::Clock;

// 8 hours, used both for the server's own expiry time and for the cookie's Max-Age, so the two end
// together.
constexpr std::chrono::seconds SESSION_LIFETIME{28800};
// Measured from the first counted attempt and not extended by later ones: attempts at 0 s and 59 s
// are both forgotten at 60 s.
constexpr std::chrono::seconds FAILURE_WINDOW{60};
constexpr int MAX_ATTEMPTS = 5;
// Failed logins over all clients together, so that rotating addresses does not buy more guesses.
constexpr int MAX_ATTEMPTS_ALL = 10;
// Reaching this number makes sign_in empty the whole table before it adds the new session.
constexpr std::size_t MAX_SESSIONS = 100;
constexpr std::size_t MAX_PASSWORD_CHARACTERS = 256;
constexpr const char* COOKIE_NAME = "hopwatch_session";
// A browser that signed in once carries a device cookie: its attempts are counted on their own
// instead of by address and over all clients, so guesses from elsewhere cannot lock it out.
constexpr const char* DEVICE_COOKIE_NAME = "hopwatch_device";
constexpr std::chrono::hours DEVICE_LIFETIME{24 * 365};

// Returns the first cookie whose name matches exactly, with blanks around the pair and one pair of
// quotes around the value removed. A missing cookie and an empty one both give an empty string.
std::string cookie_value(std::string_view header, std::string_view name)
{
    while (!header.empty())
    {
        const std::size_t end = header.find(';');
        std::string_view pair = header.substr(0, end);
        // After the last pair the header becomes empty, which ends the loop even when the
        // `continue` below is taken.
        header = end == std::string_view::npos ? std::string_view() : header.substr(end + 1);
        while (!pair.empty() && (pair.front() == ' ' || pair.front() == '\t'))
            pair.remove_prefix(1);
        while (!pair.empty() && (pair.back() == ' ' || pair.back() == '\t'))
            pair.remove_suffix(1);
        const std::size_t equals = pair.find('=');
        if (equals == std::string_view::npos || pair.substr(0, equals) != name)
            continue;
        std::string_view value = pair.substr(equals + 1);
        // The size test keeps a lone quote character from being taken as both the opening and the
        // closing one.
        if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
            value = value.substr(1, value.size() - 2);
        return std::string(value);
    }
    return {};
}

// ASCII letters compared without case, as HTTP compares auth schemes.
bool equal_ignoring_case(std::string_view a, std::string_view b)
{
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i)
    {
        const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
        if (lower(a[i]) != lower(b[i]))
            return false;
    }
    return true;
}

std::string session_cookie(std::string_view header)
{
    return cookie_value(header, COOKIE_NAME);
}

// URL-safe Base64 without padding.
std::string base64url(std::span<const unsigned char> bytes)
{
    // Four characters for every three bytes begun, plus one for the NUL that EVP_EncodeBlock
    // writes. 32 bytes need 4 * 11 + 1 = 45; the result shrinks to 44, then to 43 without its
    // padding.
    std::string encoded(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    const int length =
        EVP_EncodeBlock(reinterpret_cast<unsigned char*>(encoded.data()), bytes.data(), static_cast<int>(bytes.size()));
    // Empty input encodes to length 0 and therefore throws too.
    if (length <= 0)
        throw OpenSslError("Could not make a session token");
    encoded.resize(static_cast<std::size_t>(length));
    while (!encoded.empty() && encoded.back() == '=')
        encoded.pop_back();
    for (char& c : encoded)
        c = c == '+' ? '-' : c == '/' ? '_' : c;
    return encoded;
}

template <std::size_t N> std::array<unsigned char, N> random_bytes()
{
    std::array<unsigned char, N> bytes{};
    if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1)
        throw OpenSslError("Could not make a session token");
    return bytes;
}

std::string new_token()
{
    return base64url(random_bytes<32>());
}

// Signs device cookies; one per process, so cookies outlive a server restarted for new settings.
const std::array<unsigned char, 32>& device_key()
{
    // Initialised on the first call, which C++ makes thread-safe; if the random bytes fail, the
    // exception passes on and the next call tries again. A new process gets a new key, so older
    // device cookies stop verifying and their browsers are counted by address.
    static const std::array<unsigned char, 32> key = random_bytes<32>();
    return key;
}

// HMAC-SHA-256 over "nonce.user" as base64url. Because the user name is part of the message,
// changing the configured name invalidates the device cookies issued before.
std::string device_signature(std::string_view user, std::string_view nonce)
{
    const std::string message = std::string(nonce) + "." + std::string(user);
    std::array<unsigned char, EVP_MAX_MD_SIZE> mac{};
    unsigned int length = 0;
    if (HMAC(EVP_sha256(), device_key().data(), static_cast<int>(device_key().size()),
             reinterpret_cast<const unsigned char*>(message.data()), message.size(), mac.data(), &length) == nullptr)
        throw OpenSslError("Could not sign a device cookie");
    return base64url(std::span(mac.data(), length));
}

// The form is nonce, dot, signature: 22 + 1 + 43 = 66 characters. Nothing is stored on the server,
// as device_nonce can recompute the signature.
std::string new_device_cookie(std::string_view user)
{
    const std::string nonce = base64url(random_bytes<16>());
    return nonce + "." + device_signature(user, nonce);
}

// The nonce of a device cookie signed here for `user`; empty when there is none or it is forged.
std::string device_nonce(std::string_view cookie_header, std::string_view user)
{
    const std::string value = cookie_value(cookie_header, DEVICE_COOKIE_NAME);
    // The base64url alphabet has no dot, so the first one ends the nonce.
    const std::size_t dot = value.find('.');
    if (dot == std::string::npos)
        return {};
    const std::string nonce = value.substr(0, dot);
    const std::string expected = device_signature(user, nonce);
    const std::string_view given = std::string_view(value).substr(dot + 1);
    // CRYPTO_memcmp reads the same length from both sides, so the sizes must be compared first.
    // Its running time does not show how many leading characters were right.
    if (given.size() != expected.size() || CRYPTO_memcmp(given.data(), expected.data(), given.size()) != 0)
        return {};
    return nonce;
}

std::string configured_user(const WebServer::Shared& shared)
{
    const Json& user = shared.config.at("username");
    return user.is_string() ? user.get<std::string>() : std::string();
}

using Failure = WebServer::Shared::Failure;

// Tells sign_in whether to go on, and which count to give back after a success.
enum class Counted
{
    refused,
    by_device,
    by_address
};

// Counts an attempt under the shared lock. A browser with a device cookie has its own count; one
// whose own count is used up, or without a cookie, is counted by address and over all such clients.
Counted count_attempt(WebServer::Shared& shared, const std::string& address, const std::string& device)
{
    const Clock::time_point now = shared.options.now();
    const auto expired = [&](const auto& entry) { return now - entry.second.first >= FAILURE_WINDOW; };
    // Stale records are dropped on each attempt, so a record found below is still inside its
    // window.
    std::erase_if(shared.failures, expired);
    std::erase_if(shared.device_failures, expired);
    if (!device.empty())
    {
        // try_emplace leaves an existing record alone, so its window keeps its original start.
        auto [record, fresh] = shared.device_failures.try_emplace(device, Failure{0, now});
        // Five attempts fit in the device's own count. The sixth falls through and is judged by
        // address like one without a cookie.
        if (record->second.count < MAX_ATTEMPTS)
        {
            ++record->second.count;
            return Counted::by_device;
        }
    }
    Failure& all = shared.all_failures;
    // This is a single record that erase_if cannot drop, so its window is restarted here. A zero
    // count restarts it too, so that the window begins with the first counted attempt.
    if (all.count == 0 || now - all.first >= FAILURE_WINDOW)
        all = Failure{0, now};
    auto [record, fresh] = shared.failures.try_emplace(address, Failure{0, now});
    if (record->second.count >= MAX_ATTEMPTS || all.count >= MAX_ATTEMPTS_ALL)
    {
        // A new record is refused only because of the overall count. It is removed again so that
        // refused addresses do not fill the map; refusals add to no count.
        if (fresh)
            shared.failures.erase(record);
        return Counted::refused;
    }
    ++record->second.count;
    ++all.count;
    return Counted::by_address;
}

} // namespace

// Gives all spellings of one client the same key for the failure counts. Text that does not parse
// as an address is used unchanged.
std::string client_key(const std::string& address)
{
    error_code error;
    const asio::ip::address parsed = asio::ip::make_address(address, error);
    if (error)
        return address;
    if (parsed.is_v4())
        return parsed.to_v4().to_string();
    const asio::ip::address_v6 v6 = parsed.to_v6();
    // An IPv4 client reaching an IPv6 socket appears in mapped form; unwrapping it gives the same
    // key as a plain IPv4 connection.
    if (v6.is_v4_mapped())
        return asio::ip::make_address_v4(asio::ip::v4_mapped, v6).to_string();
    asio::ip::address_v6::bytes_type bytes = v6.to_bytes();
    // Keeps the first 8 of 16 bytes, so a client that changes address within its /64 network stays
    // under one count.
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
    // Expired sessions go before the lookup, so being in the table is enough to be valid. Using a
    // session does not extend it.
    std::erase_if(shared.sessions, [&](const auto& entry) { return entry.second <= now; });
    return !token.empty() && shared.sessions.count(token) != 0;
}

// The attempt is counted before the credentials are looked at, so parallel requests cannot all get
// in ahead of the count. Refusal gives 429, malformed or overlong credentials throw UserError,
// wrong ones give 401, and in the last two cases the attempt stays counted.
Response sign_in(WebServer::Shared& shared, const Peer& peer, const Json& data, std::string_view cookie_header)
{
    const std::string address = client_key(peer.address);
    const std::string device = device_nonce(cookie_header, configured_user(shared));
    Counted counted = Counted::refused;
    {
        // The lock covers only the counting; holding it through the slow password hash would stall
        // other requests that need it.
        const std::scoped_lock guard(shared.lock);
        counted = count_attempt(shared, address, device);
    }
    if (counted == Counted::refused)
        return error_response(429, "Too many attempts. Wait one minute.");
    // A missing field becomes an empty string and goes through the same comparison as a wrong one.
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
        // Sessions are not dropped one by one: at 100 everyone else is signed out, and the new
        // session becomes the only entry.
        if (shared.sessions.size() >= MAX_SESSIONS)
            shared.sessions.clear();
        shared.sessions[token] = shared.options.now() + SESSION_LIFETIME;
        // A success clears the count it was made under and gives back its attempt.
        if (!device.empty())
            shared.device_failures.erase(device);
        // Only this one attempt is taken off the overall count. After three failures and a success
        // from one address its own record is gone, while the overall count goes from 4 to 3.
        if (counted == Counted::by_address)
        {
            shared.failures.erase(address);
            // Another request may have restarted the overall window while the password was being
            // hashed, so the count can already be zero.
            if (shared.all_failures.count > 0)
                --shared.all_failures.count;
        }
    }
    // Browsers do not send Secure cookies over plain HTTP, so the attribute would break logins
    // made without TLS.
    const std::string secure = peer.tls ? "; Secure" : "";
    Response response = json_response(200, Json::object());
    response.headers.emplace_back("Set-Cookie", std::string(COOKIE_NAME) + "=" + token +
                                                    "; Path=/; HttpOnly; SameSite=Strict; Max-Age=" +
                                                    std::to_string(SESSION_LIFETIME.count()) + secure);
    // The path limits this cookie to login requests. Each success issues a new nonce, so the
    // browser's next attempts start from an empty count.
    response.headers.emplace_back(
        "Set-Cookie", std::string(DEVICE_COOKIE_NAME) + "=" + new_device_cookie(configured_user(shared)) +
                          "; Path=/api/login; HttpOnly; SameSite=Strict; Max-Age=" +
                          std::to_string(std::chrono::duration_cast<std::chrono::seconds>(DEVICE_LIFETIME).count()) +
                          secure);
    return response;
}

// nullopt means the token matched and the request may go on; otherwise the result is the refusal
// to send. A header without a bearer token is refused but not counted as a failure.
std::optional<Response> check_scrape_token(WebServer::Shared& shared, const Peer& peer,
                                           std::string_view authorization_header)
{
    const auto refuse = [](unsigned status, const char* message) {
        Response response = error_response(status, message);
        if (status == 401)
            response.headers.emplace_back("WWW-Authenticate", "Bearer realm=\"hopwatch\"");
        return response;
    };
    constexpr std::string_view SCHEME = "Bearer ";
    std::string_view given = authorization_header;
    // The header must be longer than the scheme, so "Bearer " with nothing after it counts as no
    // token.
    const bool bearer = given.size() > SCHEME.size() && equal_ignoring_case(given.substr(0, SCHEME.size()), SCHEME);
    if (!bearer)
        return refuse(401, "A scrape token is required.");
    given.remove_prefix(SCHEME.size());
    while (!given.empty() && (given.back() == ' ' || given.back() == '\t'))
        given.remove_suffix(1);
    const std::string address = client_key(peer.address);
    const Clock::time_point now = shared.options.now();
    {
        const std::scoped_lock guard(shared.lock);
        std::erase_if(shared.scrape_failures,
                      [&](const auto& entry) { return now - entry.second.first >= FAILURE_WINDOW; });
        const auto found = shared.scrape_failures.find(address);
        // After five failures even the right token is refused until the window has passed.
        if (found != shared.scrape_failures.end() && found->second.count >= MAX_ATTEMPTS)
            return refuse(429, "Too many attempts. Wait one minute.");
    }
    const std::string& expected = shared.options.scrape_token;
    // With no token configured, nothing matches and each attempt ends as a failure.
    if (!expected.empty() && given.size() == expected.size() &&
        CRYPTO_memcmp(given.data(), expected.data(), given.size()) == 0)
    {
        const std::scoped_lock guard(shared.lock);
        shared.scrape_failures.erase(address);
        return std::nullopt;
    }
    {
        const std::scoped_lock guard(shared.lock);
        auto [record, fresh] = shared.scrape_failures.try_emplace(address, Failure{0, now});
        ++record->second.count;
    }
    return refuse(401, "The scrape token is not valid.");
}

// Removing an unknown or empty token has no effect, so logging out twice gives the same answer.
// The device cookie is left in place.
Response log_out(WebServer::Shared& shared, std::string_view cookie_header)
{
    const std::string token = session_cookie(cookie_header);
    {
        const std::scoped_lock guard(shared.lock);
        shared.sessions.erase(token);
    }
    Response response = json_response(200, Json::object());
    // Max-Age=0 makes the browser delete the cookie. Name and path must equal those set by
    // sign_in, or the browser would treat it as a different cookie.
    response.headers.emplace_back("Set-Cookie",
                                  std::string(COOKIE_NAME) + "=; Path=/; HttpOnly; SameSite=Strict; Max-Age=0");
    return response;
}

} // namespace web
} // namespace hopwatch
