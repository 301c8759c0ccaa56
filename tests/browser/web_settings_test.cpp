#include "browser/openssl_handles.h"
#include "browser/web_settings.h"
#include "common/user_error.h"
#include "platform/host_addresses.h"
#include "trace/destinations.h"

#include <gtest/gtest.h>

#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <sstream>

namespace hopwatch
{
namespace
{

namespace fs = std::filesystem;

std::string repeat(const std::string& piece, int count)
{
    std::string out;
    for (int i = 0; i < count; ++i)
        out += piece;
    return out;
}

// The settings of a user who has already set a password.
const Json& current_settings()
{
    static const Json settings = [] {
        Json config = DEFAULTS;
        config["password_hash"] = password_hash("correct horse");
        return config;
    }();
    return settings;
}

struct Rejected
{
    const char* label;
    Json values;
    Json previous;
    std::string message;
};

TEST(ValidateSettings, RejectsEachRuleWithItsMessageInOrder)
{
    const Json current = current_settings();
    Json without_hash = DEFAULTS;
    const std::string length = "Use an admin password of 8–256 characters.";
    const std::string login = "Set an admin username and password before enabling login.";
    const std::vector<Rejected> cases = {
        {"enabled text", {{"enabled", "yes"}}, current, "enabled must be a checkbox value."},
        {"https number", {{"https", 1}}, current, "https must be a checkbox value."},
        {"force_https null", {{"force_https", nullptr}}, current, "force_https must be a checkbox value."},
        {"require_login text", {{"require_login", "true"}}, current, "require_login must be a checkbox value."},
        {"first checkbox wins", {{"require_login", 0}, {"https", 0}}, current, "https must be a checkbox value."},
        {"checkbox before port", {{"enabled", 1}, {"http_port", "x"}}, current, "enabled must be a checkbox value."},
        {"port text", {{"http_port", "abc"}}, current, "http_port must be a whole number."},
        {"port fraction", {{"https_port", 4.5}}, current, "https_port must be a whole number."},
        {"port fraction text", {{"http_port", "80.0"}}, current, "http_port must be a whole number."},
        {"port boolean", {{"http_port", true}}, current, "http_port must be a whole number."},
        {"port empty", {{"https_port", ""}}, current, "https_port must be a whole number."},
        {"port zero", {{"http_port", 0}}, current, "Server ports must be between 1 and 65535."},
        {"port 65536", {{"https_port", 65536}}, current, "Server ports must be between 1 and 65535."},
        {"port 65536 text", {{"https_port", "65536"}}, current, "Server ports must be between 1 and 65535."},
        {"port negative text", {{"http_port", "-1"}}, current, "Server ports must be between 1 and 65535."},
        {"port huge text",
         {{"http_port", "99999999999999999999999"}},
         current,
         "Server ports must be between 1 and 65535."},
        {"http port checked first",
         {{"http_port", 0}, {"https_port", "x"}},
         current,
         "Server ports must be between 1 and 65535."},
        {"port before bind",
         {{"http_port", "0"}, {"bind", "localhost"}},
         current,
         "Server ports must be between 1 and 65535."},
        {"bind name", {{"bind", "localhost"}}, current, "bind must be an IPv4 address such as 127.0.0.1."},
        {"bind ipv6", {{"bind", "::1"}}, current, "bind must be an IPv4 address such as 127.0.0.1."},
        {"bind leading zero", {{"bind", "010.0.0.1"}}, current, "bind must be an IPv4 address such as 127.0.0.1."},
        {"bind three parts", {{"bind", "10.0.1"}}, current, "bind must be an IPv4 address such as 127.0.0.1."},
        {"bind five parts", {{"bind", "1.2.3.4.5"}}, current, "bind must be an IPv4 address such as 127.0.0.1."},
        {"bind octet 256", {{"bind", "256.0.0.1"}}, current, "bind must be an IPv4 address such as 127.0.0.1."},
        {"bind blank", {{"bind", " 127.0.0.1"}}, current, "bind must be an IPv4 address such as 127.0.0.1."},
        {"bind number", {{"bind", 2130706433}}, current, "bind must be an IPv4 address such as 127.0.0.1."},
        {"bind before equal ports",
         {{"bind", "x"}, {"http_port", 7465}},
         current,
         "bind must be an IPv4 address such as 127.0.0.1."},
        {"equal ports with https", {{"http_port", 7465}}, current, "HTTP and HTTPS need different ports."},
        {"equal ports as text and number", {{"http_port", "7465"}}, current, "HTTP and HTTPS need different ports."},
        {"force without https", {{"https", false}}, current, "Enable HTTPS before forcing HTTPS."},
        {"force without https, equal ports",
         {{"https", false}, {"http_port", 7465}},
         current,
         "Enable HTTPS before forcing HTTPS."},
        {"username number", {{"username", 5}}, current, "Invalid username."},
        {"cert_file list", {{"cert_file", Json::array()}}, current, "Invalid cert_file."},
        {"key_file null", {{"key_file", nullptr}}, current, "Invalid key_file."},
        {"username before password", {{"username", false}, {"password", "x"}}, current, "Invalid username."},
        {"password 7", {{"password", "1234567"}}, current, length},
        {"password 7 non-ASCII", {{"password", repeat("é", 7)}}, current, length},
        {"password 257", {{"password", repeat("a", 257)}}, current, length},
        {"password 257 non-ASCII", {{"password", repeat("é", 257)}}, current, length},
        {"password number", {{"password", 12345678}}, current, length},
        {"password blanks count", {{"password", "   "}}, current, length},
        {"login without hash", {{"enabled", true}}, without_hash, login},
        {"login with blank username", {{"enabled", true}, {"username", "   "}}, current, login},
        {"short password before login rule", {{"enabled", true}, {"password", "short"}}, without_hash, length},
        {"only cert_file",
         {{"cert_file", "/tmp/cert.pem"}},
         current,
         "Provide both certificate and private key paths, or leave both blank."},
        {"only key_file",
         {{"key_file", "/tmp/key.pem"}},
         current,
         "Provide both certificate and private key paths, or leave both blank."},
        {"key_file blank after trim",
         {{"cert_file", "a.pem"}, {"key_file", "  "}},
         current,
         "Provide both certificate and private key paths, or leave both blank."},
    };
    for (const Rejected& test : cases)
    {
        SCOPED_TRACE(test.label);
        const Json before = test.previous;
        try
        {
            (void)validate_settings(test.values, test.previous);
            ADD_FAILURE() << "accepted";
        }
        catch (const UserError& error)
        {
            EXPECT_EQ(error.what(), test.message);
        }
        EXPECT_EQ(test.previous, before);
    }
}

TEST(ValidateSettings, EmptyValuesKeepCurrentSettings)
{
    const Json current = current_settings();
    EXPECT_EQ(validate_settings(Json::object(), current), current);
    EXPECT_EQ(validate_settings(Json::object(), nullptr), DEFAULTS);
}

TEST(ValidateSettings, AcceptsAndNormalises)
{
    const Json current = current_settings();
    const Json copy = current;

    Json result = validate_settings(
        {{"https", false}, {"force_https", false}, {"http_port", 7464}, {"https_port", 7464}}, current);
    EXPECT_EQ(result["http_port"], 7464);
    EXPECT_EQ(result["https_port"], 7464);

    result = validate_settings({{"http_port", " 8080 "}, {"https_port", "+8443"}, {"bind", "0.0.0.0"}}, current);
    EXPECT_EQ(result["http_port"], 8080);
    EXPECT_TRUE(result["http_port"].is_number_integer());
    EXPECT_EQ(result["https_port"], 8443);
    EXPECT_EQ(result["bind"], "0.0.0.0");

    result = validate_settings({{"http_port", 1}, {"https_port", 65535}}, current);
    EXPECT_EQ(result["https_port"], 65535);

    result = validate_settings({{"enabled", true}, {"require_login", false}}, DEFAULTS);
    EXPECT_EQ(result["enabled"], true);

    result =
        validate_settings({{"username", "  bob \t"}, {"cert_file", " /c.pem "}, {"key_file", "/k.pem\n"}}, current);
    EXPECT_EQ(result["username"], "bob");
    EXPECT_EQ(result["cert_file"], "/c.pem");
    EXPECT_EQ(result["key_file"], "/k.pem");

    // A stored hash is never taken from the submission; unknown submitted keys are dropped.
    result = validate_settings({{"password_hash", "00:00"}, {"surprise", 1}, {"password", ""}}, current);
    EXPECT_EQ(result["password_hash"], current["password_hash"]);
    EXPECT_FALSE(result.contains("surprise"));
    result = validate_settings({{"password", nullptr}}, current);
    EXPECT_EQ(result["password_hash"], current["password_hash"]);

    // Keys of the stored settings that the defaults lack are carried along.
    Json previous = current;
    previous["legacy"] = "kept";
    result = validate_settings({{"enabled", true}}, previous);
    EXPECT_EQ(result["legacy"], "kept");
    EXPECT_FALSE(previous.contains("password"));
    EXPECT_EQ(current, copy);
}

TEST(ValidateSettings, NewPasswordIsHashedCountingCharacters)
{
    const Json current = current_settings();
    const std::string eight = "12345678";
    const Json first = validate_settings({{"password", eight}, {"enabled", true}}, DEFAULTS);
    ASSERT_TRUE(first["password_hash"].is_string());
    EXPECT_TRUE(password_matches(eight, first["password_hash"]));

    // 256 characters of two bytes each: 512 bytes, still accepted.
    const std::string long_password = repeat("é", 256);
    const Json second = validate_settings({{"password", long_password}}, current);
    EXPECT_NE(second["password_hash"], current["password_hash"]);
    EXPECT_TRUE(password_matches(long_password, second["password_hash"]));

    // Passwords are not trimmed.
    const Json third = validate_settings({{"password", " spaced out "}}, current);
    EXPECT_TRUE(password_matches(" spaced out ", third["password_hash"]));
    EXPECT_FALSE(password_matches("spaced out", third["password_hash"]));
}

TEST(PasswordHash, FormAndFreshSalt)
{
    const std::string first = password_hash("secret password");
    const std::string second = password_hash("secret password");
    for (const std::string& hash : {first, second})
    {
        ASSERT_EQ(hash.size(), 97U);
        EXPECT_EQ(hash[32], ':');
        EXPECT_TRUE(std::all_of(hash.begin(), hash.end(),
                                [](char c) { return c == ':' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }));
    }
    EXPECT_NE(first.substr(0, 32), second.substr(0, 32));
    EXPECT_NE(first, second);
}

// The digest computed here independently, with OpenSSL's PBKDF2 at the fixed count.
std::string reference_digest(const std::string& password, const std::vector<unsigned char>& salt)
{
    unsigned char out[32];
    EXPECT_EQ(PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()), salt.data(),
                                static_cast<int>(salt.size()), 600000, EVP_sha256(), 32, out),
              1);
    std::string hex;
    char digit[3];
    for (unsigned char byte : out)
    {
        std::snprintf(digit, sizeof digit, "%02x", byte);
        hex += digit;
    }
    return hex;
}

