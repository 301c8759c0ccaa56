/*
 * Checks and normalises the web server's settings, hashes and verifies the admin password, and
 * supplies the certificate and key for HTTPS. New settings are laid over the previous ones and the
 * defaults, then checked as a whole, so callers get either a complete configuration or an
 * exception. When no certificate is configured, a self-signed one for this machine's names is made
 * in the given folder and reused until it nears its end. OpenSSL objects are held in owning
 * handles, and a handle is released only where OpenSSL takes the object over.
 */
#include "browser/web_settings.h"

#include "trace/destinations.h"

#include "browser/openssl_handles.h"
#include "common/hex.h"
#include "common/user_error.h"
#include "common/utf8.h"
#include "platform/host_addresses.h"
#include "platform/private_file.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <ctime>
#include <fstream>
#include <limits>
#include <new>
#include <optional>
#include <sstream>
#include <vector>

namespace hopwatch
{

namespace
{

constexpr std::size_t SALT_BYTES = 16;
constexpr std::size_t DIGEST_BYTES = 32;
constexpr int RSA_BITS = 2048;
// Starts the certificate five minutes in the past, so a client whose clock runs slightly behind
// does not reject it as not yet valid.
constexpr long BACKDATE_SECONDS = 5 * 60;
constexpr int VALID_DAYS = 365;
// With 365 days of validity, a generated certificate is kept for about 358 days and replaced the
// next time certificate_files is called.
constexpr long RENEW_SECONDS = 7L * 24 * 60 * 60;
constexpr const char* SUBJECT = "Hopwatch local server";
constexpr const char* CERT_NAME = "server-cert.pem";
constexpr const char* KEY_NAME = "server-key.pem";

std::string to_hex(const unsigned char* bytes, std::size_t size)
{
    static constexpr char DIGITS[] = "0123456789abcdef";
    std::string out;
    out.reserve(size * 2);
    for (std::size_t i = 0; i < size; ++i)
    {
        out += DIGITS[bytes[i] >> 4];
        out += DIGITS[bytes[i] & 0x0F];
    }
    return out;
}

// Gives nullopt for an odd length or a character that is no hex digit; empty text gives an empty
// vector. "0aff" becomes the bytes 0x0A and 0xFF.
std::optional<std::vector<unsigned char>> from_hex(std::string_view text)
{
    if (text.size() % 2 != 0)
        return std::nullopt;
    std::vector<unsigned char> out;
    out.reserve(text.size() / 2);
    for (std::size_t i = 0; i < text.size(); i += 2)
    {
        const int high = hex_value(text[i]);
        const int low = hex_value(text[i + 1]);
        if (high < 0 || low < 0)
            return std::nullopt;
        out.push_back(static_cast<unsigned char>(high << 4 | low));
    }
    return out;
}

// PBKDF2-HMAC-SHA-256 as lower-case hex; nullopt when OpenSSL fails.
std::optional<std::string> pbkdf2_hex(const std::string& password, const unsigned char* salt, std::size_t salt_size,
                                      int iterations)
{
    std::array<unsigned char, DIGEST_BYTES> digest{};
    // OpenSSL takes the length as an int, so a longer password must be refused before the cast.
    if (password.size() > static_cast<std::size_t>(std::numeric_limits<int>::max()) ||
        PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()), salt, static_cast<int>(salt_size),
                          iterations, EVP_sha256(), static_cast<int>(digest.size()), digest.data()) != 1)
        return std::nullopt;
    std::string hex = to_hex(digest.data(), digest.size());
    // Wipes the raw digest from the stack; the hex copy belongs to the caller.
    OPENSSL_cleanse(digest.data(), digest.size());
    return hex;
}

// --- validation ---

std::string trim(const std::string& text)
{
    const auto is_space = [](unsigned char c) { return std::isspace(c) != 0; };
    auto begin = std::find_if_not(text.begin(), text.end(), is_space);
    // The backward search stops at `begin`, so text of blanks alone gives an empty range instead
    // of crossing over.
    auto end = std::find_if_not(text.rbegin(), std::string::const_reverse_iterator(begin), is_space).base();
    return std::string(begin, end);
}

