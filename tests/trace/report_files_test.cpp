/*
 * Checks a report's way to disk and back into settings: naming the file, writing it beside earlier
 * ones, decoding its bytes and reading the commands and headings in its text.
 * import_report_settings is tested on UTF-8 text, decode_report_settings on raw bytes in several
 * encodings and read_report_settings on files. Expected settings come from settings() and are
 * compared as dumped JSON, or by single keys where the rest does not matter. Tests that need the
 * disk work inside a TempFolder, which has to outlive the paths used in them.
 */
#include "../support/failure.h"
#include "trace/report_files.h"

#include "common/user_error.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace hopwatch
{
namespace
{

namespace fs = std::filesystem;
using namespace std::string_literals;

// The failure tests compare the whole message, so a change of wording in the importer has to be
// repeated here.
const std::string NOTHING_FOUND = "No ping, nslookup, tracert, or tracetcp destinations were found in this report.";
const std::string TOO_LARGE = "This report is larger than the 16 MB import limit.";

// Returns the exact bytes of a file. A file that cannot be opened gives an empty string, so a
// missing fixture shows up as a failed import and not as an error here.
std::string read_bytes(const fs::path& path)
{
    // Binary mode keeps CR LF as two bytes on Windows too; text mode would hide the line endings
    // that the write tests check.
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

std::string fixture(const std::string& name)
{
    return read_bytes(fs::path(HOPWATCH_FIXTURES) / "trace" / name);
}

// Owns a folder for the length of one test and deletes it with its contents at the end, also when
// an ASSERT or an exception leaves the test early.
class TempFolder
{
public:
    TempFolder()
    {
        std::random_device device;
        // The random number keeps test processes that run at the same time out of each other's
        // folders.
        path_ = fs::temp_directory_path() / ("hopwatch-report-test-" + std::to_string(device()));
        fs::create_directories(path_);
    }
    ~TempFolder()
    {
        // The overload with an error code reports a failed removal without throwing, since an
        // exception leaving a destructor would end the whole test program.
        std::error_code ignored;
        fs::remove_all(path_, ignored);
    }
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

// Builds the object an import should give. The five flags follow the order tracert, tracetcp, all
// addresses, nslookup, ping, which is needed to read the tables below. The tests compare dump()
// text, so a missing key or a port stored as a string would count as a difference.
Json settings(std::string destinations, int port, std::string ports, bool tracert, bool tracetcp, bool all_ips,
              bool nslookup, bool ping)
{
    Json result = Json::object();
    result["destinations"] = std::move(destinations);
    result["port"] = port;
    result["ports"] = std::move(ports);
    result["enable_tracert"] = tracert;
    result["enable_tracetcp"] = tracetcp;
    result["trace_all_ips"] = all_ips;
    result["include_nslookup"] = nslookup;
    result["ping_report"] = ping;
    return result;
}

TEST(ReportFilename, MakesSafeNames)
{
    struct Case
    {
        std::optional<std::string> source;
        std::string target;
        std::string name;
    };
    // Characters that file names cannot hold on Windows become one underscore each, so
    // "2001:db8::1" turns into "2001_db8__1" while % stays. Control characters below 0x20 are
    // replaced too, but 0x7F is kept. The final dot of "example.com." is dropped before the
    // extension is added, and a missing source is written as unknown-source.
    const std::vector<Case> cases = {
        {"203.0.113.5", "example.com", "203.0.113.5 example.com.txt"},
        {std::nullopt, "example.com", "unknown-source example.com.txt"},
        {"2001:db8::1", "fe80::1%eth0", "2001_db8__1 fe80__1%eth0.txt"},
        {"a<b>c", "d\"e/f\\g|h?i*j", "a_b_c d_e_f_g_h_i_j.txt"},
        {"x\ty", std::string("z\x01\x1f\x7f", 4), "x_y z__\x7f.txt"},
        {"203.0.113.5", "example.com.", "203.0.113.5 example.com.txt"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(report_filename(c.source, c.target), c.name);
    }
}

TEST(ReportFilename, CutsAt200Characters)
{
    // "unknown-source " is 15 characters.
    const std::string long_target(300, 'a');
    // The limit covers the name without its extension: 15 + 185 = 200, and ".txt" comes on top.
    EXPECT_EQ(report_filename(std::nullopt, long_target), "unknown-source " + std::string(185, 'a') + ".txt");

    // A cut ending in blanks and dots loses them.
    const std::string dotted = std::string(180, 'b') + "c . . ." + std::string(100, '.');
    // The prefix and the b's fill 195 characters, so the cut at 200 keeps "c . ." from the rest.
    // Trimming must come after the cut, as it is the cut that leaves the blanks and dots at the
    // end.
    EXPECT_EQ(report_filename(std::nullopt, dotted), "unknown-source " + std::string(180, 'b') + "c.txt");

    // Characters, not bytes: each "é" is one character of two bytes.
    std::string accented;
    for (int i = 0; i < 250; ++i)
        accented += "\xC3\xA9";
    std::string expected = "unknown-source ";
    for (int i = 0; i < 185; ++i)
        expected += "\xC3\xA9";
    EXPECT_EQ(report_filename(std::nullopt, accented), expected + ".txt");
}

TEST(WriteReport, NeverOverwritesAndWritesCrLf)
{
    TempFolder temp;
    // Neither folder level exists yet, so write_report has to create both.
    const fs::path folder = temp.path() / "nested" / "reports";
    const std::string name = "203.0.113.5 example.com.txt";

    // The three calls share one name on purpose: each later call must find the earlier files and
    // take the next free number, placed before the extension.
    const fs::path first = write_report(folder, name, "first\nline\n");
    const fs::path second = write_report(folder, name, "second\n");
    const fs::path third = write_report(folder, name, "third");

    EXPECT_EQ(first, folder / name);
    EXPECT_EQ(second, folder / "203.0.113.5 example.com (2).txt");
    EXPECT_EQ(third, folder / "203.0.113.5 example.com (3).txt");
    // Reading back after all three writes shows that the first file was left alone. Each LF
    // becomes CR LF, and text without a final line break, such as "third", gets none added.
    EXPECT_EQ(read_bytes(first), "first\r\nline\r\n");
    EXPECT_EQ(read_bytes(second), "second\r\n");
    EXPECT_EQ(read_bytes(third), "third");

    // UTF-8 without a byte-order mark, non-ASCII file names included.
    const fs::path unicode = write_report(folder,
                                          "unknown-source b\xC3\xBC"
                                          "cher.example.txt",
                                          "\xE2\x80\x94\n");
    // The name literal is split after \xBC because a hex escape takes in every hex digit that
    // follows, and the c of "cher" is one. u8string gives UTF-8 whatever narrow encoding the
    // platform uses for paths.
    EXPECT_TRUE(unicode.filename().u8string() == u8"unknown-source bücher.example.txt");
    EXPECT_EQ(read_bytes(unicode), "\xE2\x80\x94\r\n");
}

TEST(WriteReport, FileSystemFailuresReachTheCaller)
{
    TempFolder temp;
    const fs::path blocker = temp.path() / "not-a-folder";
    // The unnamed stream is closed at the end of this statement, so the byte is on disk before the
    // calls below.
    std::ofstream(blocker) << "x";
    // A regular file stands where the folder should be, first as the folder itself and then as its
    // parent. Both must end in an exception the caller can see, and the file must keep its
    // content.
    EXPECT_THROW(write_report(blocker, "r.txt", "x"), fs::filesystem_error);
    EXPECT_THROW(write_report(blocker / "sub", "r.txt", "x"), fs::filesystem_error);
    EXPECT_EQ(read_bytes(blocker), "x");
}

TEST(ImportReport, ReadsTheReportKinds)
{
    struct Case
    {
        std::string file;
        Json expected;
    };
    // In these rows port equals the first entry of ports, and 443 stands in when no TCP port was
    // found. With several ports a destination carries its own, as in "example.com:443,
    // example.com:80"; with a single one the hosts stay bare.
    const std::vector<Case> cases = {
        {"report_two_ports.txt",
         settings("example.com:443, example.com:80, 192.0.2.10:443", 443, "443,80", true, true, false, true, false)},
        {"report_all_answers.txt",
         settings("multi.example:443, multi.example:80", 443, "443,80", true, true, true, true, false)},
        {"report_icmp_only.txt", settings("example.org, 2001:db8::1", 443, "443", true, false, false, false, false)},
        {"report_ipv6_tcp.txt", settings("[2001:db8::1]:8443, [2001:db8::1]:443, example.net:8443", 8443, "8443,443",
                                         false, true, false, false, false)},
        {"ping_report.txt", settings("example.com, 192.0.2.7", 443, "443", false, false, false, true, true)},
        // The outage block that newer ping reports end with adds nothing the import reads.
        {"ping_report_outages.txt", settings("example.com, 192.0.2.7", 443, "443", false, false, false, true, true)},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.file);
        // Catching the error here records it against the current row and lets the loop go on; an
        // exception leaving the test body would skip the remaining rows.
        try
        {
            EXPECT_EQ(import_report_settings(fixture(c.file)).dump(), c.expected.dump());
        }
        catch (const UserError& error)
        {
            ADD_FAILURE() << error.what();
        }
    }
}

TEST(ImportReport, GeneratedLineRules)
{
    // A full rule line, placed between a heading and its command to show that it does not end the
    // heading's address mapping.
    const std::string rule55(55, '-');
    struct Case
    {
        std::string name;
        std::string text;
        Json expected;
    };
    const std::vector<Case> cases = {
        {"every TCP trace on 443 gives bare hosts",
         ">tracetcp.exe a.example:443 -t 1000 -n\n>tracetcp.exe b.example:443 -t 1000 -n\n",
         settings("a.example, b.example", 443, "443", false, true, false, false, false)},
        {"letter case, blanks and the short tool name",
         "  >  TRACERT   -d  A.Example  \r>TraceTcp b.example:8080\r\n> NSLOOKUP c.example\n",
         settings("a.example, b.example, c.example", 8080, "8080", true, true, false, true, false)},
        {"a host spelt two ways is one host",
         "> nslookup A.Example\n> tracert -d a.example\n>tracetcp.exe a.EXAMPLE:443 -t 1000 -n\n",
         settings("a.example", 443, "443", true, true, false, true, false)},
        {"tracetcp without a port means port 80",
         ">tracetcp.exe a.example -t 1000 -n\n> tracert -w 1000 -d b.example\n",
         settings("a.example, b.example", 80, "80", true, true, false, false, false)},
        {"a host without ports takes the default when several ports exist",
         "> tracert -w 1000 -d a.example\n>tracetcp.exe b.example:443 -t 1000 -n\n"
         ">tracetcp.exe b.example:22 -t 1000 -n\n",
         settings("a.example, b.example:443, b.example:22", 443, "443,22", true, true, false, false, false)},
        {"a bracketed IPv6 argument stays as it is", ">tracetcp.exe [2001:db8::2]:22 -t 1000 -n\n",
         settings("2001:db8::2", 22, "22", false, true, false, false, false)},
        {"ping lines count only in a ping report",
         "Report\nPing destination : a.example\nInclude DNS Lookup : yes\n> tracert -w 1000 -d b.example\n",
         settings("b.example", 443, "443", true, false, false, false, false)},
        {"a ping report with CR LF and no DNS",
         "Hopwatch continuous ping\r\nPing destination : a.example\r\nInclude DNS Lookup : no\r\n",
         settings("a.example", 443, "443", false, false, false, false, true)},
        {"another heading ends the all-answers mapping",
         "--m.example \xE2\x80\x93 IPv4 192.0.2.1--\n> tracert -w 1000 -d 192.0.2.1\n"
         "---m.example---\n> tracert -w 1000 -d 192.0.2.1\n",
         settings("m.example, 192.0.2.1", 443, "443", true, false, true, false, false)},
        {"rules and underlines are not headings",
         "--m.example - IPv4 192.0.2.1--\n" + rule55 + "\n>tracetcp.exe 192.0.2.1:443 -t 1000 -n\n",
         settings("m.example", 443, "443", false, true, true, false, false)},
        {"nslookup clears the derived address but keeps the host",
         "--m.example \xE2\x80\x94 IPv4 192.0.2.1--\n> nslookup x.example\n"
         "> tracert -w 1000 -d 192.0.2.1\n>tracetcp.exe 192.0.2.1:443 -t 1000 -n\n",
         settings("m.example, x.example, 192.0.2.1", 443, "443", true, true, true, true, false)},
        {"any white space separates a command's words",
         ">\xC2\xA0tracert\t-w\x0B"
         "1000\xE3\x80\x80-d\xE2\x80\x83"
         "a.example\x1C\n>\x1Fnslookup\xC2\x85"
         "b.example\n",
         settings("a.example, b.example", 443, "443", true, false, false, true, false)},
        {"lines that are no command are ignored",
         ">tracert\n> tracert    \n>ping a.example\n> tracerts a.example\n> nslookup z.example\n",
         settings("z.example", 443, "443", false, false, false, true, false)},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        try
        {
            // Text is compared instead of objects so that a failure prints both complete settings
            // side by side.
            EXPECT_EQ(import_report_settings(c.text).dump(), c.expected.dump());
        }
        catch (const UserError& error)
        {
            ADD_FAILURE() << error.what();
        }
    }
}

// Thousands of hosts, each named twice and some with ports: first-seen order, each once.
TEST(ImportReport, ManyHostsKeepTheirOrderOnce)
{
    // The report and its expected destination list grow together, so position and port suffix are
    // settled for each host when it is first named.
    std::string report;
    std::string expected;
    for (int i = 0; i < 5000; ++i)
    {
        const std::string host = "h" + std::to_string(i) + ".example";
        report += "> nslookup " + host + "\n";
        // With two TCP ports, a host's own port is always written out; the others take the first.
        expected += (i == 0 ? "" : ", ") + host + (i == 0 ? ":443" : i % 1000 == 7 ? ":22" : "");
    }
    // The second pass names the same hosts in other letter case, so "H7.Example" must be matched
    // to h7.example and add no entry. Hosts 7, 1007, 2007, 3007 and 4007 get a TCP trace on port
    // 22, the others a plain tracert.
    for (int i = 0; i < 5000; ++i)
    {
        const std::string host = "H" + std::to_string(i) + ".Example";
        report += i % 1000 == 7 ? ">tracetcp.exe " + host + ":22 -t 1000 -n\n" : "> tracert -d " + host + "\n";
    }
    // This line has to come last: port 443 is then seen after 22, which gives "22,443". It also
    // gives h0.example a port after two mentions without one, and its place at the front of the
    // list must not change.
    report += ">tracetcp.exe h0.example:443 -t 1000 -n\n";
    const Json result = import_report_settings(report);
    EXPECT_EQ(result["ports"], "22,443");
    EXPECT_EQ(result["destinations"], expected);
}

TEST(ImportReport, Failures)
{
    struct Case
    {
        std::string text;
        std::string message;
    };
    // An import fails as a whole on one bad item and quotes it in the message. A comma in a
    // command or ping line means several destinations, which is refused. Port 0 lies outside 1 to
    // 65535, and in headings both 256 and the leading zero of 02 make an address invalid. Text
    // with no destination, hop lines and plain headings included, gives the nothing-found message.
    const std::vector<Case> cases = {
        {"", NOTHING_FOUND},
        {"Just some notes\nabout a network.\n--heading--\n", NOTHING_FOUND},
        {"Local Network\n-------------\nGateway IP : 192.0.2.1\n  1  <1 ms  192.0.2.1\n", NOTHING_FOUND},
        {"> tracert -w 1000 -d a.example,b.example\n", "A report command contains multiple destinations."},
        {"Hopwatch continuous ping\nPing destination : a.example, b.example\n",
         "A report command contains multiple destinations."},
        {"> tracert -w 1000 -d bad_host\n", "Invalid target 'bad_host': Invalid hostname."},
        {">tracetcp.exe a.example:0 -t 1000 -n\n",
         "Invalid target 'a.example:0': TCP ports must be numbers from 1 to 65535, separated by commas."},
        {"--m.example \xE2\x80\x94 IPv4 192.0.2.256--\n",
         "A report heading holds an invalid IPv4 address: 192.0.2.256"},
        {"--m.example \xE2\x80\x94 IPv4 192.0.02.1--\n", "A report heading holds an invalid IPv4 address: 192.0.02.1"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(failure_of([&] { import_report_settings(c.text); }), c.message);
    }
}

// UTF-8 text of the fixtures to other encodings (only the characters they use).
std::u32string code_points(const std::string& utf8)
{
    std::u32string out;
    for (std::size_t i = 0; i < utf8.size();)
    {
        // Without the unsigned cast, bytes from 0x80 up would be negative where char is signed and
        // pass for ASCII.
        const auto b = static_cast<unsigned char>(utf8[i]);
        // The lead byte tells the length, and its mask keeps the payload bits. The em dash E2 80
        // 94 has length 3 and starts as 0x02; adding six bits from each following byte gives 0x80
        // and then 0x2014.
        const int len = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
        char32_t cp = len == 1 ? b : len == 2 ? b & 0x1F : len == 3 ? b & 0x0F : b & 0x07;
        for (int k = 1; k < len; ++k)
            cp = (cp << 6) | (static_cast<unsigned char>(utf8[i + static_cast<std::size_t>(k)]) & 0x3F);
        out += cp;
        i += static_cast<std::size_t>(len);
    }
    return out;
}

// Encodes with a byte-order mark in front, which tells the decoder the byte order.
std::string to_utf16(const std::string& utf8, bool big_endian)
{
    std::string out = big_endian ? "\xFE\xFF" : "\xFF\xFE";
    const auto put = [&](char32_t unit) {
        const char hi = static_cast<char>(unit >> 8);
        const char lo = static_cast<char>(unit & 0xFF);
        out += big_endian ? std::string{hi, lo} : std::string{lo, hi};
    };
    for (char32_t cp : code_points(utf8))
    {
        // Code points above 0xFFFF need two units. For U+1F600 the offset is 0xF600: its upper ten
        // bits, 0x3D, give 0xD83D and its lower ten, 0x200, give 0xDE00.
        if (cp >= 0x10000)
        {
            put(0xD800 + ((cp - 0x10000) >> 10));
            put(0xDC00 + ((cp - 0x10000) & 0x3FF));
        }
        else
            put(cp);
    }
    return out;
}

std::string to_windows_1252(const std::string& utf8)
{
    std::string out;
    for (char32_t cp : code_points(utf8))
    {
        // The two dashes lie above 0xFF in Unicode but have single bytes in Windows-1252. Letters
        // such as é, U+00E9, keep their value as a byte. A character with no mapping here is left
        // out and fails the test, so a new fixture cannot pass with text missing.
        if (cp == 0x2014)
            out += '\x97';
        else if (cp == 0x2013)
            out += '\x96';
        else if (cp < 0x100)
            out += static_cast<char>(cp);
        else
            ADD_FAILURE() << "no Windows-1252 form for U+" << std::hex << static_cast<unsigned>(cp);
    }
    return out;
}

TEST(DecodeReport, EncodingsImportTheSame)
{
    for (const std::string file : {"report_two_ports.txt", "report_all_answers.txt", "ping_report.txt"})
    {
        SCOPED_TRACE(file);
        // The added letter makes the Windows-1252 variant invalid as UTF-8, since 0xE9 is followed
        // by a blank, so the decoder has to fall back. It is added at the end because a ping
        // report is recognised by its first line.
        const std::string utf8 = fixture(file) + "-- caf\xC3\xA9 --\n"; // a heading with a Latin-1 letter
        // The reference skips the decoder, so each variant is measured against the plain UTF-8
        // import.
        const std::string expected = import_report_settings(utf8).dump();
        const std::vector<std::pair<std::string, std::string>> encodings = {
            {"UTF-8", utf8},
            {"UTF-8 with BOM", "\xEF\xBB\xBF" + utf8},
            {"UTF-16LE", to_utf16(utf8, false)},
            {"UTF-16BE", to_utf16(utf8, true)},
            {"Windows-1252", to_windows_1252(utf8)},
        };
        for (const auto& [name, bytes] : encodings)
        {
            SCOPED_TRACE(name);
            try
            {
                EXPECT_EQ(decode_report_settings(bytes).dump(), expected);
            }
            catch (const UserError& error)
            {
                ADD_FAILURE() << error.what();
            }
        }
    }
    // A byte-order mark is removed, so a ping report still starts with its first line.
    EXPECT_TRUE(decode_report_settings(to_utf16("Hopwatch continuous ping\nPing destination : a.example\n", true))
                    .at("ping_report"));
    // Supplementary characters survive UTF-16 (in a line the import ignores).
    EXPECT_EQ(decode_report_settings(to_utf16("\xF0\x9F\x98\x80\n> nslookup a.example\n", false)).at("destinations"),
              "a.example");
}

TEST(DecodeReport, StrictDecoding)
{
    const std::string report = "> tracert -w 1000 -d a.example\n";
    // These five bytes have no character in Windows-1252, and alone they are not valid UTF-8
    // either, so neither reading is possible and decoding must fail.
    for (const char undefined : {'\x81', '\x8D', '\x8F', '\x90', '\x9D'})
    {
        // Going through unsigned char shows the byte as 129 and not as a negative number.
        SCOPED_TRACE(static_cast<int>(static_cast<unsigned char>(undefined)));
        const std::string message = failure_of([&] { decode_report_settings(report + undefined + "\n"); });
        EXPECT_NE(message.find("Windows-1252"), std::string::npos) << message;
    }
    // The s suffix keeps the NUL bytes; a plain literal would end at the first one. Some literals
    // are split because a following a or b would be read as a hex digit of the escape before it. A
    // byte-order mark commits the decoder to UTF-16, so damaged units are an error and not a
    // reason to try another encoding.
    const std::vector<std::string> bad_utf16 = {
        "\xFF\xFE"
        "a\x00"
        "b"s, // odd length
        "\xFF\xFE"
        "\x00\xD8"
        "a\x00"s, // high surrogate without low
        "\xFF\xFE"
        "\x00\xDC"
        "a\x00"s, // lone low surrogate
        "\xFE\xFF"
        "\xD8\x00"s, // high surrogate at the end
    };
    for (const auto& bytes : bad_utf16)
    {
        const std::string message = failure_of([&] { decode_report_settings(bytes); });
        EXPECT_NE(message.find("UTF-16"), std::string::npos) << message;
    }
    // Bytes that are not UTF-8 but valid Windows-1252 decode: 0xE9 is "é".
    EXPECT_EQ(decode_report_settings(report + "caf\xE9\n").at("destinations"), "a.example");
}

TEST(DecodeReport, SizeLimit)
{
    const std::string report = "> nslookup a.example\n";
    // Line feeds fill the report up to the limit without adding anything to import.
    std::string exact = report + std::string(MAX_REPORT_BYTES - report.size(), '\n');
    // Fixes the limit itself at 16 * 1024 * 1024 bytes, so a changed constant fails here and not
    // only through the message text.
    ASSERT_EQ(exact.size(), 16777216u);
    EXPECT_EQ(decode_report_settings(exact).at("destinations"), "a.example");
    // One byte more is enough to be refused: the limit is inclusive.
    exact += '\n';
    EXPECT_EQ(failure_of([&] { decode_report_settings(exact); }), TOO_LARGE);
}

TEST(ReadReport, SizeIsCheckedBeforeReading)
{
    TempFolder temp;
    const fs::path path = temp.path() / "report.txt";
    const std::string report = "> nslookup a.example\n";
    {
        // The inner block closes the stream, so its data is written out before the file is
        // resized.
        std::ofstream out(path, std::ios::binary);
        out << report;
    }
    fs::resize_file(path, MAX_REPORT_BYTES); // padded with NUL bytes, which are valid text
    EXPECT_EQ(read_report_settings(path).at("destinations"), "a.example");

    // One byte over the limit gives the same message as the decoder does.
    fs::resize_file(path, MAX_REPORT_BYTES + 1);
    EXPECT_EQ(failure_of([&] { read_report_settings(path); }), TOO_LARGE);

    // A huge sparse file is refused at once instead of being read.
    fs::resize_file(path, std::uintmax_t{1} << 40);
    EXPECT_EQ(failure_of([&] { read_report_settings(path); }), TOO_LARGE);

    // A missing file comes through as a file system error, not as a message about the report's
    // content.
    EXPECT_THROW(read_report_settings(temp.path() / "missing.txt"), fs::filesystem_error);
}

// Joins the two halves: write_report puts in CR LF, and the import must still find the same
// destinations.
TEST(ReadReport, WrittenReportReadsBack)
{
    TempFolder temp;
    const fs::path path = write_report(temp.path(), "r.txt", fixture("report_icmp_only.txt"));
    EXPECT_EQ(read_report_settings(path).at("destinations"), "example.org, 2001:db8::1");
}

} // namespace
} // namespace hopwatch
