/*
 * Pins down which IPv4 addresses are taken from nslookup output and how a report's title block is
 * laid out. The lookup cases pair raw tool text with the expected address list, while the heading
 * cases compare the complete string, line breaks included.
 */
#include "trace/destinations.h"

#include <gtest/gtest.h>

namespace hopwatch
{
namespace
{

struct LookupCase
{
    const char* name;
    std::string output;
    std::vector<std::string> expected;
};

TEST(NslookupIpv4, ReadsOnlyTheAnswerAddresses)
{
    const LookupCase cases[] = {
        {"no name line", "Server:  dns.example\r\nAddress:  192.0.2.53\r\n\r\n*** No answer\r\n", {}},
        {"windows single",
         "Server:  dns.example\r\nAddress:  192.0.2.53\r\n\r\nNon-authoritative answer:\r\nName:    a.test\r\n"
         "Address:  192.0.2.1\r\n",
         {"192.0.2.1"}},
        {"windows multi-address block with IPv6 and aliases",
         "Server:  dns.example\r\nAddress:  192.0.2.53\r\n\r\nName:    a.test\r\nAddresses:  2001:db8::1\r\n"
         "\t  192.0.2.1\r\n\t  192.0.2.2\r\nAliases:  www.a.test\r\n\t  192.0.2.99\r\n",
         {"192.0.2.1", "192.0.2.2"}},
        {"linux format, same address under two names",
         "Server:\t\t192.0.2.53\nAddress:\t192.0.2.53#53\n\nNon-authoritative answer:\nName:\ta.test\n"
         "Address: 192.0.2.1\nName:\tb.test\nAddress: 192.0.2.1\nName:\tb.test\nAddress: 2001:db8::2\n",
         {"192.0.2.1"}},
        {"letter case, blanks before colon, lone CR",
         "name :  a.test\rADDRESS :  192.0.2.7 192.0.2.8\r",
         {"192.0.2.7", "192.0.2.8"}},
        {"strict literals only",
         "Name: a.test\nAddresses: 010.0.0.1 1.2.3 1.2.3.4.5 256.1.1.1 192.0.2.1#53 0.0.0.0\n",
         {"0.0.0.0"}},
        {"unindented line ends the block", "Name: a.test\nAddress: 192.0.2.1\n192.0.2.2\n  192.0.2.3\n", {"192.0.2.1"}},
        {"Names is not Name", "Names: x\nAddress: 192.0.2.1\n", {}},
    };
    for (const LookupCase& c : cases)
    {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(nslookup_ipv4(c.output), c.expected);
    }
}

TEST(TargetHeading, CentresTheTitleInHyphens)
{
    const std::string rule55(55, '-');
    // The title row is filled up to 55 characters: a title of 11 leaves 44 hyphens, 22 on each
    // side.
    EXPECT_EQ(target_heading("example.com"), "\n" + rule55 + "\n" + std::string(22, '-') + "example.com" +
                                                 std::string(22, '-') + "\n" + rule55 + "\n\n");
    // With 12 characters 43 hyphens are left, and the odd one goes to the right: 21 and 22.
    EXPECT_EQ(target_heading("example.comm"), "\n" + rule55 + "\n" + std::string(21, '-') + "example.comm" +
                                                  std::string(22, '-') + "\n" + rule55 + "\n\n");

    const std::string fifty(50, 'x');
    const std::string rule60(60, '-');
    // A long title still gets five hyphens on each side, so the rules grow with it: 50 + 10 = 60.
    EXPECT_EQ(target_heading(fifty), "\n" + rule60 + "\n-----" + fifty + "-----\n" + rule60 + "\n\n");

    // The em dash is one character, not three bytes: 23 characters leave 16 and 16.
    const std::string title = "dns.google \xE2\x80\x94 DNS Lookup";
    ASSERT_EQ(title.size(), 25u);
    EXPECT_EQ(target_heading(title),
              "\n" + rule55 + "\n" + std::string(16, '-') + title + std::string(16, '-') + "\n" + rule55 + "\n\n");

    EXPECT_EQ(target_heading(""), "\n" + rule55 + "\n" + rule55 + "\n" + rule55 + "\n\n");
}

} // namespace
} // namespace hopwatch
