/*
 * Checks how text typed by a user becomes a list of host and port pairs, and the exact message
 * when it cannot. Tables cover ports, addresses, whole target lists and grouping by host. Beyond
 * them, generated short texts compare the parser with the C library's inet_aton, and the quick
 * path for a single plain target with the full parse. Rejections arrive as UserError, which
 * failure_of turns into text that can be compared.
 */
#include "../support/failure.h"
#include "trace/destinations.h"

#include "common/user_error.h"

#include <gtest/gtest.h>

#ifndef _WIN32
#include <arpa/inet.h>
#endif

#include <functional>
#include <string>
#include <vector>

namespace hopwatch
{
namespace
{

// Appears bare when the default ports are bad, and after "Invalid target '...': " when the port
// inside a target is.
const std::string PORTS_MESSAGE = "TCP ports must be numbers from 1 to 65535, separated by commas.";

// Every text of up to `longest` characters drawn from `alphabet`, the empty one first.
std::vector<std::string> every_text(const std::string& alphabet, std::size_t longest)
{
    // Each round extends the texts of the previous length, found between begin and end. For "ab"
    // and 2 the result is "", a, b, aa, ab, ba, bb.
    std::vector<std::string> texts = {""};
    for (std::size_t begin = 0, length = 1; length <= longest; ++length)
    {
        // Fixed before the loop, since the list grows while it is being read; indexes also stay
        // valid when it reallocates.
        const std::size_t end = texts.size();
        for (std::size_t i = begin; i < end; ++i)
            for (char c : alphabet)
                texts.push_back(texts[i] + c);
        begin = end;
    }
    return texts;
}

TEST(ParsePorts, AcceptsTextIntegersAndLists)
{
    struct Case
    {
        Json value;
        std::vector<int> ports;
    };
    // Ports keep the order in which they first appear and repeats are dropped, so "443, 80, 443"
    // gives 443, 80. Blanks and tabs around a piece are ignored, a leading zero is accepted, and a
    // list may mix numbers and text.
    const std::vector<Case> cases = {
        {"443", {443}},
        {443, {443}},
        {"443, 80, 443", {443, 80}},
        {" 8443 ,\t22 ", {8443, 22}},
        {"0443", {443}},
        {"65535,1", {65535, 1}},
        {Json::array({"80", 443, " 22 "}), {80, 443, 22}},
        {Json::array({80, 80}), {80}},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.value.dump());
        EXPECT_EQ(parse_ports(c.value), c.ports);
    }
}

TEST(ParsePorts, RejectsBadPieces)
{
    // Besides values outside 1 to 65535, an empty piece is an error even at the end of a list, as
    // are signs, inner blanks and fullwidth digits. "000443" fails although "0443" is accepted.
    // JSON booleans, null and fractions are refused rather than converted.
    const std::vector<Json> bad = {"",    "443,", ",80", "0",   "65536", "000443", "44a", "-1",     "4 43",
                                   "+80", 0,      -1,    70000, true,    nullptr,  1.5,   "１２３", Json::array({""})};
    for (const auto& value : bad)
    {
        SCOPED_TRACE(value.dump());
        EXPECT_EQ(failure_of([&] { parse_ports(value); }), PORTS_MESSAGE);
    }
    // An empty list has its own message, while a list holding an empty text counts as a bad piece.
    EXPECT_EQ(failure_of([] { parse_ports(Json::array()); }), "Enter at least one TCP port.");
}

TEST(CanonicalIp, FormatsAddresses)
{
    struct Case
    {
        std::string text;
        std::optional<std::string> canonical;
    };
    const std::vector<Case> cases = {
        {"192.0.2.1", "192.0.2.1"},
        {"0.0.0.0", "0.0.0.0"},
        {"255.255.255.255", "255.255.255.255"},
        {"010.0.0.1", std::nullopt},
        {"256.0.0.1", std::nullopt},
        {"1.2.3", std::nullopt},
        {"1.2.3.4.5", std::nullopt},
        {"1.2.3.", std::nullopt},
        {"1234.1.1.1", std::nullopt},
        {"2001:0DB8:0000:0000:0000:0000:0000:0001", "2001:db8::1"},
        {"2001:db8:0:0:1:0:0:1", "2001:db8::1:0:0:1"},    // equal runs: the first one
        {"2001:db8:0:1:0:0:0:1", "2001:db8:0:1::1"},      // the longest run
        {"2001:db8:0:1:1:1:1:1", "2001:db8:0:1:1:1:1:1"}, // a single zero group stays
        {"0:0:0:0:0:0:0:0", "::"},
        {"::", "::"},
        {"::1", "::1"},
        {"1::", "1::"},
        {"::ffff:192.0.2.1", "::ffff:c000:201"},
        {"64:ff9b::1.2.3.4", "64:ff9b::102:304"},
        {"0:0:0:0:0:0:1.2.3.4", "::102:304"},
        {"FE80::0001%eth0", "fe80::1%eth0"},
        {"fe80::1%Eth0", "fe80::1%Eth0"},
        {"fe80::1%", std::nullopt},
        {"fe80::1%a b", std::nullopt},
        {"1:2:3:4:5:6:7::", "1:2:3:4:5:6:7:0"},
        {"1:2:3:4:5:6:7:8:9", std::nullopt},
        {"1:2:3:4:5:6:7", std::nullopt},
        {"1::2::3", std::nullopt},
        {":::", std::nullopt},
        {"1:2:3:4:5:6:7:8::", std::nullopt},
        {"12345::", std::nullopt},
        {"::g", std::nullopt},
        {"::1.2.3.4:5", std::nullopt},
        {"::01.2.3.4", std::nullopt},
        {"[::1]", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(canonical_ip(c.text), c.canonical);
    }
}

struct TargetCase
{
    std::string text;
    // JSON, because the default may be a number, a text such as "443,80" or a list.
    Json default_port;
    // Order matters: the vectors are compared element by element.
    std::vector<Destination> expected;
};

TEST(ParseTargets, YieldsDestinations)
{
    // A target without a port gets each default port in turn, and one with its own port gets just
    // that. A scheme does not choose the port: the ftp and http targets still yield 443. An IPv6
    // address needs brackets to carry a port, so the last group of 2001:db8::8080 belongs to the
    // address. Repeats are dropped after host names are put in lower case and converted to ASCII,
    // while a trailing dot is kept and makes a different host.
    const std::vector<TargetCase> cases = {
        {"192.0.2.1, Example.COM",
         "443,80",
         {{"192.0.2.1", 443}, {"192.0.2.1", 80}, {"example.com", 443}, {"example.com", 80}}},
        {"example.com:8443", "443,80", {{"example.com", 8443}}},
        {"example.com\nexample.com:80\nexample.com:8080",
         443,
         {{"example.com", 443}, {"example.com", 80}, {"example.com", 8080}}},
        {"example.com:443, example.com", "443,80", {{"example.com", 443}, {"example.com", 80}}},
        {"[2001:DB8:0:0:0:0:0:1]:8443", 443, {{"2001:db8::1", 8443}}},
        {"[2001:db8::1]", 443, {{"2001:db8::1", 443}}},
        {"2001:db8::1", "443,80", {{"2001:db8::1", 443}, {"2001:db8::1", 80}}},
        {"2001:db8::8080", 443, {{"2001:db8::8080", 443}}},
        {"::ffff:192.0.2.1", 443, {{"::ffff:c000:201", 443}}},
        {"fe80::1%eth0", 443, {{"fe80::1%eth0", 443}}},
        {"[fe80::1%eth0]:22", 443, {{"fe80::1%eth0", 22}}},
        // Interface names may hold dots, even two in a row; bracketed or not, the zone is kept.
        {"fe80::1%eth0.100", 443, {{"fe80::1%eth0.100", 443}}},
        {"[fe80::1%a..b]:22", 443, {{"fe80::1%a..b", 22}}},
        {"HTTPS://Example.com:8443/path?q=1#frag", 443, {{"example.com", 8443}}},
        {"ftp://Example.com/a/b", 443, {{"example.com", 443}}},
        {"example.com/path", 443, {{"example.com", 443}}},
        {"example.com?x", 443, {{"example.com", 443}}},
        {"example.com:", "443,80", {{"example.com", 443}, {"example.com", 80}}},
        {"[::1]:", 443, {{"::1", 443}}},
        {"192.0.2.1:80", 443, {{"192.0.2.1", 80}}},
        {"http://192.0.2.1/x", 443, {{"192.0.2.1", 443}}},
        {"example.com:0080", 443, {{"example.com", 80}}},
        {"a.example:80,b.example,a.example:80,a.example",
         443,
         {{"a.example", 80}, {"b.example", 443}, {"a.example", 443}}},
        {"example.com.", 443, {{"example.com.", 443}}},
        {"example.com.,example.com", 443, {{"example.com.", 443}, {"example.com", 443}}},
        {" a.example ,\r\n,, b.example\r\n", 443, {{"a.example", 443}, {"b.example", 443}}},
        {"a.example,a.example,A.EXAMPLE", Json::array({443, "80"}), {{"a.example", 443}, {"a.example", 80}}},
        {"bücher.example", 443, {{"xn--bcher-kva.example", 443}}},
        {"BÜCHER.example:80", 443, {{"xn--bcher-kva.example", 80}}},
        {"例え。テスト", 443, {{"xn--r8jz45g.xn--zckzah", 443}}},
        {"例え．テスト｡", 443, {{"xn--r8jz45g.xn--zckzah.", 443}}},
        {"xn--bcher-kva.example", 443, {{"xn--bcher-kva.example", 443}}},
        {std::string(63, 'a') + ".example", 443, {{std::string(63, 'a') + ".example", 443}}},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.text);
        // Reports an unexpected rejection as a failure of this one case, so the remaining cases
        // still run.
        try
        {
            EXPECT_EQ(parse_targets(c.text, c.default_port), c.expected);
        }
        catch (const UserError& error)
        {
            ADD_FAILURE() << error.what();
        }
    }
}

TEST(ParseTargets, DefaultIsPort443)
{
    // Without a second argument the default applies.
    EXPECT_EQ(parse_targets("example.com"), (std::vector<Destination>{{"example.com", 443}}));
}

TEST(ParseTargets, NameLengthLimits)
{
    // 63 + 1 + 63 + 1 + 63 + 1 + 61 = 253 characters.
    const std::string name_253 =
        std::string(63, 'a') + "." + std::string(63, 'b') + "." + std::string(63, 'c') + "." + std::string(61, 'd');
    // Guards the arithmetic above; with another length the limit tests below would prove nothing.
    ASSERT_EQ(name_253.size(), 253u);
    EXPECT_EQ(parse_targets(name_253), (std::vector<Destination>{{name_253, 443}}));

    // The last label grows from 61 to 62 characters, still within the limit of 63 for a label, so
    // the total of 254 is the sole reason for the refusal.
    const std::string name_254 = name_253 + "d";
    EXPECT_EQ(failure_of([&] { parse_targets(name_254); }), "Invalid target '" + name_254 + "': Invalid hostname.");

    // The trailing dot counts towards the 253.
    EXPECT_EQ(failure_of([&] { parse_targets(name_253 + "."); }),
              "Invalid target '" + name_253 + ".': Invalid hostname.");
}

TEST(ParseTargets, ExactFailureMessages)
{
    struct Case
    {
        std::string text;
        Json default_port;
        std::string message;
    };
    // One character over the longest label allowed; the 63-character label is accepted in
    // YieldsDestinations.
    const std::string label_64(64, 'a');
    // The message quotes the piece as typed, with the reason after it. Single quotes are used
    // unless the text holds a single quote and no double one; with both kinds, the single quote is
    // escaped. Backslashes and control characters appear as escapes, so a tab reads \t and byte 01
    // reads \x01. Credentials are reported before the host is judged: "@example.com" gets that
    // message despite its empty user name.
    const std::vector<Case> cases = {
        {"", 443, "Enter at least one IP address, hostname, or URL."},
        {" , ,\n\r\n ,", 443, "Enter at least one IP address, hostname, or URL."},
        {"example.com", "443,", PORTS_MESSAGE},
        {"example.com", "", PORTS_MESSAGE},
        {"example.com", 0, PORTS_MESSAGE},
        {"example.com", Json::array(), "Enter at least one TCP port."},
        {"bad_name", "443,", PORTS_MESSAGE}, // the default ports are checked first
        {"example.com:0", 443, "Invalid target 'example.com:0': " + PORTS_MESSAGE},
        {"[::1]:0", 443, "Invalid target '[::1]:0': " + PORTS_MESSAGE},
        {"user@example.com", 443, "Invalid target 'user@example.com': Credentials in URLs are not supported."},
        {"@example.com", 443, "Invalid target '@example.com': Credentials in URLs are not supported."},
        {"https://user:pw@example.com/", 443,
         "Invalid target 'https://user:pw@example.com/': Credentials in URLs are not supported."},
        {"bad_name.example", 443, "Invalid target 'bad_name.example': Invalid hostname."},
        {"-bad.example", 443, "Invalid target '-bad.example': Invalid hostname."},
        {"bad-.example", 443, "Invalid target 'bad-.example': Invalid hostname."},
        {label_64 + ".example", 443, "Invalid target '" + label_64 + ".example': Invalid hostname."},
        {"example." + label_64, 443, "Invalid target 'example." + label_64 + "': Invalid hostname."},
        {"a..example", 443, "Invalid target 'a..example': Invalid hostname."},
        {"example.com..", 443, "Invalid target 'example.com..': Invalid hostname."},
        {":80", 443, "Invalid target ':80': Invalid hostname."},
        {"http:///path", 443, "Invalid target 'http:///path': Invalid hostname."},
        {"192.0.2.1 192.0.2.2", 443, "Invalid target '192.0.2.1 192.0.2.2': Invalid hostname."},
        {"-oProxyCommand=x", 443, "Invalid target '-oProxyCommand=x': Invalid hostname."},
        {"$(id)", 443, "Invalid target '$(id)': Invalid hostname."},
        {"`id`;rm", 443, "Invalid target '`id`;rm': Invalid hostname."},
        // Quoting of the piece.
        {"it's", 443, "Invalid target \"it's\": Invalid hostname."},
        {"it's \"x\"", 443, "Invalid target 'it\\'s \"x\"': Invalid hostname."},
        {"say\"hi\"", 443, "Invalid target 'say\"hi\"': Invalid hostname."},
        {"a\\b", 443, "Invalid target 'a\\\\b': Invalid hostname."},
        {"a\tb\rc\x01"
         "d\x7f",
         443, "Invalid target 'a\\tb\\rc\\x01d\\x7f': Invalid hostname."},
        {"x\xc2\x85y", 443, "Invalid target 'x\\x85y': The internationalized host name cannot be converted to ASCII."},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(failure_of([&] { parse_targets(c.text, c.default_port); }), c.message);
    }
}

// For these pieces only the frame of the message is fixed, so the wording of the reason can change
// without breaking the test.
TEST(ParseTargets, ImplementerWordedReasonsStayWrapped)
{
    const std::vector<std::string> pieces = {
        "[::1",
        "::1]",
        "[example.com]:80",
        "[192.0.2.1]",
        "[::1]x",
        "[::1]:80]",
        "example.com:x",
        "example.com:-1",
        "example.com:65536",
        "example.com:8 0",
        "host:1:2",
        "http://fe80::1/",
        "xn--例え.example",
        "üüüüüüüüüüüüüüüüüüüüüüüüüüüüüüüüüüüüüüüüüüüüüüüüüüüüüüüüüüüüüüüüü.example",
        "a\xff.example",
    };
    for (const auto& piece : pieces)
    {
        SCOPED_TRACE(piece);
        const std::string message = failure_of([&] { parse_targets(piece); });
        // Finding the prefix at position 0 means the message starts with it. An accepted piece
        // would yield "<no failure>" and fail here too.
        EXPECT_EQ(message.rfind("Invalid target ", 0), 0u) << message;
        EXPECT_NE(message.find(": "), std::string::npos);
    }
}

// Names the system's resolver or traceroute reads as another address than the text seems to name.
TEST(ParseTargets, RefusesNumericHostNames)
{
    const std::vector<std::string> pieces = {
        "010.0.0.1",
        "0177.0.0.1",
        "2130706433",
        "127.1",
        "127.0.1",
        "0x7f.0.0.1",
        "0X7F.0.0.1",
        "0x7f000001",
        "0x7f.1",
        "1.2.3.4.5",
        "99999999999",
        "127.0.0.1.",
        "0x7f.1.",
        "http://0x7f.1/",
        "https://2130706433:8443/path",
        "010.0.0.1:80",
        "127.1/path?x",
        "\xEF\xBC\x90\xEF\xBC\x91\xEF\xBC\x90.0.0.1", // fullwidth 010
        "127\xE3\x80\x82"
        "1", // ideographic full stop
    };
    for (const auto& piece : pieces)
    {
        SCOPED_TRACE(piece);
        EXPECT_EQ(failure_of([&] { parse_targets(piece); }), "Invalid target '" + piece + "': Invalid hostname.");
    }
    // Brackets take only IPv6 literals.
    EXPECT_NE(failure_of([] { parse_targets("[010.0.0.1]:80"); }), "<no failure>");
    // The IPv4 tail inside an IPv6 address follows the same strict rule on leading zeros.
    EXPECT_NE(failure_of([] { parse_targets("[::ffff:010.0.0.1]"); }), "<no failure>");
}

TEST(ParseTargets, KeepsAddressesAndNamesWithDigits)
{
    // The counterpart to the refusals above: digits are fine when the last label is not a number,
    // as in 123.example or 4.3.2.1.in-addr.arpa. "0xg.1a" looks like hex, but g is no hex digit
    // and 1a has no 0x in front.
    const std::vector<TargetCase> cases = {
        {"127.0.0.1", 443, {{"127.0.0.1", 443}}},
        {"127.0.0.1:8080", 443, {{"127.0.0.1", 8080}}},
        {"http://10.0.0.1/", 443, {{"10.0.0.1", 443}}},
        {"1e100.net", 443, {{"1e100.net", 443}}},
        {"123.example", 443, {{"123.example", 443}}},
        {"4.3.2.1.in-addr.arpa", 443, {{"4.3.2.1.in-addr.arpa", 443}}},
        {"0x7f.example", 443, {{"0x7f.example", 443}}},
        {"router-1", 443, {{"router-1", 443}}},
        {"0xg.1a", 443, {{"0xg.1a", 443}}},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.text);
        try
        {
            EXPECT_EQ(parse_targets(c.text, c.default_port), c.expected);
        }
        catch (const UserError& error)
        {
            ADD_FAILURE() << error.what();
        }
    }
}