TEST(PasswordMatches, KnownVectorAndMalformedForms)
{
    const std::vector<unsigned char> salt = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77,
                                             0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff};
    const std::string password = "pässwörd";
    const std::string digest = reference_digest(password, salt);
    // The same figure as `openssl kdf -kdfopt iter:600000 ... PBKDF2` gives for "password".
    EXPECT_EQ(reference_digest("password", salt), "8cb706e2cabf91c72c10ab9524294fa38f247d34f3f93842bcb05b8aaa66d334");
    const std::string stored = "00112233445566778899aabbccddeeff:" + digest;

    EXPECT_TRUE(password_matches(password, stored));
    EXPECT_TRUE(password_matches(password, "00112233445566778899AABBCCDDEEFF:" + digest));
    EXPECT_FALSE(password_matches("pässwörd ", stored));
    EXPECT_FALSE(password_matches("", stored));

    std::string non_ascii_digest = stored;
    non_ascii_digest.replace(non_ascii_digest.size() - 2, 2, "é");
    const struct
    {
        const char* label;
        std::string encoded;
    } malformed[] = {
        {"empty", ""},
        {"no colon", "00112233445566778899aabbccddeeff" + digest},
        {"two colons", "00112233445566778899aabbccddeeff:" + digest + ":"},
        {"bad hex salt", "0011223344556677889gaabbccddeeff:" + digest},
        {"odd salt", "0011223344556677889aabbccddeeff:" + digest},
        {"non-ASCII digest", non_ascii_digest},
        {"upper-case digest", "00112233445566778899aabbccddeeff:" +
                                  [&] {
                                      std::string upper = digest;
                                      std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
                                      return upper;
                                  }()},
        {"short digest", "00112233445566778899aabbccddeeff:" + digest.substr(2)},
        {"colon only", ":"},
    };
    for (const auto& test : malformed)
    {
        SCOPED_TRACE(test.label);
        EXPECT_FALSE(password_matches(password, test.encoded));
    }
}

