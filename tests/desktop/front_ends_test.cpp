// The window and the command line refuse the same bad starts with the same words.
#include "window_fixture.h"
#include "window_widgets.h"

#include "../support/child_process.h"

#include <fstream>

namespace hopwatch::test
{
namespace
{

namespace fs = std::filesystem;

using FrontEndsTest = WindowTest;

struct Refusal
{
    int exit_code;
    std::string message;
};

// Each case is started twice with the same input, once in the window and once as a child process.
// The box's text plus a newline must equal stderr, with exit code 2 and nothing on stdout.
TEST_F(FrontEndsTest, WindowAndCommandLineRefuseBadStartsAlike)
{
    // No folder can be created below a regular file, whatever the user's rights, so this also
    // fails for root.
    std::ofstream(root_ / "plain-file") << "x";
    const std::string unwritable = (root_ / "plain-file" / "reports").string();
    const std::string full_path = qgetenv("PATH").toStdString();
    // One host more than the 64 a ping run accepts.
    std::string sixty_five;
    for (int n = 1; n <= 65; ++n)
        sixty_five += "host" + std::to_string(n) + ".example,";

    // A search path with only the named programs, as scripts that succeed.
    int paths = 0;
    // Each call makes its own folder, `bin0`, `bin1` and so on, so a case that lacks a program
    // cannot find it in another case's folder.
    const auto path_with = [&](const std::vector<std::string>& programs) {
        const fs::path folder = root_ / ("bin" + std::to_string(paths++));
        fs::create_directories(folder);
        for (const std::string& program : programs)
        {
            std::ofstream(folder / program) << "#!/bin/sh\nexit 0\n";
            fs::permissions(folder / program, fs::perms::owner_all);
        }
        return folder.string();
    };

    struct Case
    {
        const char* name;
        bool ping;
        std::string destinations;
        std::string ports; // empty: TCP traceroutes off
        // Empty means the ordinary `reports` folder under the test's root.
        std::string folder;
        std::string path;
    };
    const std::string both = path_with({"traceroute", "nslookup"});
    const std::vector<Case> cases = {
        {"bad host", false, "a b", "", "", both},
        {"bad host for a ping", true, "a b", "", "", both},
        {"bad port list", false, "example.test", "0", "", both},
        {"65 hosts for a ping", true, sixty_five, "", "", both},
        {"unwritable folder", false, "example.test", "", unwritable, both},
        {"unwritable folder for a ping", true, "example.test", "", unwritable, both},
        {"missing traceroute", false, "example.test", "", "", path_with({"nslookup"})},
        {"missing nslookup", false, "example.test", "", "", path_with({"traceroute"})},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        const std::string folder = c.folder.empty() ? (root_ / "reports").string() : c.folder;
        // Set before the window is built, so a lookup during construction also sees just this
        // case's programs.
        env_.set("PATH", c.path);

        dialogs_.shown.clear();
        App& app = make(linux_diagnostic_commands());
        app.set_output_folder(folder);
        ui(app).targets->setPlainText(QString::fromStdString(c.destinations));
        ui(app).tracetcp_box->setChecked(!c.ports.empty());
        ui(app).port_entry->setText(QString::fromStdString(c.ports));
        // Cleared again so that boxes raised while the fields were being filled in are not counted
        // as the refusal.
        dialogs_.shown.clear();
        if (c.ping)
            app.start_ping();
        else
            app.start();
        EXPECT_FALSE(app.controller().running());
        ASSERT_EQ(dialogs_.shown.size(), 1u);
        const std::string window_message = dialogs_.shown[0].text.toStdString();

        std::vector<std::string> arguments = {c.ping ? "ping" : "trace", "-o", folder};
        // The port and TCP switches belong to `trace`; a ping is given the folder and destinations
        // alone.
        if (!c.ping)
        {
            if (c.ports.empty())
                arguments.push_back("--no-tcp");
            else
                arguments.insert(arguments.end(), {"--tcp", "-p", c.ports});
        }
        // Passed as one argument, so "a b" reaches the program with its space, as it stood in the
        // window's field.
        arguments.push_back(c.destinations);
        ChildProcess cli;
        cli.start(HOPWATCH_EXECUTABLE, arguments, {{"PATH", c.path}});
        ASSERT_TRUE(cli.wait(20000));
        EXPECT_EQ(cli.exit_code(), 2);
        EXPECT_EQ(cli.err(), window_message + "\n");
        EXPECT_TRUE(cli.out().empty());
        // The next window is prepared from the full search path again.
        env_.set("PATH", full_path);
    }
}

} // namespace
} // namespace hopwatch::test