#ifndef _WIN32
// Whatever the C library reads as an address yields that very address or is refused.
TEST(ParseTargets, AgreesWithInetAton)
{
    // Seven characters that can form decimal, octal and hex parts, in lengths 0 to 6, give 137257
    // texts.
    std::vector<std::string> texts = every_text("019fxX.", 6);
    // Longer texts at the numeric limits. The last part fills the bytes that are left, so it may
    // reach 32 bits when alone, 24 after one part and 16 after two; each limit is paired with the
    // value just above it. 037777777777 is the 32-bit maximum in octal.
    texts.insert(texts.end(), {"0xffffffff", "0x100000000", "4294967295", "4294967296", "1.0xffffff", "1.0x1000000",
                               "1.2.0xffff", "1.2.0x10000", "037777777777", "040000000000", "0x00000000000001"});
    int read_by_inet_aton = 0;
    for (const auto& text : texts)
    {
        in_addr address{};
        // Zero means the C library does not read the text as an address, so there is nothing to
        // compare.
        if (inet_aton(text.c_str(), &address) == 0)
            continue;
        ++read_by_inet_aton;
        char buffer[INET_ADDRSTRLEN] = {};
        ASSERT_NE(inet_ntop(AF_INET, &address, buffer, sizeof buffer), nullptr);
        SCOPED_TRACE(text);
        try
        {
            const auto destinations = parse_targets(text);
            ASSERT_EQ(destinations.size(), 1u);
            EXPECT_EQ(destinations.front().host, buffer);
        }
        catch (const UserError&)
        {}
    }
    // Makes sure the comparison took place often enough to mean something, rather than passing
    // because nearly every text was skipped.
    EXPECT_GT(read_by_inet_aton, 1000);
}
#endif