TEST(LocalHosts, NamesThisComputer)
{
    const std::set<std::string> hosts = local_hosts("127.0.0.1");
    EXPECT_TRUE(hosts.count("localhost"));
    EXPECT_TRUE(hosts.count("127.0.0.1"));
    std::string name = platform::host_name();
    std::transform(name.begin(), name.end(), name.begin(), ::tolower);
    ASSERT_FALSE(name.empty());
    EXPECT_TRUE(hosts.count(name));
    for (const std::string& host : hosts)
        EXPECT_FALSE(std::any_of(host.begin(), host.end(), ::isupper)) << host;

    EXPECT_TRUE(local_hosts("10.9.8.7").count("10.9.8.7"));
    EXPECT_FALSE(local_hosts("0.0.0.0").count("0.0.0.0"));
}

class CertificateFiles : public testing::Test
{
protected:
    void SetUp() override
    {
        folder_ = fs::temp_directory_path() /
                  ("hopwatch-tls-" + std::to_string(::getpid()) + "-" +
                   testing::UnitTest::GetInstance()->current_test_info()->name()) /
                  "tls";
        fs::remove_all(folder_.parent_path());
    }
    void TearDown() override { fs::remove_all(folder_.parent_path()); }

    static std::string read(const fs::path& path)
    {
        std::ifstream in(path, std::ios::binary);
        std::ostringstream out;
        out << in.rdbuf();
        return out.str();
    }

