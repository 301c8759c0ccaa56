#include "trace/destinations.h"

#include "common/user_error.h"

#include <gtest/gtest.h>

namespace hopwatch::testing
{
namespace
{

// Internationalized names go through Windows' IdnToAscii in this build instead of libidn: the same
// IDNA 2003 answers, and the same refusals.
TEST(DestinationsTest, InternationalizedNamesBecomeTheirAsciiForm)
{
    struct Case
    {
        std::string text;
        std::vector<Destination> expected;
    };
    const Case cases[] = {
        {"b\u00fccher.example", {{"xn--bcher-kva.example", 443}}},
        {"B\u00dcCHER.example:80", {{"xn--bcher-kva.example", 80}}},
        {"\u4f8b\u3048\u3002\u30c6\u30b9\u30c8", {{"xn--r8jz45g.xn--zckzah", 443}}},
        {"stra\u00dfe.example", {{"strasse.example", 443}}},
        {"xn--bcher-kva.example", {{"xn--bcher-kva.example", 443}}},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(parse_targets(c.text), c.expected);
    }
    // A label longer than 63 characters once converted.
    try
    {
        parse_targets(std::string(60, 'a') + "\u00fc\u00fc.example");
        ADD_FAILURE() << "accepted";
    }
    catch (const UserError& error)
    {
        EXPECT_EQ(std::string(error.what()).rfind("Invalid target ", 0), 0u) << error.what();
    }
}

} // namespace
} // namespace hopwatch::testing