TEST(GroupByHost, KeepsFirstSeenOrderOfHostsAndPorts)
{
    // b.example comes first with 443, then 80, and its second 443 is dropped. a.example follows
    // with 80 and 443, although its entries are scattered among the others.
    const std::vector<Destination> destinations = {
        {"b.example", 443}, {"a.example", 80},  {"b.example", 80},  {"a.example", 80},
        {"c.example", 22},  {"a.example", 443}, {"b.example", 443},
    };
    EXPECT_EQ(group_by_host(destinations),
              (std::vector<HostPorts>{{"b.example", {443, 80}}, {"a.example", {80, 443}}, {"c.example", {22}}}));
    EXPECT_EQ(unique_hosts(destinations), (std::vector<std::string>{"b.example", "a.example", "c.example"}));
    EXPECT_TRUE(group_by_host({}).empty());
    EXPECT_TRUE(unique_hosts({}).empty());
}

TEST(GroupByHost, TellsHostsWithAndWithoutTrailingDotApart)
{
    // Hosts are compared as text. The first entry takes the default port 443 and the third adds 80
    // to the same dotted host, while the undotted name in between forms a group of its own.
    const auto destinations = parse_targets("example.com., example.com:80, example.com.:80", "443");
    EXPECT_EQ(group_by_host(destinations),
              (std::vector<HostPorts>{{"example.com.", {443, 80}}, {"example.com", {80}}}));
    EXPECT_EQ(unique_hosts(destinations), (std::vector<std::string>{"example.com.", "example.com"}));
}