    static X509Ptr load_certificate(const fs::path& path)
    {
        const std::string pem = read(path);
        BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
        return X509Ptr(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
    }

    // A small stand-in pair whose certificate ends `seconds_left` from now.
    void write_pair(long seconds_left)
    {
        fs::create_directories(folder_);
        EvpPkeyPtr key(EVP_EC_gen("P-256"));
        ASSERT_TRUE(key);
        X509Ptr cert(X509_new());
        ASSERT_TRUE(X509_set_version(cert.get(), X509_VERSION_3));
        ASSERT_TRUE(X509_gmtime_adj(X509_getm_notBefore(cert.get()), -60));
        ASSERT_TRUE(X509_gmtime_adj(X509_getm_notAfter(cert.get()), seconds_left));
        ASSERT_TRUE(X509_set_pubkey(cert.get(), key.get()));
        ASSERT_GT(X509_sign(cert.get(), key.get(), EVP_sha256()), 0);
        BioPtr cert_bio(BIO_new_file((folder_ / "server-cert.pem").c_str(), "w"));
        ASSERT_TRUE(PEM_write_bio_X509(cert_bio.get(), cert.get()));
        BioPtr key_bio(BIO_new_file((folder_ / "server-key.pem").c_str(), "w"));
        ASSERT_TRUE(PEM_write_bio_PrivateKey(key_bio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr));
    }

    Json config(const std::string& bind = "127.0.0.1") const
    {
        Json result = DEFAULTS;
        result["bind"] = bind;
        return result;
    }

    fs::path folder_;
};

TEST_F(CertificateFiles, IssuesSelfSignedPair)
{
    const auto before = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
    const auto [cert_path, key_path] = certificate_files(config("10.9.8.7"), folder_);
    EXPECT_EQ(cert_path, (folder_ / "server-cert.pem").string());
    EXPECT_EQ(key_path, (folder_ / "server-key.pem").string());
    EXPECT_EQ(fs::status(key_path).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(read(key_path).rfind("-----BEGIN PRIVATE KEY-----\n", 0), 0U);

    X509Ptr cert = load_certificate(cert_path);
    ASSERT_TRUE(cert);
    EXPECT_EQ(X509_get_version(cert.get()), X509_VERSION_3);

    char name[256] = {};
    ASSERT_GT(X509_NAME_get_text_by_NID(X509_get_subject_name(cert.get()), NID_commonName, name, sizeof name), 0);
    EXPECT_STREQ(name, "Hopwatch local server");
    EXPECT_EQ(X509_NAME_entry_count(X509_get_subject_name(cert.get())), 1);
    EXPECT_EQ(X509_NAME_cmp(X509_get_subject_name(cert.get()), X509_get_issuer_name(cert.get())), 0);
    EXPECT_EQ(X509_get_signature_nid(cert.get()), NID_sha256WithRSAEncryption);

    EVP_PKEY* public_key = X509_get0_pubkey(cert.get());
    ASSERT_NE(public_key, nullptr);
    EXPECT_EQ(EVP_PKEY_get_base_id(public_key), EVP_PKEY_RSA);
    EXPECT_EQ(EVP_PKEY_get_bits(public_key), 2048);
    BIGNUM* exponent = nullptr;
    ASSERT_TRUE(EVP_PKEY_get_bn_param(public_key, "e", &exponent));
    BignumPtr exponent_owner(exponent);
    EXPECT_EQ(BN_get_word(exponent), 65537U);
    EXPECT_EQ(X509_verify(cert.get(), public_key), 1);

    BignumPtr serial(ASN1_INTEGER_to_BN(X509_get0_serialNumber(cert.get()), nullptr));
    ASSERT_TRUE(serial);
    EXPECT_FALSE(BN_is_negative(serial.get()));
    EXPECT_FALSE(BN_is_zero(serial.get()));
    EXPECT_LE(BN_num_bits(serial.get()), 159);

    int day = 0;
    int seconds = 0;
    std::time_t now = before;
    ASSERT_TRUE(ASN1_TIME_diff(&day, &seconds, X509_get0_notBefore(cert.get()), X509_get0_notAfter(cert.get())));
    EXPECT_EQ(day * 86400L + seconds, 365L * 86400 + 300);
    ASN1_TIME* reference = ASN1_TIME_set(nullptr, now);
    ASSERT_TRUE(ASN1_TIME_diff(&day, &seconds, reference, X509_get0_notBefore(cert.get())));
    ASN1_TIME_free(reference);
    EXPECT_NEAR(day * 86400.0 + seconds, -300.0, 30.0);

    // One extension only: the non-critical alternative names, sorted as text.
    ASSERT_EQ(X509_get_ext_count(cert.get()), 1);
    X509_EXTENSION* extension = X509_get_ext(cert.get(), 0);
    EXPECT_EQ(OBJ_obj2nid(X509_EXTENSION_get_object(extension)), NID_subject_alt_name);
    EXPECT_EQ(X509_EXTENSION_get_critical(extension), 0);
    GeneralNamesPtr names(
        static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert.get(), NID_subject_alt_name, nullptr, nullptr)));
    ASSERT_TRUE(names);
    std::vector<std::string> listed;
    for (int i = 0; i < sk_GENERAL_NAME_num(names.get()); ++i)
    {
        const GENERAL_NAME* entry = sk_GENERAL_NAME_value(names.get(), i);
        if (entry->type == GEN_IPADD)
        {
            const ASN1_OCTET_STRING* ip = entry->d.iPAddress;
            ASSERT_EQ(ASN1_STRING_length(ip), 4);
            const unsigned char* b = ASN1_STRING_get0_data(ip);
            listed.push_back(std::to_string(b[0]) + "." + std::to_string(b[1]) + "." + std::to_string(b[2]) + "." +
                             std::to_string(b[3]));
            EXPECT_TRUE(is_ipv4_literal(listed.back()));
        }
        else
        {
            ASSERT_EQ(entry->type, GEN_DNS);
            const ASN1_IA5STRING* dns = entry->d.dNSName;
            listed.emplace_back(reinterpret_cast<const char*>(ASN1_STRING_get0_data(dns)),
                                static_cast<std::size_t>(ASN1_STRING_length(dns)));
            EXPECT_FALSE(is_ipv4_literal(listed.back()));
        }
    }
    EXPECT_TRUE(std::is_sorted(listed.begin(), listed.end()));
    const std::set<std::string> expected = local_hosts("10.9.8.7");
    EXPECT_EQ(std::set<std::string>(listed.begin(), listed.end()), expected);
    EXPECT_EQ(listed.size(), expected.size());
    for (const char* required : {"localhost", "127.0.0.1", "10.9.8.7"})
        EXPECT_NE(std::find(listed.begin(), listed.end(), required), listed.end()) << required;