// An integer from a JSON integer or from text holding a decimal integer (surrounding
// blanks and a sign allowed). Values beyond the range of long long clamp, so they fail
// the port range rather than the parser.
long long parse_integer(const Json& value, const std::string& key)
{
    const std::string message = key + " must be a whole number.";
    if (value.is_number_integer())
    {
        if (value.is_number_unsigned())
            return value.get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<long long>::max())
                       ? std::numeric_limits<long long>::max()
                       : static_cast<long long>(value.get<std::uint64_t>());
        return value.get<long long>();
    }
    if (!value.is_string())
        throw UserError(message);
    const std::string text = trim(value.get<std::string>());
    std::size_t i = 0;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-'))
        negative = text[i++] == '-';
    if (i == text.size())
        throw UserError(message);
    long long result = 0;
    // Below LIMIT, one more digit cannot overflow: (LIMIT - 1) * 10 + 9 is still under the
    // maximum. From LIMIT on, further digits are checked but no longer added, which leaves a value
    // far outside the port range.
    constexpr long long LIMIT = std::numeric_limits<long long>::max() / 10 - 1;
    for (; i < text.size(); ++i)
    {
        if (text[i] < '0' || text[i] > '9')
            throw UserError(message);
        if (result < LIMIT)
            result = result * 10 + (text[i] - '0');
    }
    return negative ? -result : result;
}

// Only a JSON true or false passes; 1 or "true" is refused. The key must exist, which
// validate_settings ensures by starting from DEFAULTS.
void require_boolean(const Json& config, const char* key)
{
    if (!config.at(key).is_boolean())
        throw UserError(std::string(key) + " must be a checkbox value.");
}

std::string require_trimmed_string(const Json& config, const char* key, const char* message)
{
    if (!config.at(key).is_string())
        throw UserError(message);
    return trim(config.at(key).get<std::string>());
}

// Python-like truthiness, as the settings files and browser forms have always been read.
bool is_truthy(const Json& value)
{
    if (value.is_null())
        return false;
    if (value.is_boolean())
        return value.get<bool>();
    if (value.is_number())
        return value != 0;
    // Only the empty string is false, so "0" and "false" count as true.
    if (value.is_string())
        return !value.get_ref<const std::string&>().empty();
    if (value.is_array() || value.is_object())
        return !value.empty();
    return true;
}

bool non_empty_string(const Json& value)
{
    return value.is_string() && !value.get_ref<const std::string&>().empty();
}

// --- certificates ---

std::string lower(std::string text)
{
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

// An IP-address SAN entry for IP literals, else nullptr.
Asn1OctetStringPtr ip_address_of(const std::string& name)
{
    // A colon cannot occur in a host name, so it marks a possible IPv6 literal.
    if (is_ipv4_literal(name) || name.find(':') != std::string::npos)
    {
        Asn1OctetStringPtr address(a2i_IPADDRESS(name.c_str()));
        // A name that fails to parse is treated as a DNS name instead. Its error is cleared so
        // that it does not stay in OpenSSL's queue and get mistaken for a later one.
        if (!address)
            ERR_clear_error();
        return address;
    }
    return nullptr;
}

// Builds one entry per name, as clients match an IP address only against IP entries and a host
// name only against DNS entries.
GeneralNamesPtr subject_alt_names(const std::set<std::string>& names)
{
    GeneralNamesPtr list(sk_GENERAL_NAME_new_null());
    if (!list)
        throw OpenSslError("Could not build the certificate names");
    for (const std::string& name : names)
    {
        GeneralNamePtr entry(GENERAL_NAME_new());
        if (!entry)
            throw OpenSslError("Could not build the certificate names");
        if (Asn1OctetStringPtr address = ip_address_of(name))
        {
            // set0 hands the value over to the entry, so the handle must let go of it or it would
            // be freed twice.
            GENERAL_NAME_set0_value(entry.get(), GEN_IPADD, address.release());
        }
        else
        {
            Asn1Ia5StringPtr dns(ASN1_IA5STRING_new());
            if (!dns || ASN1_STRING_set(dns.get(), name.data(), static_cast<int>(name.size())) != 1)
                throw OpenSslError("Could not build the certificate names");
            GENERAL_NAME_set0_value(entry.get(), GEN_DNS, dns.release());
        }
        if (sk_GENERAL_NAME_push(list.get(), entry.get()) <= 0)
            throw OpenSslError("Could not build the certificate names");
        // The list owns the entry only once the push has succeeded; until then a throw still frees
        // it through the handle.
        entry.release();
    }
    return list;
}

EvpPkeyPtr generate_rsa_key()
{
    EvpPkeyCtxPtr context(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
    if (!context || EVP_PKEY_keygen_init(context.get()) <= 0 ||
        EVP_PKEY_CTX_set_rsa_keygen_bits(context.get(), RSA_BITS) <= 0)
        throw OpenSslError("Could not generate the private key");
    BignumPtr exponent(BN_new());
    // RSA_F4 is 65537, the usual public exponent. The set1 call copies it, so the handle goes on
    // owning the number.
    if (!exponent || BN_set_word(exponent.get(), RSA_F4) != 1 ||
        EVP_PKEY_CTX_set1_rsa_keygen_pubexp(context.get(), exponent.get()) <= 0)
        throw OpenSslError("Could not generate the private key");
    EVP_PKEY* raw = nullptr;
    if (EVP_PKEY_generate(context.get(), &raw) <= 0)
        throw OpenSslError("Could not generate the private key");
    return EvpPkeyPtr(raw);
}

// A random positive serial of at most 159 bits: 20 random bytes shifted right by one bit.
} // namespace

// 32 random bytes written as 64 hex characters, which can go into a header without quoting.
std::string new_scrape_token()
{
    std::array<unsigned char, 32> bytes{};
    if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1)
        throw OpenSslError("Could not make a scrape token");
    return to_hex(bytes.data(), bytes.size());
}