TEST(ParseTargets, FirstInvalidPieceEndsTheParse)
{
    // The valid target before the bad one yields no partial result, and the second bad one is not
    // mentioned.
    EXPECT_EQ(failure_of([] { parse_targets("ok.example, bad_one, also_bad"); }),
              "Invalid target 'bad_one': Invalid hostname.");
}

// The quick path for one plain target must give what the full parse gives, or step aside.
TEST(ParsePlainTarget, AgreesWithTheFullParse)
{
    struct Case
    {
        std::string text;
        int default_port;
        // False means only that the quick path steps aside. The text may still be valid, as
        // "2001:db8::1" or a URL is, and is then left to the full parse.
        bool quick; // the quick path takes it
    };
    const std::string label63(63, 'a');
    // 3 times 63, three dots and 61 make 253 characters, the longest name allowed; one more "b"
    // below goes over.
    const std::string long_name = label63 + "." + label63 + "." + label63 + "." + std::string(61, 'b');
    // The quick path takes names and plain IPv4 addresses, with or without a port, and puts
    // letters in lower case. It declines brackets, schemes, non-ASCII text and an empty port, and
    // also a default port of 0.
    const std::vector<Case> cases = {
        {"example.com", 443, true},
        {"Example.COM", 443, true},
        {"example.com.", 443, true},
        {"example.com:8443", 443, true},
        {"EXAMPLE.com:080", 80, true},
        {"example.com:0", 443, false},
        {"example.com:65535", 443, true},
        {"example.com:65536", 443, false},
        {"example.com:000443", 443, false},
        {"example.com:", 443, false},
        {"example.com:x", 443, false},
        {"a-b.example", 443, true},
        {"-a.example", 443, false},
        {"a-.example", 443, false},
        {"a..example", 443, false},
        {".example", 443, false},
        {"example..", 443, false},
        {label63 + ".example", 443, true},
        {label63 + "a.example", 443, false},
        {long_name, 443, true},
        {long_name + "b", 443, false},
        {"192.0.2.1", 443, true},
        {"192.0.2.1:22", 443, true},
        {"192.0.2.256", 443, false},
        {"010.0.0.1", 443, false},
        {"127.1", 443, false},
        {"0x7f.0.0.1", 443, false},
        {"2130706433", 443, false},
        {"1.2.3.4.5", 443, false},
        {"123.example", 443, true},
        {"1e5", 443, true},
        {"2001:db8::1", 443, false},
        {"[2001:db8::1]:80", 443, false},
        {"https://example.com/x", 443, false},
        {"user@example.com", 443, false},
        {"bad_name", 443, false},
        {"b\u00fccher.example", 443, false},
        {"exa mple.com", 443, false},
        {"example.com", 0, false},
        {"", 443, false},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.text + " / " + std::to_string(c.default_port));
        const std::optional<Destination> quick = parse_plain_target(c.text, c.default_port);
        EXPECT_EQ(quick.has_value(), c.quick);
        // No comparison is possible here, since the full parse may either accept the text or
        // throw.
        if (!quick)
            continue;
        const std::vector<Destination> full = parse_targets(c.text, c.default_port);
        ASSERT_EQ(full.size(), 1U);
        EXPECT_EQ(*quick, full.front());
    }
}