    // The key belongs to the certificate.
    const std::string key_pem = read(key_path);
    BioPtr key_bio(BIO_new_mem_buf(key_pem.data(), static_cast<int>(key_pem.size())));
    EvpPkeyPtr key(PEM_read_bio_PrivateKey(key_bio.get(), nullptr, nullptr, nullptr));
    ASSERT_TRUE(key);
    EXPECT_EQ(X509_check_private_key(cert.get(), key.get()), 1);
}

TEST_F(CertificateFiles, AllInterfacesBindIsNotAName)
{
    const auto paths = certificate_files(config("0.0.0.0"), folder_);
    X509Ptr cert = load_certificate(paths.first);
    ASSERT_TRUE(cert);
    EXPECT_EQ(X509_check_ip_asc(cert.get(), "0.0.0.0", 0), 0);
    EXPECT_EQ(X509_check_ip_asc(cert.get(), "127.0.0.1", 0), 1);
    EXPECT_EQ(X509_check_host(cert.get(), "localhost", 0, 0, nullptr), 1);
}

TEST_F(CertificateFiles, ReusesPairWithMoreThanSevenDaysLeft)
{
    write_pair(8L * 86400);
    const std::string cert_before = read(folder_ / "server-cert.pem");
    const std::string key_before = read(folder_ / "server-key.pem");
    certificate_files(config(), folder_);
    EXPECT_EQ(read(folder_ / "server-cert.pem"), cert_before);
    EXPECT_EQ(read(folder_ / "server-key.pem"), key_before);
}

