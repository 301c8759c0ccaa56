// The update manager against a stand-in of the update site at the origin's host name, trusted through
// a test certificate: every outcome's status and dialog, no part file left, nothing unverified run.
#include "../support/failure.h"
#include "../support/https_stand_in.h"
#include "common/user_error.h"
#include "updates/update_manager.h"
#include "updates/version.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <mutex>
#include <thread>

namespace hopwatch
{
namespace
{

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::HttpsStandIn;
using testing::Reply;

std::string origin_host()
{
    const std::string origin(ORIGIN);
    return origin.substr(origin.find("://") + 3);
}

// Goes through a temporary file because file_sha256 reads from a path. The stream is a temporary
// that closes at the end of its statement, so all bytes are on disk before they are hashed.
std::string sha256_of(const std::string& data)
{
    const fs::path path = fs::temp_directory_path() / ("hopwatch-digest-" + std::to_string(::getpid()));
    std::ofstream(path, std::ios::binary) << data;
    const std::string digest = file_sha256(path);
    fs::remove(path);
    return digest;
}

// One recorded call to the user interface. Comparing whole prompts lets a test check kind, title
// and wording, and their order, in one step; a restart has neither title nor text.
struct Prompt
{
    std::string kind; // ask, inform, error, restart
    std::string title;
    std::string text;
    bool operator==(const Prompt&) const = default;
};

// Lets GoogleTest print a readable prompt when a comparison fails. It has to be in the namespace
// of Prompt to be found.
std::ostream& operator<<(std::ostream& out, const Prompt& prompt)
{
    return out << prompt.kind << " [" << prompt.title << "] " << prompt.text;
}

// Stands in for the desktop dialogs: it notes every call in order and answers questions from
// `answer`, or leaves them open when `hold` is set.
class RecordingPrompts : public UpdatePrompts
{
public:
    void ask(const std::string& title, const std::string& text, std::function<void(bool)> reply) override
    {
        // Recorded before the reply is given, because the reply can lead straight to another
        // prompt: a yes to the restart question calls restart(), which must come after its
        // question in the list.
        shown.push_back({"ask", title, text});
        if (hold)
            held = std::move(reply);
        else
            reply(answer);
    }
    void inform(const std::string& title, const std::string& text) override
    {
        shown.push_back({"inform", title, text});
    }
    void error(const std::string& title, const std::string& text) override { shown.push_back({"error", title, text}); }
    void restart() override { shown.push_back({"restart", "", ""}); }

    bool answer = true;
    // Keeps the question open: the answer is given later through `held`.
    bool hold = false;
    // Holds one reply only. A second question overwrites it, so a test moves the first one out
    // before it answers.
    std::function<void(bool)> held;
    std::vector<Prompt> shown;
};

// Begins with the two letters that open every Windows executable; 5,002 bytes in all, none of
// which is ever run.
const std::string INSTALLER = "MZ" + std::string(5000, 'i');
const std::string PACKAGE = "!<arch>\ndebian-binary   " + std::string(3000, 'p');

// Connects a local HTTPS server, the manager under test and recorded prompts. A test first serves
// a site, then makes the manager, starts a check and settles; after that it reads the status, the
// prompts, the requests and the launched paths.
class UpdateManagerTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // The process id and the test name keep parallel runs apart, and the removal clears what
        // an aborted run may have left.
        folder = fs::temp_directory_path() / ("hopwatch-updates-" + std::to_string(::getpid()) + "-" +
                                              ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(folder);
    }
    void TearDown() override
    {
        // The order matters: destroying the manager waits for its worker, which may still be
        // talking to the server or writing in the folder. Only then can those two go.
        manager.reset();
        server.reset();
        fs::remove_all(folder);
    }

    // Has to come before make(), which reads the port and the certificate of the server. A later
    // call replaces the server, so a manager made earlier still points at the old port.
    void serve(HttpsStandIn::Handler handler)
    {
        server = std::make_unique<HttpsStandIn>(origin_host(), std::move(handler));
    }

