// Versions, the checksum listing, the official-site rule and the installer's parameters.
#include "../support/failure.h"
#include "platform/installer.h"
#include "updates/updates.h"

#include <gtest/gtest.h>

namespace hopwatch
{
namespace
{

// Checks the pure rules behind updating: how versions compare, which line of a checksum listing
// wins, which release data and URLs are refused, and how setup arguments are quoted. No network or
// file is involved; the tests pass strings in and compare the returned value or the exact failure
// message. Most tests share the two digests below, which are well formed but belong to no real
// file. The tables keep each bad input close to a good one, so that a rule that stops working
// shows up under its own trace.
const std::string DIGEST_A = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
// Made of a letter on purpose, so that changing the case really changes the text; a digest of
// digits would not exercise the case rule.
const std::string DIGEST_B = std::string(64, 'b');

std::string upper(std::string text)
{
    for (char& c : text)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
}

// Each part is a number of one to five digits: leading zeros vanish, 99999 is accepted and 100000
// refused. As text, "1.10.0" would sort below "1.9.9". Spaces and signs are refused too, although
// common number parsers let them through.
TEST(VersionTest, ComparesAsIntegersAndRefusesOtherForms)
{
    EXPECT_GT(version_tuple("1.10.0"), version_tuple("1.9.9"));
    EXPECT_GT(version_tuple("2.0.0"), version_tuple("1.99999.99999"));
    EXPECT_EQ(version_tuple("01.007.00002"), version_tuple("1.7.2"));
    EXPECT_EQ(version_tuple("99999.0.1"), (std::array<int, 3>{99999, 0, 1}));
    for (const char* bad :
         {"1.7", "1.7.2.0", "100000.0.0", "1.7.x", "", "1..2", " 1.7.2", "1.7.2 ", "-1.7.2", "1.7.+2"})
    {
        SCOPED_TRACE(bad);
        EXPECT_EQ(failure_of([&] { version_tuple(bad); }), "Invalid update version.");
    }
}

TEST(ListingTest, PicksTheNewestReleaseAndIgnoresOtherLines)
{
    struct Case
    {
        const char* name;
        std::string listing;
        std::string expected; // version, or the failure
    };
    // Has no line end, so each case adds its own and some leave it as an unterminated last line.
    const std::string windows_1_10 = DIGEST_B + "  Hopwatch-Setup-1.10.0-x64.exe";
    // In the junk case each 9.0.0 or 123456.0.0 line has one flaw, such as a 63-digit digest, a
    // missing gap or trailing text. Accepting any of them would raise the result above 1.10.0. The
    // conflict cases show that two digests matter only for the newest version, in whatever order
    // the lines come. Bytes that are not UTF-8 reject the whole listing, even after a valid
    // release line.
    const std::vector<Case> cases = {
        {"1.10.0 beats 1.7.2", DIGEST_A + "  Hopwatch-Setup-1.7.2-x64.exe\n" + windows_1_10 + "\n", "1.10.0"},
        {"byte-order mark and CR LF", "\xEF\xBB\xBF" + windows_1_10 + "\r\n", "1.10.0"},
        {"surrounding white space and tabs", "  \t" + DIGEST_B + "\tHopwatch-Setup-1.10.0-x64.exe \t\n", "1.10.0"},
        {"junk around the release",
         "# checksums\n\nnot a line\n" + DIGEST_A + " *Hopwatch-Setup-9.0.0-x64.exe\n" + DIGEST_A +
             "  Hopwatch-Setup-9.0.0-arm64.exe\n" + DIGEST_A.substr(1) + "  Hopwatch-Setup-9.0.0-x64.exe\n" + DIGEST_A +
             "Hopwatch-Setup-9.0.0-x64.exe\n" + DIGEST_A + "  Hopwatch-Setup-9.0.0-x64.exe extra\n" + DIGEST_A +
             "  Hopwatch-Setup-123456.0.0-x64.exe\n" + DIGEST_A + "  hopwatch_9.0.0_amd64.deb\n" + windows_1_10 + "\n",
         "1.10.0"},
        {"old carriage-return line ends", DIGEST_A + "  Hopwatch-Setup-1.0.0-x64.exe\r" + windows_1_10, "1.10.0"},
        {"same version, digests differing in case",
         upper(DIGEST_B) + "  Hopwatch-Setup-1.10.0-x64.exe\n" + windows_1_10, "1.10.0"},
        {"same version, two digests", windows_1_10 + "\n" + DIGEST_A + "  Hopwatch-Setup-1.10.0-x64.exe",
         "The update checksum listing is inconsistent."},
        {"two digests for an older version before the newest",
         DIGEST_A + "  Hopwatch-Setup-1.7.2-x64.exe\n" + DIGEST_B + "  Hopwatch-Setup-1.7.2-x64.exe\n" + windows_1_10,
         "1.10.0"},
        {"two digests for the newest version around an older one",
         windows_1_10 + "\n" + DIGEST_A + "  Hopwatch-Setup-1.7.2-x64.exe\n" + DIGEST_A +
             "  Hopwatch-Setup-1.10.0-x64.exe",
         "The update checksum listing is inconsistent."},
        {"no release line", "nothing here\n", "The website did not provide a valid Windows update checksum."},
        {"empty", "", "The website did not provide a valid Windows update checksum."},
        {"not UTF-8", windows_1_10 + "\n\xff\xfe", "The update checksum listing is not valid UTF-8."},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        std::string got;
        // Folds the version and the failure message into one string, so a single expected column
        // covers both outcomes and an unexpected exception is shown as text.
        try
        {
            got = parse_release(c.listing, InstallerKind::windows_setup).version;
        }
        catch (const std::exception& error)
        {
            got = error.what();
        }
        EXPECT_EQ(got, c.expected);
    }
}

// Starts from an upper-case digest, so the lower-case result proves a conversion. A stored digest
// in one fixed case can be compared directly with a computed one.
TEST(ListingTest, StoresTheDigestInLowerCaseAndBuildsTheOfficialUrl)
{
    const Release release =
        parse_release(upper(DIGEST_A) + "  Hopwatch-Setup-1.8.0-x64.exe", InstallerKind::windows_setup);
    EXPECT_EQ(release.sha256, DIGEST_A);
    EXPECT_EQ(release.filename, "Hopwatch-Setup-1.8.0-x64.exe");
    EXPECT_EQ(release.url(), std::string(ORIGIN) + "/downloads/Hopwatch-Setup-1.8.0-x64.exe");
}

TEST(ListingTest, DebianPackagesAreReadOnlyForTheDebianKind)
{
    // The arm64 line has the same version as the amd64 one but another digest. If it were read as
    // well, the listing would count as inconsistent instead of giving 1.9.0.
    const std::string listing = DIGEST_A + "  Hopwatch-Setup-2.0.0-x64.exe\n" + DIGEST_B +
                                "  hopwatch_1.9.0_amd64.deb\n" + DIGEST_A + "  hopwatch_1.9.0_arm64.deb\n";
    const Release package = parse_release(listing, InstallerKind::debian_package);
    EXPECT_EQ(package.version, "1.9.0");
    EXPECT_EQ(package.filename, "hopwatch_1.9.0_amd64.deb");
    EXPECT_EQ(package.url(), std::string(ORIGIN) + "/downloads/hopwatch_1.9.0_amd64.deb");
    EXPECT_EQ(parse_release(listing, InstallerKind::windows_setup).version, "2.0.0");
    EXPECT_EQ(
        failure_of([] { parse_release(DIGEST_A + "  Hopwatch-Setup-2.0.0-x64.exe", InstallerKind::debian_package); }),
        "The website did not provide a valid Linux update checksum.");
}

TEST(ReleaseTest, RefusesBadMetadata)
{
    // These releases are built by hand, so they bypass the parser and url() has to catch the
    // errors itself. Each row breaks one rule: a two-part version, a name for another version, 62
    // digits, a digit that is not hexadecimal, a path before the name, and a Windows name under
    // the Debian kind.
    const std::vector<Release> bad = {
        {"1.8", "Hopwatch-Setup-1.8-x64.exe", DIGEST_A, InstallerKind::windows_setup},
        {"1.8.0", "Hopwatch-Setup-1.8.1-x64.exe", DIGEST_A, InstallerKind::windows_setup},
        {"1.8.0", "Hopwatch-Setup-1.8.0-x64.exe", DIGEST_A.substr(2), InstallerKind::windows_setup},
        {"1.8.0", "Hopwatch-Setup-1.8.0-x64.exe", std::string(64, 'g'), InstallerKind::windows_setup},
        {"1.8.0", "../Hopwatch-Setup-1.8.0-x64.exe", DIGEST_A, InstallerKind::windows_setup},
        {"1.8.0", "Hopwatch-Setup-1.8.0-x64.exe", DIGEST_A, InstallerKind::debian_package},
    };
    for (const Release& release : bad)
    {
        SCOPED_TRACE(release.filename);
        EXPECT_EQ(failure_of([&] { (void)release.url(); }), "Invalid installer metadata.");
    }
}

TEST(OfficialUrlTest, AcceptsOnlyTheDownloadFolderOfTheOrigin)
{
    const std::string origin(ORIGIN);
    const std::string host = origin.substr(origin.find("://") + 3);
    // An accepted URL comes back unchanged. The next check shows that the scheme may be in upper
    // case and is not rewritten.
    EXPECT_EQ(official_url(origin + "/downloads/SHA256.txt"), origin + "/downloads/SHA256.txt");
    EXPECT_EQ(official_url("HTTPS://" + host + "/downloads/x.exe"), "HTTPS://" + host + "/downloads/x.exe");
    // The host must match exactly: the default port written out, a user name and a longer host
    // that merely begins with the right one are all refused. The path must start with /downloads/,
    // so "/download/" and "/x/downloads/" fail, as do queries and fragments.
    for (const std::string& bad :
         std::vector<std::string>{"http://" + host + "/downloads/x.exe", "https://" + host + ":443/downloads/x.exe",
                                  "https://user@" + host + "/downloads/x.exe", "https://other.example/downloads/x.exe",
                                  "https://" + host + ".evil.example/downloads/x.exe", origin + "/downloads/x.exe?y=1",
                                  origin + "/downloads/x.exe#part", origin + "/download/x.exe",
                                  origin + "/x/downloads/x.exe", origin, std::string("/downloads/x.exe")})
    {
        SCOPED_TRACE(bad);
        EXPECT_EQ(failure_of([&] { official_url(bad); }),
                  "Updates must come from the official Hopwatch HTTPS download site.");
    }
}

TEST(InstallerParametersTest, QuotesArgumentsWithSpacesOrTabs)
{
    // The log takes the installer's path with .exe replaced by .log, so it ends up beside the
    // downloaded file.
    const auto arguments =
        installer_arguments("C:/Users/A B/updates/Hopwatch-Setup-1.8.0-x64.exe", "C:/Program Files/Hopwatch");
    // The quotes enclose the whole argument, switch included, as in "/DIR=C:/Program
    // Files/Hopwatch". Unquoted, the space would split it in two; arguments without white space
    // stay bare.
    EXPECT_EQ(platform::windows_parameters(arguments),
              "/SILENT /NORESTART /UPDATE=1 \"/LOG=C:/Users/A B/updates/Hopwatch-Setup-1.8.0-x64.log\" "
              "\"/DIR=C:/Program Files/Hopwatch\"");
    EXPECT_EQ(platform::windows_parameters({"a\tb", "c"}), "\"a\tb\" c");
}

} // namespace
} // namespace hopwatch