namespace
{

Asn1IntegerPtr random_serial()
{
    // X.509 allows serial numbers of up to 20 bytes. Shifting out one bit keeps the top bit clear,
    // so the encoding needs no 21st byte to show that the number is positive.
    std::array<unsigned char, 20> bytes{};
    BignumPtr number(BN_new());
    if (!number)
        throw OpenSslError("Could not make the certificate serial number");
    do
    {
        if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1 ||
            BN_bin2bn(bytes.data(), static_cast<int>(bytes.size()), number.get()) == nullptr ||
            BN_rshift1(number.get(), number.get()) != 1)
            throw OpenSslError("Could not make the certificate serial number");
    } while (BN_is_zero(number.get()));
    Asn1IntegerPtr serial(BN_to_ASN1_INTEGER(number.get(), nullptr));
    if (!serial)
        throw OpenSslError("Could not make the certificate serial number");
    return serial;
}

// Makes a self-signed version 3 certificate: subject and issuer are the same name, and the key
// that signs is the one it certifies. The key is only borrowed and stays with the caller.
X509Ptr build_certificate(EVP_PKEY* key, const std::set<std::string>& names)
{
    X509Ptr certificate(X509_new());
    if (!certificate || X509_set_version(certificate.get(), X509_VERSION_3) != 1)
        throw OpenSslError("Could not build the certificate");
    const Asn1IntegerPtr serial = random_serial();
    if (X509_set_serialNumber(certificate.get(), serial.get()) != 1)
        throw OpenSslError("Could not build the certificate");

    X509NamePtr name(X509_NAME_new());
    if (!name ||
        X509_NAME_add_entry_by_NID(name.get(), NID_commonName, MBSTRING_UTF8,
                                   reinterpret_cast<const unsigned char*>(SUBJECT), -1, -1, 0) != 1 ||
        X509_set_subject_name(certificate.get(), name.get()) != 1 ||
        X509_set_issuer_name(certificate.get(), name.get()) != 1)
        throw OpenSslError("Could not build the certificate");

    std::time_t issued = std::time(nullptr);
    // Both times are offsets in days and seconds from the same `issued` moment: five minutes
    // before it and 365 days after it.
    if (X509_time_adj_ex(X509_getm_notBefore(certificate.get()), 0, -BACKDATE_SECONDS, &issued) == nullptr ||
        X509_time_adj_ex(X509_getm_notAfter(certificate.get()), VALID_DAYS, 0, &issued) == nullptr)
        throw OpenSslError("Could not set the certificate validity");

    if (X509_set_pubkey(certificate.get(), key) != 1)
        throw OpenSslError("Could not build the certificate");
    const GeneralNamesPtr alt_names = subject_alt_names(names);
    // The add1 call encodes the names into the certificate, so `alt_names` is still owned and
    // freed here. The 0 marks the extension as not critical.
    if (X509_add1_ext_i2d(certificate.get(), NID_subject_alt_name, alt_names.get(), 0, X509V3_ADD_DEFAULT) != 1)
        throw OpenSslError("Could not add the certificate names");
    // Signing comes last because the signature covers all the fields set above; a later change
    // would invalidate it.
    if (X509_sign(certificate.get(), key, EVP_sha256()) <= 0)
        throw OpenSslError("Could not sign the certificate");
    return certificate;
}