    // The site: the listing plus one installer body under its file name.
    void serve_site(const std::string& listing, const std::string& filename, Reply installer)
    {
        // Captures copies because the handler answers requests long after the parameters of this
        // function are gone.
        serve([=](const std::string& path) {
            if (path == "/downloads/SHA256.txt")
                return Reply{.body = listing};
            if (path == "/downloads/" + filename)
                return installer;
            return Reply{.status = "404 Not Found"};
        });
    }

    // Builds a manager for the server now running and replaces the previous one. The returned
    // reference is valid until the next make() or until `manager` is reset. A test can hand in its
    // own launch; launch_fails affects only the default one.
    UpdateManager& make(InstallerKind kind = InstallerKind::windows_setup, bool launch_fails = false,
                        std::function<void(const fs::path&, const Release&)> launch = {})
    {
        UpdateOptions options;
        options.kind = kind;
        options.route.connect_to = origin_host() + ":443:127.0.0.1:" + std::to_string(server->port());
        options.route.ca_file = server->certificate();
        // The default launch starts nothing and only notes the path. It takes launch_fails by
        // value because it runs after make() has returned.
        options.launch = launch ? std::move(launch) : [this, launch_fails](const fs::path& path, const Release& release) {
            // What the real launch does before anything runs.
            verify_installer(path, release);
            if (launch_fails)
                throw UserError("The installer was cancelled or could not start. Hopwatch is still running.");
            // The launch may run on the manager's worker thread, hence the lock. Tests read the
            // list once the manager is idle or destroyed.
            std::lock_guard lock(launch_mutex);
            launched.push_back(path);
        };
        manager = std::make_unique<UpdateManager>(prompts, folder, std::move(options));
        return *manager;
    }

    // Polls as the desktop tick does until the manager is idle.
    void settle()
    {
        // A question that is answered at once is handled inside poll(), before busy() is read
        // again, so one call carries a check through offer, download and launch. With `hold` set
        // it ends at the open question instead. After 20 seconds it gives up and reports the last
        // status.
        const auto deadline = std::chrono::steady_clock::now() + 20s;
        do
        {
            std::this_thread::sleep_for(10ms);
            manager->poll();
        } while (manager->busy() && std::chrono::steady_clock::now() < deadline);
        ASSERT_FALSE(manager->busy()) << "still busy: " << manager->status();
    }

    // Lists unfinished downloads. The folder may not exist yet when a check fails early, and that
    // counts as none.
    std::vector<std::string> part_files() const
    {
        std::vector<std::string> out;
        if (fs::exists(folder))
            for (const auto& entry : fs::directory_iterator(folder))
                if (entry.path().extension() == ".part")
                    out.push_back(entry.path().filename().string());
        return out;
    }

