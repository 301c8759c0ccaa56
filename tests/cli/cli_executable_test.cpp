/*
 * Runs the hopwatch program as a separate process and checks its exit status, its two output
 * streams and the files it leaves. The CliTrace fixture gives each test its own folder and
 * settings; its trace() only prepares a HopwatchRun, which a test may still change before
 * run_hopwatch() starts it. The report or JSON is expected on standard output, progress and
 * messages on standard error. The tests expect status 0 for a finished or stopped trace, 1 when
 * the report cannot be saved and 2 for a refused command.
 */
#include "run_hopwatch.h"

#include "../support/report_schema.h"

#include "cloud/cloud_connection.h"
#include "common/json.h"
#include "platform/system_info.h"
#include "settings/option_flags.h"
#include "../support/features.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

namespace hopwatch
{
namespace
{

namespace fs = std::filesystem;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using testing::HopwatchResult;
using testing::HopwatchRun;
using ::testing::Not;
using testing::run_hopwatch;
using testing::saved_path;

const std::string DASH = "\xE2\x80\x94";

std::string fixture(const std::string& name)
{
    return std::string(HOPWATCH_FIXTURES) + "/" + name;
}

// Binary mode keeps the line ends as stored, which the CR LF checks rely on. A file that cannot be
// opened reads as an empty string.
std::string read_file(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Saved reports end their lines with CR LF and printed ones with LF, so this has to be applied
// before the two are compared.
std::string without_cr(std::string text)
{
    std::erase(text, '\r');
    return text;
}

// A private data folder (LOCALAPPDATA) with a settings file, an output folder, and fake
// traceroute, nslookup and curl first on the search path, so nothing leaves the machine.
class CliTrace : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // The process id and test name keep tests that run at the same time out of each other's
        // folders. Anything left under the same name is removed before the folder is made again.
        root = fs::temp_directory_path() / ("hopwatch-cli-" + std::to_string(::getpid()) + "-" +
                                            ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(root);
        // An output stream does not create folders, so this one must exist before write_settings()
        // runs. The output folder is deliberately not created here.
        fs::create_directories(root / "Hopwatch by vorn");
        output = root / "out";
        // Both URLs point at the loopback address, so even a real curl would not leave the machine
        // for them.
        write_settings({{"output_folder", output.string()},
                        {"public_ip_info_url", "http://127.0.0.1:9/json"},
                        {"public_ip_plain_url", "http://127.0.0.1:9/"}});
    }

    void TearDown() override { fs::remove_all(root); }

    void write_settings(const Json& settings) const
    {
        // The temporary stream is closed at the end of this statement, so the file is complete
        // before a program is started. The old contents are replaced, not merged: a caller has to
        // pass every setting it still needs.
        std::ofstream(root / "Hopwatch by vorn" / "settings.json", std::ios::binary) << settings.dump(2);
    }

    // Puts "trace" before the given arguments and sets the environment, but starts nothing. Tests
    // of other commands call trace({}) for the environment and then replace `args`.
    HopwatchRun trace(std::vector<std::string> args) const
    {
        HopwatchRun run;
        run.args = {"trace"};
        run.args.insert(run.args.end(), args.begin(), args.end());
        const char* path = std::getenv("PATH");
        // The fixture folder comes first so that its commands are found before the system's. The
        // fallback covers an unset PATH, where getenv() returns null and could not be appended to
        // a string.
        run.env = {{"LOCALAPPDATA", root.string()},
                   {"PATH", fixture("cli/bin") + ":" + (path != nullptr ? path : "/usr/bin:/bin")}};
        return run;
    }

    // Runs the program in a network namespace of its own with an IPv4 default route, so the local
    // network block does not depend on this machine's network. Empty when done, else why it cannot be.
    static std::string in_own_network(HopwatchRun& run)
    {
        // Being static, the probe runs once per process and its answer is reused. The user is
        // checked first, so unshare is tried only as root; the links it makes vanish with the
        // probe's namespace.
        static const std::string why =
            ::geteuid() != 0 ? std::string("needs root for a network namespace of its own")
            : std::system("unshare --net ip link add hw0 type veth peer name hw1 >/dev/null 2>&1") != 0
                ? std::string("cannot make a network namespace with a veth link here (unshare, ip)")
                : std::string();
        if (!why.empty())
            return why;
        // With sh -c the words after the script become $0 and $@, here the program and its
        // arguments. The -e option ends the shell if a setup step fails, so the program never runs
        // in a half-made network, and exec lets it take the shell's place and process id, so a
        // signal sent there reaches it.
        run.prefix = {"unshare", "--net", "sh", "-ec",
                      "ip link set lo up; ip link add hw0 type veth peer name hw1; "
                      "ip addr add 192.0.2.10/24 dev hw0; ip link set hw0 up; ip link set hw1 up; "
                      "ip route add default via 192.0.2.1; exec \"$0\" \"$@\""};
        return {};
    }

    // A missing output folder counts as no files, since a run that saves nothing need not create
    // it. The order of the entries is unspecified, so callers use the count, or the first entry
    // once they know there is just one.
    std::vector<fs::path> saved_files() const
    {
        std::vector<fs::path> files;
        if (fs::exists(output))
            for (const auto& entry : fs::directory_iterator(output))
                files.push_back(entry.path());
        return files;
    }

    // Lets the fake traceroute hang once it has started, and signals only then: a stop that comes
    // before a command starts leaves no note, as it should.
    void hang_traceroute(HopwatchRun& run, int signal = SIGINT) const
    {
        const fs::path started = root / "traceroute-started";
        // A test may hang more than one run in the same root. A marker left by the first would end
        // the second run's wait before its own traceroute had started.
        fs::remove(started);
        run.env["FAKE_TRACEROUTE_HANG"] = started.string();
        run.trigger = "ICMP: 1/";
        run.signal = signal;
        // The caller's action is kept and run after the wait, so on_trigger has to be set before
        // this method is called; one set afterwards would replace the wait.
        auto user_action = run.on_trigger;
        // Both values are captured by copy because the callback runs after this method has
        // returned.
        run.on_trigger = [started, user_action] {
            // The marker is polled every 10 ms for at most 20 seconds. After that the callback
            // goes on regardless, so a traceroute that never starts cannot block it for good.
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
            while (!fs::exists(started) && std::chrono::steady_clock::now() < deadline)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            if (user_action)
                user_action();
        };
    }

    fs::path root;
    fs::path output;
};

TEST_F(CliTrace, InputErrorsExitWithTheExactMessage)
{
    // Without the needed privilege the refusal names the missing right, even though the port is
    // also out of range. The expected text therefore depends on who runs the test.
    const std::string tcp_refusal = platform::is_administrator()
                                        ? "TCP ports must be numbers from 1 to 65535, separated by commas.\n"
                                        : "TCP tracing requires root or the CAP_NET_RAW capability.\n";
    struct Case
    {
        std::vector<std::string> args;
        std::string err;
    };
    // The "--" makes "-oProxyCommand=x" a destination instead of an option, so it gets the
    // hostname message. Port 0 is given both as a separate word and attached to -p, and "+4" shows
    // that a sign is refused even when the number is in range.
    const std::vector<Case> cases = {
        {{"trace", "a b"}, "Invalid target 'a b': Invalid hostname.\n"},
        {{"trace", "--", "-oProxyCommand=x"}, "Invalid target '-oProxyCommand=x': Invalid hostname.\n"},
        {{"trace", "$(id)"}, "Invalid target '$(id)': Invalid hostname.\n"},
        {{"trace", "--tcp", "-p", "0", "a.test"}, tcp_refusal},
        {{"trace", "--tcp", "-p0", "a.test"}, tcp_refusal},
        {{"trace", "-f", "/nonexistent/hopwatch-list"},
         "hopwatch trace: cannot read /nonexistent/hopwatch-list: No such file or directory\n"},
        {{"trace", "--bogus", "a.test"},
         "hopwatch trace: The following argument was not expected: --bogus\nTry \"hopwatch trace --help\".\n"},
        {{"trace", "a.test", "--ports"},
         "hopwatch trace: --ports: 1 required TEXT missing\nTry \"hopwatch trace --help\".\n"},
        {{"trace", "-j", "0", "a.test"},
         "hopwatch trace: --jobs takes a number from 1 to 16, not \"0\"\nTry \"hopwatch trace --help\".\n"},
        {{"trace", "--jobs", "17", "a.test"},
         "hopwatch trace: --jobs takes a number from 1 to 16, not \"17\"\nTry \"hopwatch trace --help\".\n"},
        {{"trace", "-j", "+4", "a.test"},
         "hopwatch trace: --jobs takes a number from 1 to 16, not \"+4\"\nTry \"hopwatch trace --help\".\n"},
        {{"import"}, "hopwatch import: expected one report file\nTry \"hopwatch import --help\".\n"},
        {{"import", fixture("cli/no_generated_lines.txt")},
         "No ping, nslookup, tracert, or tracetcp destinations were found in this report.\n"},
    };
    for (const Case& test : cases)
    {
        SCOPED_TRACE(::testing::PrintToString(test.args));
        HopwatchRun run = trace({});
        run.args = test.args;
        const HopwatchResult result = run_hopwatch(run);
        EXPECT_EQ(result.exit_code, 2);
        EXPECT_EQ(result.err, test.err);
        EXPECT_EQ(result.out, "");
    }
    // Ports are only read when TCP traceroutes run, as in the window.
    const HopwatchResult ignored = run_hopwatch(trace({"--no-tcp", "--no-lan", "-p", "0", "a.test"}));
    EXPECT_EQ(ignored.exit_code, 0) << ignored.err;
    // The refused runs above used the same output folder, so a count of one also shows that none
    // of them saved a report.
    EXPECT_EQ(saved_files().size(), 1u);
}

// Several destinations at a time give the report of one at a time, from -j or the settings.
// The command line links no Qt: a trace run from `hopwatch` has no window library mapped, as a fake
// nslookup started by it sees in its parent's memory map.
TEST_F(CliTrace, CommandLineRunMapsNoWindowLibraries)
{
    const fs::path spy = root / "spy";
    fs::create_directories(spy);
    // $PPID is the process that started the script, so it sees hopwatch only if no shell stands
    // between them. After copying the memory map and the executable's path it hands over to the
    // usual fake, so the trace itself goes on as normal.
    std::ofstream(spy / "nslookup") << "#!/bin/sh\ncat /proc/$PPID/maps > \"$SPY/maps\"\n"
                                       "readlink /proc/$PPID/exe > \"$SPY/exe\"\nexec "
                                    << fixture("cli/bin/nslookup") << " \"$@\"\n";
    fs::permissions(spy / "nslookup", fs::perms::owner_all);
    HopwatchRun run = trace({"--no-save", "a.test"});
    // The spy folder goes before the fixture folder, otherwise the fixture's own nslookup would be
    // found first.
    run.env["PATH"] = spy.string() + ":" + run.env["PATH"];
    run.env["SPY"] = spy.string();
    const HopwatchResult result = run_hopwatch(run);
    ASSERT_EQ(result.exit_code, 0) << result.err;
    // Confirms that the map belongs to hopwatch and not to some process in between.
    EXPECT_EQ(read_file(spy / "exe"), fs::weakly_canonical(HOPWATCH_EXECUTABLE).string() + "\n");
    const std::string maps = read_file(spy / "maps");
    // An empty or unread map would pass every absence check below, so a library that must be there
    // is looked for first.
    ASSERT_THAT(maps, HasSubstr("libc.so"));
    for (const char* library : {"libQt6", "libX11", "libGL", "libxcb"})
        EXPECT_THAT(maps, Not(HasSubstr(library))) << library;
}

// Without the cloud link `hopwatch cloud` says so and links nothing.
TEST_F(CliTrace, WithoutTheCloudLinkTheCloudCommandSaysSo)
{
    if (CLOUD_LINK_BUILT)
        GTEST_SKIP() << "only a build without the cloud link (HOPWATCH_CLOUD_LINK=OFF)";
    for (const char* verb : {"link", "status", "unlink"})
    {
        SCOPED_TRACE(verb);
        HopwatchRun run = trace({});
        run.args = {"cloud", verb};
        const HopwatchResult result = run_hopwatch(run);
        EXPECT_EQ(result.exit_code, 2);
        EXPECT_EQ(result.err, "hopwatch cloud: This build has no cloud link.\n");
        // The message alone would not show that nothing was linked; the account file must be
        // absent too.
        EXPECT_FALSE(fs::exists(root / "Hopwatch by vorn" / "account.bin"));
    }
}

TEST_F(CliTrace, JobsGiveTheSameReport)
{
    const std::vector<std::string> targets = {"--no-tcp", "--no-lan", "a.test", "b.test", "192.0.2.9", "c.test"};
    // Options go before the shared destinations, and the printed report is returned. A wrong exit
    // status is recorded without ending the test.
    const auto run = [&](std::vector<std::string> options) {
        options.insert(options.end(), targets.begin(), targets.end());
        const HopwatchResult result = run_hopwatch(trace(options));
        EXPECT_EQ(result.exit_code, 0) << result.err;
        return result.out;
    };
    const std::string one = run({"-j", "1"});
    // Checks that the report reaches the last destination, so the comparisons below cannot succeed
    // on empty or cut-off text.
    EXPECT_THAT(one, HasSubstr("> tracert -w 1000 -d c.test\ntraceroute (icmp) to c.test port -\n"));
    EXPECT_EQ(run({"-j", "8"}), one);
    EXPECT_EQ(run({"--jobs", "16"}), one);
    // Repeats the fixture's settings because the whole file is rewritten. With trace_jobs at 4 and
    // no -j option, the next run takes its number of jobs from here.
    write_settings({{"output_folder", output.string()},
                    {"public_ip_info_url", "http://127.0.0.1:9/json"},
                    {"public_ip_plain_url", "http://127.0.0.1:9/"},
                    {"trace_jobs", 4}});
    EXPECT_EQ(run({}), one);
}

TEST_F(CliTrace, UnwritableOutputFolderFailsBeforeTracing)
{
    std::ofstream(root / "file") << "x";
    // A folder cannot be made beneath a regular file, whoever runs the test. Removing permissions
    // instead would not stop root.
    const HopwatchResult result = run_hopwatch(trace({"-o", (root / "file" / "reports").string(), "a.test"}));
    EXPECT_EQ(result.exit_code, 2);
    EXPECT_THAT(result.err, HasSubstr((root / "file").string()));
    // The first lookup's progress text must be absent, which shows that the folder was tried
    // before any tracing.
    EXPECT_THAT(result.err, Not(HasSubstr("DNS Lookup:")));
    EXPECT_EQ(result.out, "");
}

TEST_F(CliTrace, PrintsSavesAndImportsTheReport)
{
    HOPWATCH_NEEDS_PUBLIC_IP();
    HopwatchRun run = trace({"--tcp", "-p", "443,80", "a.test", "192.0.2.9:22"});
    if (const std::string why = in_own_network(run); !why.empty())
        GTEST_SKIP() << why;
    const HopwatchResult result = run_hopwatch(run);
    // Asked only after the run, so that the skip message can include what the program said.
    if (!platform::is_administrator())
        GTEST_SKIP() << "TCP traceroutes need root or CAP_NET_RAW; got: " << result.err;
    ASSERT_EQ(result.exit_code, 0) << result.err;

    // Progress arrives as plain lines when standard error is no terminal.
    EXPECT_THAT(result.err, HasSubstr("\nDNS Lookup: lookup 2/2 " + DASH + " 192.0.2.9\n"));
    EXPECT_THAT(result.err, HasSubstr("\nTCP: 2/3 " + DASH + " a.test:80\n"));
    EXPECT_THAT(result.err, Not(HasSubstr("\r")));
    EXPECT_THAT(result.err, HasSubstr("Finished (0 command errors/skips).\n"));
    // The public-IP service comes from the settings file (the fake curl answers for any URL).
    EXPECT_THAT(result.out, HasSubstr("\ncurl 127.0.0.1\n--------------\n{\n  \"ip\": \"203.0.113.7\""));
    EXPECT_THAT(result.out, HasSubstr(">tracetcp.exe a.test:80 -t 1000 -n\n\ntraceroute (tcp) to a.test port 80\n"));

    // Saved in the settings' output folder, CR LF, the same text as printed.
    const fs::path saved = saved_path(result.err);
    // The name is made of the public address the fake curl reports and the first destination,
    // without its port.
    EXPECT_EQ(saved, output / "203.0.113.7 a.test.txt");
    EXPECT_THAT(result.err, EndsWith("Saved: " + saved.string() + "\n"));
    const std::string file = read_file(saved);
    EXPECT_EQ(without_cr(file), result.out);
    EXPECT_THAT(file,
                HasSubstr("Local Network\r\n-------------\r\nLocal IP : 192.0.2.10\r\nGateway IP : 192.0.2.1\r\n"));

    HopwatchRun import = trace({});
    import.args = {"import", saved.string()};
    const HopwatchResult imported = run_hopwatch(import);
    EXPECT_EQ(imported.exit_code, 0) << imported.err;
    // Importing gives one host:port entry per traceroute and lists each port once, in order of
    // appearance. Both sides are parsed, so layout and member order do not matter here.
    EXPECT_EQ(Json::parse(imported.out), Json::parse(R"({"destinations": "a.test:443, a.test:80, 192.0.2.9:22",
        "port": 443, "ports": "443,80,22", "enable_tracert": true, "enable_tracetcp": true,
        "trace_all_ips": false, "include_nslookup": true, "ping_report": false})"));

    // A second run of the same name never overwrites the first.
    const HopwatchResult again = run_hopwatch(trace({"--tcp", "--no-lan", "a.test"}));
    EXPECT_EQ(again.exit_code, 0) << again.err;
    // The public address and first destination are the same as before, so the plain name is
    // already taken and the number is added.
    EXPECT_EQ(fs::path(saved_path(again.err)), output / "203.0.113.7 a.test (2).txt");
}

TEST_F(CliTrace, ProgressIsOneUpdatingLineOnATerminal)
{
    HopwatchRun run = trace({"--no-tcp", "--no-lan", "a.test"});
    // Setting a width is what gives the run a terminal; the other tests leave it unset and get
    // plain progress lines.
    run.terminal_columns = 30;
    const HopwatchResult result = run_hopwatch(run);
    ASSERT_EQ(result.exit_code, 0) << result.err;
    // Each status overwrites the last, cut to the terminal's width less one column (29 characters)
    // and padded over a longer predecessor; the line ends once, before the summary.
    EXPECT_EQ(result.err.substr(0, result.err.find("\nDNS: ")), "\rCollecting IP information\xE2\x80\xA6"
                                                                "\rDNS Lookup: lookup 1/1 " +
                                                                    DASH +
                                                                    " a.te"
                                                                    "\rICMP: 1/1 " +
                                                                    DASH + " a.test" + std::string(11, ' ') +
                                                                    "\rICMP: Finished " + DASH +
                                                                    " 1/1 traces p"
                                                                    "\r"); // the terminal writes the line end as CR LF
    EXPECT_THAT(result.err, HasSubstr("Saved: "));
}

TEST_F(CliTrace, BlankDestinationsTraceTheDefaultHost)
{
    HOPWATCH_NEEDS_PUBLIC_IP();
    const HopwatchResult result =
        run_hopwatch(trace({"--no-tcp", "--no-lan", "--no-public-info", "-o", (root / "elsewhere").string(), " "}));
    ASSERT_EQ(result.exit_code, 0) << result.err;
    EXPECT_THAT(result.out, HasSubstr("> nslookup dns.google\n"));
    // Only the report's curl section is dropped: the file name below still starts with the public
    // address.
    EXPECT_THAT(result.out, Not(HasSubstr("curl ")));
    EXPECT_THAT(result.out, Not(HasSubstr("Local Network")));
    // The -o folder takes the place of the one in the settings, which must stay empty.
    EXPECT_EQ(fs::path(saved_path(result.err)), root / "elsewhere" / "203.0.113.7 dns.google.txt");
    EXPECT_TRUE(saved_files().empty());
}

TEST_F(CliTrace, NonAsciiFolderFinalStatusesOnceAndNoSingleDashLongOptions)
{
    // The name mixes spaces with characters of two, three and four UTF-8 bytes, so a path that is
    // split or converted on the way would not match.
    const fs::path folder = root / "Berichte \xC3\xA4 \xE5\xA0\xB1 \xF0\x9F\x93\x81";
    const HopwatchResult result = run_hopwatch(trace({"--no-tcp", "--no-lan", "-o", folder.string(), "a.test"}));
    ASSERT_EQ(result.exit_code, 0) << result.err;
    const fs::path saved = saved_path(result.err);
    EXPECT_EQ(saved.parent_path(), folder);
    EXPECT_TRUE(fs::exists(saved));
    // Each lane's final status appears once, however the progress showed it.
    for (const std::string lane : {"DNS: ", "ICMP: ", "TCP: "})
    {
        std::size_t count = 0;
        // Each match starts at the newline, so the status text begins at + 1 + lane.size().
        // "Finished" and "Disabled" are both 8 characters long, so one length serves both; running
        // counts such as "ICMP: 1/1" are passed over.
        for (std::size_t at = result.err.find("\n" + lane); at != std::string::npos;
             at = result.err.find("\n" + lane, at + 1))
            if (result.err.compare(at + 1 + lane.size(), 8, "Finished") == 0 ||
                result.err.compare(at + 1 + lane.size(), 8, "Disabled") == 0)
                ++count;
        EXPECT_LE(count, 1u) << lane << result.err;
    }

    // As -o accepts an attached value, "-output" could also be read as -o with the folder "utput".
    // It has to be refused instead.
    const HopwatchResult dashed = run_hopwatch(trace({"-output", folder.string(), "a.test"}));
    EXPECT_EQ(dashed.exit_code, 2);
    EXPECT_THAT(dashed.err, HasSubstr("option -output is not understood"));
    EXPECT_FALSE(fs::exists(root / "utput"));
}

// Short options take their value attached, as every peer's do; destinations come from a file or
// standard input as fping reads them; --no-save writes nothing and -q prints only the summary.
TEST_F(CliTrace, AttachedValuesFileDestinationsQuietAndNoSave)
{
    const fs::path folder = root / "attached";
    const HopwatchResult attached = run_hopwatch(trace({"--no-tcp", "--no-lan", "-o" + folder.string(), "a.test"}));
    ASSERT_EQ(attached.exit_code, 0) << attached.err;
    EXPECT_EQ(fs::path(saved_path(attached.err)).parent_path(), folder);

    HopwatchRun run = trace({"--no-tcp", "--no-lan", "-q", "--no-save", "-f", "-", "c.test"});
    // The shell pipes a list into the program, which reads it through "-f -". The comment and the
    // blank line are skipped and the spaces around a.test are trimmed, so with c.test from the
    // command line there are three destinations, the 3/3 expected below.
    run.prefix = {"sh", "-c", "printf '# the office\\n\\n  a.test  \\nb.test\\n' | exec \"$0\" \"$@\""};
    const HopwatchResult result = run_hopwatch(run);
    ASSERT_EQ(result.exit_code, 0) << result.err;
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, "DNS: Finished " + DASH + " 3/3 DNS lookups\nICMP: Finished " + DASH +
                              " 3/3 traces processed\nTCP: Disabled\nFinished (0 command errors/skips).\n"
                              "Not saved (--no-save).\n");
    EXPECT_TRUE(saved_files().empty());