// The data pointer refers to memory owned by the BIO, so the text is copied out before the caller
// frees it.
std::string bio_contents(BIO* bio)
{
    char* data = nullptr;
    const long size = BIO_get_mem_data(bio, &data);
    if (size < 0 || (size > 0 && data == nullptr))
        throw OpenSslError("Could not write PEM");
    return std::string(data, static_cast<std::size_t>(size));
}

// No cipher is given, so the PEM holds the key unencrypted. certificate_files wipes this text
// after writing it.
std::string key_pem(EVP_PKEY* key)
{
    BioPtr bio(BIO_new(BIO_s_mem()));
    if (!bio || PEM_write_bio_PKCS8PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) != 1)
        throw OpenSslError("Could not write the private key");
    return bio_contents(bio.get());
}

std::string certificate_pem(X509* certificate)
{
    BioPtr bio(BIO_new(BIO_s_mem()));
    if (!bio || PEM_write_bio_X509(bio.get(), certificate) != 1)
        throw OpenSslError("Could not write the certificate");
    return bio_contents(bio.get());
}

std::string read_file(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        throw std::runtime_error("Could not read " + path.string());
    std::ostringstream out;
    out << in.rdbuf();
    // Only a read error counts here. An empty file gives an empty string, and the PEM parser then
    // rejects it.
    if (in.bad())
        throw std::runtime_error("Could not read " + path.string());
    return out.str();
}

// True when the stored certificate is valid for more than another 7 days. Throws with
// the PEM parser's reason when the file is no certificate.
bool still_valid(const std::filesystem::path& path)
{
    const std::string pem = read_file(path);
    BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    if (!bio)
        throw OpenSslError("Could not read " + path.string());
    X509Ptr certificate(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
    if (!certificate)
        throw OpenSslError("Could not read the certificate " + path.string());
    std::time_t limit = std::time(nullptr) + RENEW_SECONDS;
    // X509_cmp_time keeps 0 for an error and reports equal times as -1, so a certificate ending
    // exactly at the limit is due for renewal.
    const int order = X509_cmp_time(X509_get0_notAfter(certificate.get()), &limit);
    if (order == 0)
        throw OpenSslError("Could not read the validity of the certificate " + path.string());
    return order > 0;
}

} // namespace

// The result is the salt and digest in hex joined by a colon, 32 + 1 + 64 = 97 characters. A new
// salt each time makes equal passwords give different hashes. The iteration count is not stored,
// so password_matches must be given the same one.
std::string password_hash(const std::string& password, int iterations)
{
    std::array<unsigned char, SALT_BYTES> salt{};
    if (RAND_bytes(salt.data(), static_cast<int>(salt.size())) != 1)
        throw OpenSslError("Could not make a random salt");
    const std::optional<std::string> digest = pbkdf2_hex(password, salt.data(), salt.size(), iterations);
    if (!digest)
        throw OpenSslError("Could not hash the password");
    return to_hex(salt.data(), salt.size()) + ":" + *digest;
}

// Hashes the password with the stored salt and compares the hex texts. A stored value of the wrong
// shape gives false, not an error, so a damaged hash matches no password.
bool password_matches(const std::string& password, const std::string& encoded, int iterations) noexcept
{
    try
    {
        const std::size_t colon = encoded.find(':');
        // Exactly one colon is allowed: salt before it, digest after it.
        if (colon == std::string::npos || encoded.find(':', colon + 1) != std::string::npos)
            return false;
        const std::string_view stored(encoded.data() + colon + 1, encoded.size() - colon - 1);
        if (std::any_of(stored.begin(), stored.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; }))
            return false;
        const auto salt = from_hex(std::string_view(encoded.data(), colon));
        if (!salt)
            return false;
        const std::optional<std::string> digest = pbkdf2_hex(password, salt->data(), salt->size(), iterations);
        // The sizes must be equal before CRYPTO_memcmp, which reads the full length from both
        // sides. The new digest is lower-case, so a stored one in upper case does not match.
        if (!digest || digest->size() != stored.size())
            return false;
        return CRYPTO_memcmp(digest->data(), stored.data(), stored.size()) == 0;
    }
    catch (const std::bad_alloc&)
    {
        // Only the salt and digest buffers can fail; a check that cannot run lets nobody in.
        return false;
    }
}

