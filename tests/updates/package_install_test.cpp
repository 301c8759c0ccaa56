// The root helper that installs an update package: it installs only a private copy whose digest it checked
// itself, so a package changed while the password prompt waits is never installed.
#include "common/user_error.h"
#include "download/verified_download.h"
#include "updates/package_install.h"
#include "updates/update_manager.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>

namespace hopwatch
{
namespace
{

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string PACKAGE = "!<arch>\ndebian-binary   " + std::string(3000, 'p');
const std::string NAME = "hopwatch_1.9.0_amd64.deb";

std::string read_file(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// The temporary stream closes at the end of its statement, so the script is complete before it
// becomes executable. Linux refuses to run a file that is still open for writing.
void write_script(const fs::path& path, const std::string& body)
{
    std::ofstream(path) << "#!/bin/sh\n" << body;
    fs::permissions(path, fs::perms::owner_all);
}

// Gives each test its own folder with a package, the digest of that package and a fake apt-get,
// and points the helper's options at them, so no real package manager runs.
class PackageInstallTest : public testing::Test
{
protected:
    void SetUp() override
    {
        // mkdtemp writes the chosen name over the X characters, so it needs a string that can be
        // changed, and root is set only after the call.
        std::string pattern = (fs::temp_directory_path() / "hopwatch-helper-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        root = pattern;
        package = root / NAME;
        std::ofstream(package, std::ios::binary) << PACKAGE;
        digest = file_sha256(package);
        // The stand-in package manager keeps what it was given and where it found it.
        write_script(root / "apt-get", "cp \"$3\" '" + (root / "installed").string() + "'\n"
                                       "printf '%s' \"$3\" > '" + (root / "installed-from").string() + "'\n"
                                       "stat -c %a \"$(dirname \"$3\")\" > '" + (root / "folder-mode").string() +
                                           "'\n");
        // Not created here, because the refusal cases below check that this folder does not exist
        // afterwards.
        options.parent = root / "private";
        // The package path follows these words on the command line, so the script sees "install"
        // as $1, "--yes" as $2 and the path as $3.
        options.installer = {(root / "apt-get").string(), "install", "--yes"};
    }
    void TearDown() override { fs::remove_all(root); }

    fs::path root;
    fs::path package;
    std::string digest;
    PackageInstallOptions options;
};

TEST_F(PackageInstallTest, OnlyAPrivateCopyWithTheListedDigestIsInstalled)
{
    const PackageInstallResult installed = install_verified_copy(package, digest, options);
    EXPECT_EQ(installed.code, 0) << installed.message;
    EXPECT_EQ(read_file(root / "installed"), PACKAGE);
    // The recorded path has the shape private/folder/package name, so going up twice must lead to
    // options.parent.
    const fs::path from = read_file(root / "installed-from");
    EXPECT_EQ(from.filename(), NAME);
    EXPECT_EQ(from.parent_path().parent_path(), options.parent) << "a copy, not the caller's file";
    // The script noted the mode while it ran, since the folder is gone by now. Mode 700 keeps
    // other users from reaching the copy between check and install.
    EXPECT_EQ(read_file(root / "folder-mode"), "700\n");
    EXPECT_FALSE(fs::exists(from.parent_path())) << "the copy is removed afterwards";

    struct Case
    {
        const char* name;
        std::function<void()> arrange;
        fs::path package;
        std::string digest;
        int code;
        std::string message;
    };
    const std::string other = std::string(64, 'a');
    // The changed package is overwritten in place without truncation: nine bytes keep the
    // signature and the length and alter only the byte after them, so only the digest can reveal
    // it. Paths are copied into the table before any case changes the disk.
    const Case cases[] = {
        {"another digest", [] {}, package, other, HELPER_CHECKSUM_FAILED,
         "Installer checksum verification failed. The update was not run."},
        {"changed after the caller's check",
         [&] { std::ofstream(package, std::ios::binary | std::ios::in | std::ios::out).write("!<arch>\nX", 9); },
         package, digest, HELPER_CHECKSUM_FAILED, "Installer checksum verification failed. The update was not run."},
        {"a link to the package",
         [&] {
             // The link leads to a file with the right content and digest, so the refusal can only
             // come from the link itself. The expected text is the system's message for ELOOP.
             fs::rename(package, root / "real.deb");
             fs::create_symlink(root / "real.deb", package);
         },
         package, digest, HELPER_COPY_FAILED, package.string() + ": Too many levels of symbolic links"},
        {"relative path", [] {}, fs::path(NAME), digest, HELPER_USAGE, "Invalid installer metadata."},
        {"another file name", [] {}, root / "other_1.9.0_amd64.deb", digest, HELPER_USAGE,
         "Invalid installer metadata."},
        {"digest not hex", [] {}, package, std::string(64, 'z'), HELPER_USAGE, "Invalid installer metadata."},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        fs::remove(root / "installed");
        // Removes the link itself when the previous case left one; writing first would follow it
        // and fill real.deb instead of making a plain file.
        fs::remove(package);
        fs::remove(root / "real.deb");
        std::ofstream(package, std::ios::binary) << PACKAGE;
        c.arrange();
        const PackageInstallResult result = install_verified_copy(c.package, c.digest, options);
        EXPECT_EQ(result.code, c.code);
        EXPECT_EQ(result.message, c.message);
        EXPECT_FALSE(fs::exists(root / "installed")) << "nothing was installed";
        EXPECT_FALSE(fs::exists(options.parent)) << "nothing is left behind";
    }

    // A working folder that is a link to somewhere else is refused.
    fs::create_directories(root / "elsewhere");
    // The target is an ordinary folder of the same user and the package is intact, so the link is
    // the only difference from the install that worked.
    fs::create_symlink(root / "elsewhere", options.parent);
    fs::remove(package);
    std::ofstream(package, std::ios::binary) << PACKAGE;
    const PackageInstallResult linked = install_verified_copy(package, digest, options);
    EXPECT_EQ(linked.code, HELPER_COPY_FAILED);
    EXPECT_EQ(linked.message, options.parent.string() + " is not a folder of this user.");
    EXPECT_FALSE(fs::exists(root / "installed"));
}

} // namespace
} // namespace hopwatch