    const fs::path list = root / "list.txt";
    std::ofstream(list) << "a.test\n#b.test\n";
    const HopwatchResult json =
        run_hopwatch(trace({"--no-tcp", "--no-lan", "--json", "--no-save", "-f" + list.string()}));
    ASSERT_EQ(json.exit_code, 0) << json.err;
    // Only one entry remains because "#b.test" is a comment. Its port is 443 although neither the
    // list nor the options give one.
    EXPECT_EQ(Json::parse(json.out)["options"]["destinations"], Json::parse(R"([{"host": "a.test", "port": 443}])"));
}

// Every option flag's own option of `hopwatch trace` sets that flag, as the document's options say.
TEST_F(CliTrace, EachFlagOptionSetsItsFlag)
{
    // These options keep the runs short and unsaved. Some belong to flags in the table themselves,
    // so the loop adds an option only if it is not here already.
    const std::vector<std::string> base = {"--json", "--no-save", "--no-tcp", "--no-lan"};
    for (const OptionFlagInfo& info : OPTION_FLAGS)
    {
        // A flag without an option in `hopwatch trace` cannot be set from this command line.
        if (info.trace_option.empty())
            continue;
        SCOPED_TRACE(std::string(info.trace_option));
        std::vector<std::string> args = base;
        if (std::find(base.begin(), base.end(), info.trace_option) == base.end())
            args.emplace_back(info.trace_option);
        args.emplace_back("a.test");
        const HopwatchResult result = run_hopwatch(trace(args));
        ASSERT_EQ(result.exit_code, 0) << result.err;
        const Json options = Json::parse(result.out)["options"];
        // Each option turns its flag away from the default: one that is on by default must read
        // false, one that is off must read true.
        EXPECT_EQ(options[std::string(info.key)], !info.on_by_default);
    }
}

// A traceroute that failed carries its error, which one that found no hops does not; the run's
// failure count is there; the document matches the schema, which refuses unknown members.
TEST_F(CliTrace, JsonTellsFailedTraceroutesAndMatchesTheSchema)
{
    const HopwatchResult result =
        run_hopwatch(trace({"--json", "--no-tcp", "--no-lan", "--no-save", "a.test", "192.0.2.99"}));
    ASSERT_EQ(result.exit_code, 0) << result.err;
    const Json document = Json::parse(result.out);
    EXPECT_EQ(document["failures"], 1);
    const Json& icmp = document["traceroutes"]["icmp"];
    ASSERT_EQ(icmp.size(), 2u) << icmp.dump();
    EXPECT_EQ(icmp[0]["host"], "a.test");
    EXPECT_TRUE(icmp[0]["error"].is_null());
    EXPECT_EQ(icmp[0]["hops"].size(), 2u);
    EXPECT_EQ(icmp[1]["host"], "192.0.2.99");
    EXPECT_EQ(icmp[1]["address"], "192.0.2.99");
    EXPECT_EQ(icmp[1]["error"], "Command exited with code 2");
    EXPECT_EQ(icmp[1]["hops"], Json::array());
    EXPECT_MATCHES_REPORT_SCHEMA(result.out);

    // Damaged copies show that the schema check can fail at all: one gains a member with an
    // unknown name, the other lacks a required one.
    Json misspelled = document;
    misspelled["traceroutes"]["icmp"][0]["adress"] = "192.0.2.30";
    const testing::SchemaCheck check = testing::check_report_schema(misspelled.dump());
    EXPECT_THAT(check.violations, HasSubstr("'adress' was unexpected"));
    Json renamed = document;
    renamed["failure"] = renamed["failures"];
    renamed.erase("failures");
    EXPECT_THAT(testing::check_report_schema(renamed.dump()).violations,
                HasSubstr("'failures' is a required property"));
}

// The ping document of a real run on loopback matches the schema too.
TEST_F(CliTrace, PingJsonMatchesTheSchema)
{
    HopwatchRun run = trace({});
    // Two echoes to each loopback address, IPv4 and IPv6, give the two targets and the `sent`
    // value of 2 checked below. The --no options leave out the parts that depend on this machine's
    // network.
    run.args = {"ping",     "-c2",      "--json",    "--no-gateway", "--no-public-info",
                "--no-lan", "--no-dns", "--no-save", "127.0.0.1",    "::1"};
    const HopwatchResult result = run_hopwatch(run);
    // Status 2 is taken to mean that ICMP echo is unavailable on this machine, so the test is
    // skipped, not failed.
    if (result.exit_code == 2)
        GTEST_SKIP() << "no ICMP echo here: " << result.err;
    ASSERT_EQ(result.exit_code, 0) << result.err;
    const Json document = Json::parse(result.out);
    EXPECT_EQ(document["failures"], 0);
    ASSERT_EQ(document["targets"].size(), 2u);
    EXPECT_EQ(document["targets"][1]["statistics"]["sent"], 2);
    EXPECT_MATCHES_REPORT_SCHEMA(result.out);
}

TEST_F(CliTrace, SignalStopsTheTraceAndSavesThePartialReport)
{
    HOPWATCH_NEEDS_PUBLIC_IP();
    for (const int signal : {SIGINT, SIGTERM})
    {
        SCOPED_TRACE(signal);
        // Without this the second signal's report would find the first one's name taken and be
        // saved with " (2)" added.
        fs::remove_all(output);
        HopwatchRun run = trace({"--no-tcp", "--no-lan", "a.test", "b.test"});
        hang_traceroute(run, signal);
        const HopwatchResult result = run_hopwatch(run);
        ASSERT_TRUE(result.signalled) << result.err;
        EXPECT_EQ(result.exit_code, 0) << result.err;
        // The interrupted traceroute keeps its heading and gets the stop note in place of hops. It
        // does not count as processed, hence 0/2 below, and b.test has no section.
        EXPECT_THAT(result.out, HasSubstr("traceroute (icmp) to a.test port -\n\n[Stopped by user]\n"));
        EXPECT_THAT(result.out, Not(HasSubstr("tracert -w 1000 -d b.test")));
        EXPECT_THAT(result.err, HasSubstr("\nICMP: Stopped " + DASH + " 0/2 traces processed\n"));
        EXPECT_THAT(result.err, HasSubstr("\nStopped ("));
        const fs::path saved = saved_path(result.err);
        EXPECT_EQ(saved, output / "203.0.113.7 a.test.txt");
        EXPECT_EQ(without_cr(read_file(saved)), result.out);
    }
}

TEST_F(CliTrace, ReportThatCannotBeSavedStillGoesToStandardOutput)
{
    HopwatchRun run = trace({"--no-tcp", "--no-lan", "a.test"});
    // The output folder turns into a file while the trace runs.
    run.on_trigger = [this] {
        // The folder has to go first, since a file cannot be opened for writing where a folder
        // stands.
        fs::remove_all(output);
        std::ofstream(output) << "in the way";
    };
    // Called after on_trigger is set, so that the swap above is kept and runs once the traceroute
    // is hanging.
    hang_traceroute(run);
    const HopwatchResult result = run_hopwatch(run);
    // Being stopped would still give 0, as in the signal test; the 1 comes from the failed save.
    EXPECT_EQ(result.exit_code, 1) << result.err;
    EXPECT_THAT(result.out, HasSubstr("[Stopped by user]\n"));
    EXPECT_THAT(result.err, HasSubstr("\nSave failed: "));
    EXPECT_EQ(saved_path(result.err), "");
}

TEST_F(CliTrace, ClosedStandardOutputStillSavesTheReport)
{
    HopwatchRun run = trace({"--no-tcp", "--no-lan", "a.test"});
    // The reader is gone before the report is printed.
    run.prefix = {"sh", "-c", "\"$0\" \"$@\" | true"};
    const HopwatchResult result = run_hopwatch(run);
    EXPECT_EQ(result.exit_code, 0) << result.err;
    // A pipeline's exit status is that of its last command, here `true`, so the saved file is what
    // shows that the program finished its work.
    ASSERT_EQ(saved_files().size(), 1u) << result.err;
    EXPECT_THAT(read_file(saved_files().front()), HasSubstr("> tracert -w 1000 -d a.test\r\n"));
}

TEST(CliImport, PrintsTheImportResultAsJson)
{
    struct Case
    {
        std::string file;
        std::string json;
    };
    // The first report lists a host once per port and turns both traceroute flags on. The ping
    // report gives bare hosts, the default port and both flags off.
    const std::vector<Case> cases = {
        {"trace/report_two_ports.txt", R"({
  "destinations": "example.com:443, example.com:80, 192.0.2.10:443",
  "port": 443,
  "ports": "443,80",
  "enable_tracert": true,
  "enable_tracetcp": true,
  "trace_all_ips": false,
  "include_nslookup": true,
  "ping_report": false
}
)"},
        {"trace/ping_report.txt", R"({
  "destinations": "example.com, 192.0.2.7",
  "port": 443,
  "ports": "443",
  "enable_tracert": false,
  "enable_tracetcp": false,
  "trace_all_ips": false,
  "include_nslookup": true,
  "ping_report": true
}
)"},
    };
    for (const Case& test : cases)
    {
        SCOPED_TRACE(test.file);
        HopwatchRun run;
        run.args = {"import", fixture(test.file)};
        const HopwatchResult result = run_hopwatch(run);
        EXPECT_EQ(result.exit_code, 0) << result.err;
        // Compared as text, so member order, indentation and the final newline are all fixed,
        // unlike in the import check above that parses both sides.
        EXPECT_EQ(result.out, test.json);
        EXPECT_EQ(result.err, "");
    }
}

TEST(CliHelp, DescribesTheModesAndOptions)
{
    HopwatchRun run;
    run.args = {"--help"};
    const HopwatchResult main_help = run_hopwatch(run);
    EXPECT_EQ(main_help.exit_code, 0);
    EXPECT_THAT(main_help.out, HasSubstr("hopwatch trace [options] DESTINATION..."));
    EXPECT_THAT(main_help.out, HasSubstr("hopwatch import FILE"));

    run.args = {"trace", "--help"};
    const HopwatchResult trace_help = run_hopwatch(run);
    EXPECT_EQ(trace_help.exit_code, 0);
    // "Exit status" is not an option but a piece of the help text, searched for in the same way.
    for (const char* option : {"--ports", "--no-icmp", "--tcp", "--no-tcp", "--all-ips", "--no-dns", "--no-lan",
                               "--no-public-info", "--output", "--jobs", "Exit status"})
        EXPECT_THAT(trace_help.out, HasSubstr(option));
}

} // namespace
} // namespace hopwatch