// Layers DEFAULTS, then `previous`, then `values`, and checks the merged result. The arguments
// stay unchanged, and the first broken rule throws UserError.
Json validate_settings(const Json& values, const Json& previous)
{
    Json config = DEFAULTS;
    if (previous.is_object())
        for (const auto& [key, value] : previous.items())
            config[key] = value;
    // Only keys known to DEFAULTS are taken from the new values. A submitted password_hash is
    // ignored, so the hash can change only through the "password" field below.
    if (values.is_object())
        for (const auto& [key, value] : DEFAULTS.items())
            if (key != "password_hash" && values.contains(key))
                config[key] = values.at(key);

    // Checked first because the get<bool>() calls further down rely on these four being booleans.
    for (const char* key : {"enabled", "https", "force_https", "require_login"})
        require_boolean(config, key);

    for (const char* key : {"http_port", "https_port"})
    {
        const long long port = parse_integer(config.at(key), key);
        if (port < 1 || port > 65535)
            throw UserError("Server ports must be between 1 and 65535.");
        // Stores a number even when the form sent text: " 8080 " becomes 8080. Without this, the
        // comparison of the two ports below could miss "8443" against 8443.
        config[key] = static_cast<int>(port);
    }

    const Json& bind = config.at("bind");
    if (!bind.is_string() || !is_ipv4_literal(bind.get<std::string>()))
        throw UserError("bind must be an IPv4 address such as 127.0.0.1.");

    const bool https = config.at("https").get<bool>();
    // Equal ports are accepted while HTTPS is off.
    if (https && config.at("http_port") == config.at("https_port"))
        throw UserError("HTTP and HTTPS need different ports.");
    if (config.at("force_https").get<bool>() && !https)
        throw UserError("Enable HTTPS before forcing HTTPS.");

    config["username"] = require_trimmed_string(config, "username", "Invalid username.");
    config["cert_file"] = require_trimmed_string(config, "cert_file", "Invalid cert_file.");
    config["key_file"] = require_trimmed_string(config, "key_file", "Invalid key_file.");

    // A missing, null or empty password leaves the stored hash as it is, so a form can be saved
    // without typing it again.
    if (values.is_object() && values.contains("password") && is_truthy(values.at("password")))
    {
        const Json& password = values.at("password");
        if (!password.is_string())
            throw UserError("Use an admin password of 8–256 characters.");
        const std::size_t length = utf8_length(password.get_ref<const std::string&>());
        if (length < 8 || length > 256)
            throw UserError("Use an admin password of 8–256 characters.");
        config["password_hash"] = password_hash(password.get<std::string>());
    }

    // Runs after the hash is set, so a user name and first password sent together with the login
    // switch are accepted in one step.
    if (config.at("enabled").get<bool>() && config.at("require_login").get<bool>() &&
        (config.at("username").get_ref<const std::string&>().empty() || !non_empty_string(config.at("password_hash"))))
        throw UserError("Set an admin username and password before enabling login.");

    // Compares two emptiness flags, so it throws when exactly one of the paths is blank.
    if (config.at("cert_file").get_ref<const std::string&>().empty() !=
        config.at("key_file").get_ref<const std::string&>().empty())
        throw UserError("Provide both certificate and private key paths, or leave both blank.");

    return config;
}

// Asks for the current password only when the change would set a new one or turn login off.
// Without a stored hash there is nothing to check against, so the first password can be set
// freely.
void check_current_password(const Json& values, const Json& previous, const Json& current, int iterations)
{
    const Json stored = previous.is_object() ? previous.value("password_hash", Json("")) : Json("");
    if (!non_empty_string(stored) || !values.is_object())
        return;
    const bool new_password = values.contains("password") && is_truthy(values.at("password"));
    const auto login = values.find("require_login");
    // `previous` must be an object here, since otherwise the stored hash would be empty and the
    // function would have returned. A missing require_login counts as on, so turning it off still
    // needs the password.
    const bool login_off =
        login != values.end() && *login == false && previous.value("require_login", Json(true)) != false;
    if (!new_password && !login_off)
        return;
    if (!current.is_string() || !password_matches(current.get<std::string>(), stored.get<std::string>(), iterations))
        throw UserError("Current password is incorrect.");
}

