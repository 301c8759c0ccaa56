#include "common/hex.h"
#include "common/url.h"

#include <gtest/gtest.h>

#include <cctype>
#include <string>

namespace hopwatch
{
namespace
{

TEST(Hex, ValuesOfDigitsInEitherCase)
{
    const std::string digits = "0123456789abcdef";
    for (std::size_t i = 0; i < digits.size(); ++i)
    {
        SCOPED_TRACE(digits[i]);
        EXPECT_EQ(hex_value(digits[i]), static_cast<int>(i));
        EXPECT_EQ(hex_value(static_cast<char>(std::toupper(static_cast<unsigned char>(digits[i])))),
                  static_cast<int>(i));
    }
    for (char c : {'g', 'G', '/', ':', '@', '`', ' ', '\0', '\xC3'})
    {
        SCOPED_TRACE(static_cast<int>(c));
        EXPECT_EQ(hex_value(c), -1);
    }
}

TEST(Url, HostOfEveryForm)
{
    struct Case
    {
        const char* url;
        const char* host;
    };
    const Case cases[] = {
        {"https://ipinfo.io/json", "ipinfo.io"},
        {"https://api.ipify.org/", "api.ipify.org"},
        {"http://127.0.0.1:8080/json?x=1", "127.0.0.1"},
        {"http://[::1]:8080/", "::1"},
        {"https://user:secret@example.org:8443/a", "example.org"},
        {"https://a@b@example.org/", "example.org"},
        {"https://example.org?q=/x", "example.org"},
        {"https://example.org#top", "example.org"},
        {"example.org/path", "example.org"},
        {"https://[2001:db8::1", "2001:db8::1"}, // bracket never closed
        {"https://", ""},
        {"", ""},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.url);
        EXPECT_EQ(url_host(c.url), c.host);
    }
}

} // namespace
} // namespace hopwatch