    fs::path folder;
    RecordingPrompts prompts;
    std::unique_ptr<HttpsStandIn> server;
    std::unique_ptr<UpdateManager> manager;
    std::mutex launch_mutex;
    std::vector<fs::path> launched;
};

const std::string UP_TO_DATE = "Hopwatch " + std::string(APP_VERSION) + " is up to date.";

TEST_F(UpdateManagerTest, NoNewerReleaseIsUpToDate)
{
    // Version 1.7.1 is older than the running 1.7.2, so nothing is offered and no installer needs
    // to be served.
    serve_site(std::string(64, 'a') + "  Hopwatch-Setup-1.7.1-x64.exe\n", "", {});
    UpdateManager& updates = make();
    updates.check(false);
    // Both values are set by check() itself, before the first poll.
    EXPECT_TRUE(updates.busy());
    EXPECT_EQ(updates.status(), "Checking for updates…");
    settle();
    EXPECT_EQ(updates.status(), UP_TO_DATE);
    EXPECT_TRUE(prompts.shown.empty()) << "an automatic check only changes the status";

    // The argument tells a check the user asked for from an automatic one: the same result now
    // also opens a dialog. The same manager can be used again once it is idle.
    updates.check(true);
    settle();
    EXPECT_EQ(prompts.shown, (std::vector<Prompt>{{"inform", "Updates", UP_TO_DATE}}));
    const std::string request = server->last_request();
    EXPECT_NE(request.find("User-Agent: Hopwatch/" + std::string(APP_VERSION) + "\r\n"), std::string::npos) << request;
    EXPECT_NE(request.find("Cache-Control: no-cache\r\n"), std::string::npos) << request;
}

TEST_F(UpdateManagerTest, NewerReleaseIsOfferedDownloadedVerifiedAndLaunched)
{
    const std::string name = "Hopwatch-Setup-1.10.0-x64.exe";
    // The junk line has to be skipped, and versions have to be compared as numbers: as text,
    // 1.10.0 would sort before 1.9.9. The last line has no line break and must still count.
    serve_site("junk\n" + std::string(64, 'a') + "  Hopwatch-Setup-1.9.9-x64.exe\n" + sha256_of(INSTALLER) + "  " +
                   name,
               name, Reply{.body = INSTALLER});
    UpdateManager& updates = make();
    updates.check(false);
    settle();
    ASSERT_EQ(prompts.shown.size(), 1u);
    EXPECT_EQ(prompts.shown[0].title, "Hopwatch update available");
    EXPECT_EQ(prompts.shown[0].text,
              "Version 1.10.0 is available (current: 1.7.2).\n\nDownload the full installer and update now? Setup will "
              "close Hopwatch and save any partial trace before installing. Your reports and settings are kept.");
    EXPECT_EQ(updates.status(), "Installer started. Setup will close Hopwatch before updating.");
    // The installer is launched under its listed name, so the part file has been renamed by then.
    ASSERT_EQ(launched, (std::vector<fs::path>{folder / name}));
    EXPECT_EQ(sha256_of(INSTALLER), file_sha256(launched[0]));
    EXPECT_TRUE(part_files().empty());
}

// The question does not wait for the user: the manager returns at once and acts when the answer comes,
// asks nothing twice meanwhile, and ignores an answer that comes after it has gone. On Linux it says what
// the package install does instead of the Windows setup's closing.
TEST_F(UpdateManagerTest, TheQuestionIsAnsweredLaterAndOnlyOnce)
{
    const std::string name = "hopwatch_1.9.0_amd64.deb";
    serve_site(sha256_of(PACKAGE) + "  " + name, name, Reply{.body = PACKAGE});
    // Must be set before the check, because otherwise the recorder answers the offer as soon as it
    // is asked.
    prompts.hold = true;
    UpdateManager& updates = make(InstallerKind::debian_package);
    updates.check(false);
    settle();
    ASSERT_EQ(prompts.shown.size(), 1u);
    EXPECT_EQ(prompts.shown[0].text,
              "Version 1.9.0 is available (current: 1.7.2).\n\nDownload the package and install it now? Your system "
              "will ask for an administrator password; Hopwatch keeps running and offers a restart afterwards. Your "
              "reports and settings are kept.");
    EXPECT_EQ(prompts.shown[0].text.find("Setup will close"), std::string::npos);
    EXPECT_EQ(updates.status(), "Hopwatch 1.9.0 is available.");
    // Even a check the user asks for is dropped here. The single request on the server is the
    // listing from the first check.
    updates.check(true);
    EXPECT_FALSE(updates.busy()) << "no second check while the question is open";
    EXPECT_EQ(server->requests().size(), 1u);

    // Yes, later: the download starts from the answer.
    ASSERT_TRUE(prompts.held);
    // Moved out before it is called, since the restart question after the install is stored in the
    // same place.
    std::function<void(bool)> yes = std::move(prompts.held);
    yes(true);
    EXPECT_TRUE(updates.busy());
    settle();
    ASSERT_EQ(launched, (std::vector<fs::path>{folder / name}));
    ASSERT_EQ(prompts.shown.size(), 2u);
    EXPECT_EQ(prompts.shown[1].title, "Hopwatch update installed");

    // The restart question answered after the manager has gone does nothing.
    ASSERT_TRUE(prompts.held);
    // Outlives the manager on purpose. A reply that still acted would add a restart as the third
    // prompt, so the count has to stay at two.
    std::function<void(bool)> late = std::move(prompts.held);
    manager.reset();
    late(true);
    EXPECT_EQ(prompts.shown.size(), 2u);
}

TEST_F(UpdateManagerTest, DeclinedOfferKeepsTheAvailableVersion)
{
    // No installer is served, so a download started despite the refusal would show up as a second
    // request.
    serve_site(sha256_of(INSTALLER) + "  Hopwatch-Setup-1.8.0-x64.exe", "", {});
    prompts.answer = false;
    UpdateManager& updates = make();
    updates.check(true);
    settle();
    EXPECT_EQ(updates.status(), "Hopwatch 1.8.0 is available.");
    EXPECT_EQ(server->requests(), (std::vector<std::string>{"/downloads/SHA256.txt"}));
}

// Each failure: the status, the dialog of a manual check, no part file, nothing launched.
TEST_F(UpdateManagerTest, FailuresGiveTheirMessageLeaveNoPartFileAndRunNothing)
{
    const std::string name = "Hopwatch-Setup-1.8.0-x64.exe";
    const std::string line = sha256_of(INSTALLER) + "  " + name + "\n";
    // Exactly 16,384 bytes. The first case adds one more "#" to reach 16,385, the smallest listing
    // that is too large; a test further down shows that 16,384 is still accepted.
    const std::string padded_line = line + std::string(16384 - line.size(), '#');
    struct Case
    {
        const char* name;
        std::string listing;
        Reply installer;
        std::string listing_location; // a redirect of the listing when set
        std::string expected;
    };
    // Each case breaks one rule. The wrong digest comes with the right length and signature, and
    // the file that is not an executable has a matching digest but starts with "ZM". The oversized
    // one announces 268,435,457 bytes, one more than 256 MiB, over a body of 5,002, so the
    // announced size is enough for a refusal. The last two redirects stay on the right host and
    // fail for their query or their folder.
    const std::vector<Case> cases = {
        {"listing over 16,384 bytes", padded_line + "#", {}, "", "The update checksum listing is too large."},
        {"wrong digest", line, Reply{.body = "MZ" + std::string(5000, 'x')}, "",
         "Installer checksum verification failed. The update was not run."},
        {"not an executable", sha256_of("ZM" + INSTALLER.substr(2)) + "  " + name,
         Reply{.body = "ZM" + INSTALLER.substr(2)}, "",
         "Installer checksum verification failed. The update was not run."},
        {"oversized installer", line,
         Reply{.headers = {"Content-Length: 268435457"}, .body = INSTALLER, .content_length = false}, "",
         "The update download is too large."},
        {"redirect to another host",
         line,
         {},
         "https://elsewhere.example/downloads/SHA256.txt",
         "Updates must come from the official Hopwatch HTTPS download site."},
        {"redirect with a query",
         line,
         {},
         std::string(ORIGIN) + "/downloads/SHA256.txt?x=1",
         "Updates must come from the official Hopwatch HTTPS download site."},
        {"redirect outside the download folder",
         line,
         {},
         std::string(ORIGIN) + "/files/SHA256.txt",
         "Updates must come from the official Hopwatch HTTPS download site."},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        prompts.shown.clear();
        // Each case gets a new server and then a new manager, while the download folder stays, so
        // a file left behind by one case would also fail the next.
        serve([&](const std::string& path) {
            if (path == "/downloads/SHA256.txt")
                return c.listing_location.empty()
                           ? Reply{.body = c.listing}
                           : Reply{.status = "301 Moved Permanently", .headers = {"Location: " + c.listing_location}};
            if (path == "/downloads/" + name)
                return c.installer;
            return Reply{.status = "404 Not Found"};
        });
        UpdateManager& updates = make();
        updates.check(true);
        settle();
        const std::string status = "Update check/download failed: " + c.expected;
        EXPECT_EQ(updates.status(), status);
        ASSERT_FALSE(prompts.shown.empty());
        // Looks at the last prompt only, because the installer cases first record the offer,
        // whereas a bad listing fails before any question.
        EXPECT_EQ(prompts.shown.back(), (Prompt{"error", "Updates", status}));
        EXPECT_TRUE(part_files().empty());
        EXPECT_FALSE(fs::exists(folder / name));
        EXPECT_TRUE(launched.empty());
        // A refused redirect must not be requested at all: fetching /files/SHA256.txt and
        // rejecting it afterwards would fail here.
        for (const std::string& requested : server->requests())
            EXPECT_TRUE(requested == "/downloads/SHA256.txt" || requested == "/downloads/" + name) << requested;
    }
}

TEST_F(UpdateManagerTest, ListingOfExactly16384BytesIsRead)
{
    // The release is older than the running version, so "up to date" proves that the line was
    // read; a listing refused for its size would give a failure status.
    const std::string line = sha256_of(INSTALLER) + "  Hopwatch-Setup-1.7.0-x64.exe\n";
    serve_site(line + std::string(16384 - line.size(), '#'), "", {});
    UpdateManager& updates = make();
    updates.check(false);
    settle();
    EXPECT_EQ(updates.status(), UP_TO_DATE);
}

TEST_F(UpdateManagerTest, RedirectWithinTheDownloadFolderIsFollowed)
{
    // Every path but the first gets the listing, so the check of the requests below is what proves
    // that the redirect target was asked for.
    serve([](const std::string& path) {
        if (path == "/downloads/SHA256.txt")
            return Reply{.status = "302 Found",
                         .headers = {"Location: " + std::string(ORIGIN) + "/downloads/v2/SHA256.txt"}};
        return Reply{.body = std::string(64, 'a') + "  Hopwatch-Setup-1.0.0-x64.exe"};
    });
    UpdateManager& updates = make();
    updates.check(false);
    settle();
    EXPECT_EQ(updates.status(), UP_TO_DATE);
    EXPECT_EQ(server->requests(), (std::vector<std::string>{"/downloads/SHA256.txt", "/downloads/v2/SHA256.txt"}));
}

TEST_F(UpdateManagerTest, QuittingDuringASlowDownloadCancelsIt)
{
    const std::string name = "Hopwatch-Setup-1.8.0-x64.exe";
    // Announces 10,485,760 bytes, which is 10 × 1024 × 1024 and shows as 10.0 MB, but sends 5,002
    // and then stalls. That is why the progress reads 0.0 MB and the download cannot finish by
    // itself.
    serve_site(
        sha256_of(INSTALLER) + "  " + name, name,
        Reply{.headers = {"Content-Length: 10485760"}, .body = INSTALLER, .content_length = false, .hang = true});
    UpdateManager& updates = make();
    updates.check(false);
    // Waits for the first progress of the stalled body.
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    // rfind with position 0 tests whether the status starts with this text. The loop polls because
    // the worker's progress reaches the status that way, and the deadline keeps a broken download
    // from hanging the test.
    while (updates.status().rfind("Downloading update: ", 0) != 0 && std::chrono::steady_clock::now() < deadline)
    {
        std::this_thread::sleep_for(10ms);
        updates.poll();
    }
    ASSERT_EQ(updates.status(), "Downloading update: 0.0 MB / 10.0 MB");
    // Shows that a part file exists at this point, without which its absence after the shutdown
    // would prove nothing.
    EXPECT_EQ(part_files().size(), 1u);
    // Shutdown comes first so that the stalled transfer is cancelled and the reset below does not
    // wait on it. After the reset `updates` refers to nothing, so the checks use only the
    // fixture's own members.
    updates.shutdown();
    manager.reset(); // waits for the worker to leave
    EXPECT_TRUE(part_files().empty());
    EXPECT_FALSE(fs::exists(folder / name));
    EXPECT_TRUE(launched.empty());
}

TEST_F(UpdateManagerTest, ShutDownManagerStaysInert)
{
    serve_site(std::string(64, 'a') + "  Hopwatch-Setup-1.0.0-x64.exe", "", {});
    UpdateManager& updates = make();
    // Shut down before any check, so the manual check that follows must neither change the status
    // nor reach the server.
    updates.shutdown();
    updates.check(true);
    EXPECT_FALSE(updates.busy());
    EXPECT_TRUE(updates.status().empty());
    EXPECT_TRUE(server->requests().empty());
}

TEST_F(UpdateManagerTest, DebianPackageIsInstalledThenRestartIsOffered)
{
    const std::string name = "hopwatch_1.9.0_amd64.deb";
    // The Windows setup has the higher version, 9.0.0, yet this manager has to offer 1.9.0,
    // because only files of its own installer kind count.
    serve_site(std::string(64, 'a') + "  Hopwatch-Setup-9.0.0-x64.exe\n" + sha256_of(PACKAGE) + "  " + name, name,
               Reply{.body = PACKAGE});
    UpdateManager& updates = make(InstallerKind::debian_package);
    updates.check(false);
    settle();
    ASSERT_EQ(launched, (std::vector<fs::path>{folder / name}));
    EXPECT_EQ(updates.status(), "Hopwatch 1.9.0 is installed.");
    // Three prompts in order: the offer, the restart question and, as the recorder says yes, the
    // restart itself.
    ASSERT_EQ(prompts.shown.size(), 3u);
    EXPECT_EQ(prompts.shown[1], (Prompt{"ask", "Hopwatch update installed",
                                        "Hopwatch 1.9.0 is installed. Restart Hopwatch now to use the new version?"}));
    EXPECT_EQ(prompts.shown[2].kind, "restart");
}

TEST_F(UpdateManagerTest, DebianDownloadMustStartAsAPackage)
{
    const std::string name = "hopwatch_1.9.0_amd64.deb";
    // The listed digest matches this body, so the refusal can only come from its first bytes,
    // which are those of a Windows program.
    serve_site(sha256_of(INSTALLER) + "  " + name, name, Reply{.body = INSTALLER});
    UpdateManager& updates = make(InstallerKind::debian_package);
    updates.check(false);
    settle();
    EXPECT_EQ(updates.status(),
              "Update check/download failed: Installer checksum verification failed. The update was not run.");
    EXPECT_TRUE(launched.empty());
    EXPECT_TRUE(part_files().empty());
}

// A declined elevation or a setup that cannot start leaves the program running and says so.
TEST_F(UpdateManagerTest, FailedLaunchIsReportedAsNotStarted)
{
    const std::string message = "The installer was cancelled or could not start. Hopwatch is still running.";
    for (const InstallerKind kind : {InstallerKind::windows_setup, InstallerKind::debian_package})
    {
        SCOPED_TRACE(kind == InstallerKind::windows_setup ? "windows" : "debian");
        prompts.shown.clear();
        const std::string name = release_filename("1.8.0", kind);
        const std::string body = kind == InstallerKind::windows_setup ? INSTALLER : PACKAGE;
        serve_site(sha256_of(body) + "  " + name, name, Reply{.body = body});
        // The launch verifies the file and then throws, so everything before it has succeeded and
        // only the start fails.
        UpdateManager& updates = make(kind, true);
        updates.check(false);
        settle();
        // The launch message stands alone, without the "Update check/download failed" prefix, and
        // its dialog has a title of its own. The two prompts are the offer and this error.
        EXPECT_EQ(updates.status(), message);
        ASSERT_EQ(prompts.shown.size(), 2u);
        EXPECT_EQ(prompts.shown[1], (Prompt{"error", "Update not started", message}));
    }
}

// The launch checks the file again, so one changed after its download is never run.
TEST_F(UpdateManagerTest, FileSwappedAfterVerificationIsRefusedAtLaunch)
{
    const std::string name = "Hopwatch-Setup-1.8.0-x64.exe";
    serve_site(sha256_of(INSTALLER) + "  " + name, name, Reply{.body = INSTALLER});
    // Works without the manager: the release is parsed from the same listing line and downloaded
    // through the same kind of route that make() sets up, which leaves time to change the file
    // between download and launch.
    const Release release = parse_release(sha256_of(INSTALLER) + "  " + name, InstallerKind::windows_setup);
    Event cancel;
    const DownloadRoute route{origin_host() + ":443:127.0.0.1:" + std::to_string(server->port()),
                              server->certificate()};
    const fs::path path = download_installer(release, folder, cancel, {}, route);
    EXPECT_EQ(failure_of([&] { verify_installer(path, release); }), "<no failure>");
    // Opened for reading and writing so the file is not truncated. Only the third byte changes,
    // from "i" to "!", so length and signature still fit and only the digest differs.
    std::ofstream(path, std::ios::binary | std::ios::in | std::ios::out).write("MZ!", 3);
    EXPECT_EQ(failure_of([&] { launch_installer(path, release); }),
              "Installer checksum verification failed. The update was not run.");
    // The content is still the altered one, but the message is now about the file, so the name is
    // compared with the release before the digest is.
    fs::rename(path, folder / "Hopwatch-Setup-1.8.1-x64.exe");
    EXPECT_EQ(failure_of([&] { launch_installer(folder / "Hopwatch-Setup-1.8.1-x64.exe", release); }),
              "Invalid installer file.");
}

// The password prompt gives a process of the same user time to replace the checked package. The root helper
// checks a copy of its own, so the replaced file is never installed and the user is told so.
TEST_F(UpdateManagerTest, PackageSwappedDuringThePasswordPromptIsNotInstalled)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "the update helper runs as root";
    const std::string name = "hopwatch_1.9.0_amd64.deb";
    serve_site(sha256_of(PACKAGE) + "  " + name, name, Reply{.body = PACKAGE});
    // Lies beside the download folder and not in it, so TearDown does not remove it; the test does
    // that itself.
    const fs::path bin = folder.string() + "-bin";
    fs::create_directories(bin);
    // pkexec as the prompt lets it happen: the file changes first; the helper then runs as asked, and
    // anything else "installs" without a word, as apt-get would.
    const std::string helper = HOPWATCH_UPDATE_HELPER;
    // Writes its arguments one per line, so the first line names the program it was asked to run.
    // Through exec the helper's exit code becomes that of pkexec, while any other command ends
    // with 0, which would look like a successful install and fail the checks below.
    std::ofstream(bin / "pkexec") << "#!/bin/sh\n"
                                  << "printf '!<arch>\\nswapped' > '" << (folder / name).string() << "'\n"
                                  << "printf '%s\\n' \"$@\" > '" << (bin / "argv").string() << "'\n"
                                  << "[ \"$1\" = '" << helper << "' ] && exec \"$@\"\n"
                                  << "exit 0\n";
    fs::permissions(bin / "pkexec", fs::perms::owner_all);
    // Copied into a string because the pointer from getenv may not survive the setenv that
    // follows. The script's folder goes first in the search path, so its pkexec is found before a
    // real one.
    const std::string old_path = std::getenv("PATH") != nullptr ? std::getenv("PATH") : "/usr/bin:/bin";
    ::setenv("PATH", (bin.string() + ":" + old_path).c_str(), 1);
    // Replaces the recording launch with the real one, pointed at the helper that was built for
    // the tests. `launched` therefore stays empty and is not checked.
    UpdateManager& updates = make(InstallerKind::debian_package, false, [helper](const fs::path& path, const Release& release) {
        launch_installer(path, release, helper);
    });
    updates.check(false);
    settle();
    ::setenv("PATH", old_path.c_str(), 1);
    // Read before the folder is removed. If pkexec never ran, the file is missing and the empty
    // first line fails the comparison below.
    std::ifstream argv_file(bin / "argv");
    std::string first;
    std::getline(argv_file, first);
    fs::remove_all(bin);

    EXPECT_EQ(first, helper) << "pkexec runs the helper, not the package manager";
    const std::string refused = "Installer checksum verification failed. The update was not run.";
    // The text is that of a failed download check, but without its prefix and under "Update not
    // started", so the refusal came from the launch, after the first check had passed.
    EXPECT_EQ(updates.status(), refused);
    ASSERT_EQ(prompts.shown.size(), 2u);
    EXPECT_EQ(prompts.shown[1], (Prompt{"error", "Update not started", refused}));
}

} // namespace
} // namespace hopwatch