TEST_F(CertificateFiles, ReplacesPairWithSevenDaysLeftOrMissingKey)
{
    for (const bool missing_key : {false, true})
    {
        SCOPED_TRACE(missing_key ? "missing key" : "seven days left");
        write_pair(7L * 86400);
        if (missing_key)
        {
            write_pair(300L * 86400);
            fs::remove(folder_ / "server-key.pem");
        }
        const std::string cert_before = read(folder_ / "server-cert.pem");
        const auto [cert_path, key_path] = certificate_files(config(), folder_);
        EXPECT_NE(read(cert_path), cert_before);
        X509Ptr cert = load_certificate(cert_path);
        ASSERT_TRUE(cert);
        EXPECT_EQ(EVP_PKEY_get_base_id(X509_get0_pubkey(cert.get())), EVP_PKEY_RSA);
        EXPECT_TRUE(fs::exists(key_path));
    }
}

TEST_F(CertificateFiles, DamagedCertificateFailsAndIsLeftAlone)
{
    write_pair(300L * 86400);
    {
        std::ofstream out(folder_ / "server-cert.pem", std::ios::binary | std::ios::trunc);
        out << "not a certificate\n";
    }
    const std::string key_before = read(folder_ / "server-key.pem");
    try
    {
        certificate_files(config(), folder_);
        ADD_FAILURE() << "accepted a damaged certificate";
    }
    catch (const std::exception& error)
    {
        EXPECT_NE(std::string(error.what()).find("no start line"), std::string::npos) << error.what();
    }
    EXPECT_EQ(read(folder_ / "server-cert.pem"), "not a certificate\n");
    EXPECT_EQ(read(folder_ / "server-key.pem"), key_before);
}