// Every short text over the bytes that decide the label, case and address rules: the quick path
// answers exactly when the full parse accepts, with the same result, and a host kept as typed is
// reported as such.
TEST(ParsePlainTarget, AgreesWithTheFullParseOnEveryShortText)
{
    // Eight characters in lengths 0 to 5 give 37449 texts. They contain no colon, comma, slash or
    // bracket, so the forms that the quick path leaves to the full parse cannot occur, and the two
    // must agree on acceptance as well.
    const std::vector<std::string> texts = every_text("aFx019-.", 5);
    for (const std::string& text : texts)
    {
        SCOPED_TRACE("'" + text + "'");
        const std::optional<Destination> quick = parse_plain_target(text, 443);
        // Stays empty when the full parse throws, which makes a refusal comparable with an empty
        // quick result.
        std::optional<std::vector<Destination>> full;
        try
        {
            full = parse_targets(text, 443);
        }
        catch (const UserError&)
        {}
        // Stops the test on a mismatch, as *full below may be read only when both have a value.
        ASSERT_EQ(quick.has_value(), full.has_value());
        // True only for an accepted text whose host comes back unchanged: "a0" qualifies, while
        // "aF" is put in lower case and does not.
        EXPECT_EQ(is_canonical_plain_host(text), quick && quick->host == text);
        if (quick)
        {
            EXPECT_EQ(*full, std::vector<Destination>{*quick});
        }
    }
}

} // namespace
} // namespace hopwatch