// Collects the names and addresses that the generated certificate should cover. The set removes
// duplicates, such as a bind address that is also found on an interface.
std::set<std::string> local_hosts(const std::string& bind)
{
    std::set<std::string> hosts{"localhost", "127.0.0.1"};
    const std::string name = platform::host_name();
    // Host names do not depend on case, so lowering them lets two spellings of one name merge.
    if (!name.empty())
        hosts.insert(lower(name));
    if (const std::string fqdn = platform::fully_qualified_host_name(); !fqdn.empty())
        hosts.insert(lower(fqdn));
    if (bind != "0.0.0.0")
        hosts.insert(bind);
    for (std::string& address : platform::resolve_ipv4(name))
        hosts.insert(std::move(address));
    // On Windows the host-name lookup lists every adapter's address; elsewhere /etc/hosts
    // usually answers with a loopback alias, so the interfaces are asked directly.
    for (std::string& address : platform::interface_ipv4_addresses())
        hosts.insert(std::move(address));
    return hosts;
}

// Returns the certificate path first and the key path second. Configured paths are passed on
// without opening the files; otherwise the pair in `folder` is reused or made anew.
std::pair<std::string, std::string> certificate_files(const Json& config, const std::filesystem::path& folder)
{
    const Json& cert_file = config.contains("cert_file") ? config.at("cert_file") : DEFAULTS.at("cert_file");
    if (non_empty_string(cert_file))
    {
        const Json& key_file = config.contains("key_file") ? config.at("key_file") : DEFAULTS.at("key_file");
        return {cert_file.get<std::string>(), key_file.is_string() ? key_file.get<std::string>() : std::string()};
    }

    std::filesystem::create_directories(folder);
    const std::filesystem::path cert_path = folder / CERT_NAME;
    const std::filesystem::path key_path = folder / KEY_NAME;
    // Both files must exist, as neither is of use alone; if one is missing, both are replaced. A
    // stored certificate that cannot be parsed makes still_valid throw, so it is reported and not
    // overwritten.
    if (std::filesystem::exists(cert_path) && std::filesystem::exists(key_path) && still_valid(cert_path))
        return {cert_path.string(), key_path.string()};

    const Json& bind = config.contains("bind") ? config.at("bind") : DEFAULTS.at("bind");
    const EvpPkeyPtr key = generate_rsa_key();
    const X509Ptr certificate = build_certificate(
        key.get(), local_hosts(bind.is_string() ? bind.get<std::string>() : std::string("127.0.0.1")));
    std::string key_text = key_pem(key.get());
    const std::string cert_text = certificate_pem(certificate.get());
    try
    {
        platform::write_private_file(key_path, key_text);
    }
    catch (...)
    {
        // The key text is wiped on this path as well as after a successful write, so a failed
        // write does not leave it in this buffer.
        OPENSSL_cleanse(key_text.data(), key_text.size());
        throw;
    }
    OPENSSL_cleanse(key_text.data(), key_text.size());
    platform::write_private_file(cert_path, cert_text);
    return {cert_path.string(), key_path.string()};
}

// SHA-256 of the certificate as upper-case hex pairs with colons, 64 + 31 = 95 characters. It
// creates no certificate: with HTTPS off, or a file that is missing or unreadable, the result is
// empty.
std::string certificate_fingerprint(const Json& config, const std::filesystem::path& folder)
{
    if (config.value("https", DEFAULTS.at("https")) != true)
        return {};
    const Json cert_file = config.value("cert_file", Json(""));
    const std::filesystem::path path =
        non_empty_string(cert_file) ? std::filesystem::path(cert_file.get<std::string>()) : folder / CERT_NAME;
    std::string pem;
    try
    {
        pem = read_file(path);
    }
    catch (const std::exception&)
    {
        return {};
    }
    BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    X509Ptr certificate(bio ? PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr) : nullptr);
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned int length = 0;
    if (!certificate || X509_digest(certificate.get(), EVP_sha256(), digest.data(), &length) != 1)
    {
        // The failure is answered with an empty string, so its OpenSSL errors are removed from the
        // queue and cannot show up in a later message.
        ERR_clear_error();
        return {};
    }
    constexpr char DIGITS[] = "0123456789ABCDEF";
    std::string text;
    for (unsigned int i = 0; i < length; ++i)
    {
        // The colon goes before each byte but the first: 0x0A, 0xFF gives "0A:FF".
        if (i > 0)
            text += ':';
        text += DIGITS[digest[i] >> 4];
        text += DIGITS[digest[i] & 0x0F];
    }
    return text;
}

} // namespace hopwatch