TEST_F(CertificateFiles, UserPairIsReturnedUntouched)
{
    Json user = config();
    user["cert_file"] = "/nowhere/mine.pem";
    user["key_file"] = "/nowhere/mine.key";
    const auto paths = certificate_files(user, folder_);
    EXPECT_EQ(paths.first, "/nowhere/mine.pem");
    EXPECT_EQ(paths.second, "/nowhere/mine.key");
    EXPECT_FALSE(fs::exists(folder_));
}

// The fingerprint as the openssl program prints it, for the certificate in `path`.
std::string openssl_fingerprint(const fs::path& path)
{
    std::string out;
    if (FILE* pipe = popen(("openssl x509 -noout -fingerprint -sha256 -in '" + path.string() + "'").c_str(), "r"))
    {
        char buffer[256];
        while (std::fgets(buffer, sizeof buffer, pipe) != nullptr)
            out += buffer;
        pclose(pipe);
    }
    const std::size_t equals = out.find('=');
    out = equals == std::string::npos ? std::string() : out.substr(equals + 1);
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r'))
        out.pop_back();
    return out;
}

TEST_F(CertificateFiles, FingerprintOfTheCertificateHttpsServes)
{
    if (!fs::exists("/usr/bin/openssl"))
        GTEST_SKIP() << "needs the openssl program";
    EXPECT_EQ(certificate_fingerprint(config(), folder_), "") << "none before one is made";
    EXPECT_FALSE(fs::exists(folder_)) << "reading the fingerprint makes nothing";
    const auto [cert_path, key_path] = certificate_files(config(), folder_);
    const std::string expected = openssl_fingerprint(cert_path);
    ASSERT_EQ(expected.size(), 95u) << expected;
    EXPECT_EQ(certificate_fingerprint(config(), folder_), expected);

    Json plain = config();
    plain["https"] = false;
    EXPECT_EQ(certificate_fingerprint(plain, folder_), "");
    // The user's own certificate, and one that cannot be read.
    write_pair(300L * 86400);
    const fs::path own = folder_ / "own.pem";
    fs::rename(folder_ / "server-cert.pem", own);
    Json user = config();
    user["cert_file"] = own.string();
    user["key_file"] = (folder_ / "server-key.pem").string();
    EXPECT_EQ(certificate_fingerprint(user, folder_), openssl_fingerprint(own));
    EXPECT_NE(certificate_fingerprint(user, folder_), expected);
    std::ofstream(own, std::ios::trunc) << "not a certificate\n";
    EXPECT_EQ(certificate_fingerprint(user, folder_), "");
}

} // namespace
} // namespace hopwatch
