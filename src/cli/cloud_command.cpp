/*
 * Links this computer to the cloud service, removes the link or shows it. The verb and the
 * arguments of unlink and status are checked before a CloudConnection is made, while link checks
 * its own before asking for a key. Both link and unlink start work on the connection, block in
 * wait_idle and only then read the outcome from it. The status verb just prints what info() holds.
 */
#include "cli/cloud_command.h"

#include "cloud/cloud_connection.h"
#include "settings/settings.h"

#include <chrono>
#include <ostream>

namespace hopwatch
{

namespace
{

using namespace std::chrono_literals;

// Every request of a link, unlink or key has a 20 s limit; this is only a bound on waiting for them.
constexpr auto WORK_WAIT = 120s;

void print_cloud_help(std::ostream& out)
{
    out << "Usage: hopwatch cloud link [--new-key] [NAME]\n"
           "       hopwatch cloud unlink\n"
           "       hopwatch cloud status [--json]\n"
           "\n"
           "Links this computer, as a device, to the Hopwatch cloud service, as the window's remote-access\n"
           "button does, so that accounts that add its device key can run traces and pings on it through\n"
           "`hopwatch serve`. link registers the device (named NAME, else the host name) and prints its key;\n"
           "on a linked computer it prints the key it has, and --new-key replaces it (which removes the\n"
           "accounts that used the old one). unlink removes the link here and at the service. status prints\n"
           "the saved link. A `hopwatch serve` that is running takes a new link when it starts again.\n"
           "\n"
           "Exit status: 0; 1 when the service refused or could not be reached; 2 for wrong arguments.\n";
}

CloudOptions connection_options(const CloudCommandOptions& options)
{
    CloudOptions cloud;
    // Without a folder of its own the command uses the one that holds the settings file, and an
    // endpoint that is not given keeps the default of CloudOptions.
    cloud.folder = options.folder ? *options.folder : settings_path().parent_path();
    if (options.endpoint)
        cloud.endpoint = *options.endpoint;
    // This command only links: the jobs run in `hopwatch serve` or the window.
    cloud.run_jobs = false;
    return cloud;
}

// A missing key and a value that is not a string, such as null, both give an empty string, so
// callers need to test only for empty.
std::string text_of(const Json& info, const char* key)
{
    const auto found = info.find(key);
    return found != info.end() && found->is_string() ? found->get<std::string>() : std::string();
}

void print_link(const Json& info, std::ostream& out)
{
    out << "Device: " << text_of(info, "name") << '\n' << "Device key: " << text_of(info, "share_key") << '\n';
    if (const std::string user = text_of(info, "username"); !user.empty())
        out << "Account: " << user << '\n';
    out << "Saved in: " << (text_of(info, "storage") == "keyring" ? "the keyring" : "a private file") << '\n';
}

// Takes --new-key and at most one name, in either order. A second name or another argument with a
// dash returns 2 before the service is asked for anything.
int link(CloudConnection& connection, const std::vector<std::string>& args, std::ostream& out, std::ostream& err)
{
    bool new_key = false;
    std::string name;
    for (const std::string& arg : args)
    {
        if (arg == "--new-key")
            new_key = true;
        else if (name.empty() && !arg.starts_with('-'))
            name = arg;
        else
        {
            err << "hopwatch cloud link: unexpected argument " << arg << "\nTry \"hopwatch cloud --help\".\n";
            return 2;
        }
    }
    // Read before generate_key, which can change it; the closing message needs to know how things
    // stood at the start.
    const bool was_linked = connection.linked();
    if (!was_linked || new_key)
    {
        // Kept to tell a new key from the old one below; empty when there was none.
        const std::string before = connection.info().value("share_key", std::string());
        connection.generate_key(name);
        if (!connection.wait_idle(WORK_WAIT))
        {
            err << "The cloud service did not answer in time.\n";
            return 1;
        }
        const Json info = connection.info();
        // Being idle means only that the work ended, not that it succeeded. If a replacement fails
        // on a linked computer, the link and its old key can still be there: with key A before and
        // A after, the first two tests pass and only the comparison shows the failure.
        if (!connection.linked() || text_of(info, "share_key").empty() || text_of(info, "share_key") == before)
        {
            err << text_of(info, "status") << '\n';
            return 1;
        }
    }
    // Fetched here for both paths, whether a key was just made or the saved one is shown.
    const Json info = connection.info();
    print_link(info, out);
    out << (was_linked && !new_key ? "Already linked. " : "")
        << "Add the device key to your account on the website; `hopwatch serve` runs the remote jobs.\n";
    return 0;
}

} // namespace

int run_cloud_command(const std::vector<std::string>& args, std::ostream& out, std::ostream& err,
                      const CloudCommandOptions& options)
{
    if (args.empty() || args[0] == "--help" || args[0] == "-h")
    {
        // Help that was asked for goes to the normal output with 0; a missing verb is a usage
        // error, so the same text goes to the error stream with 2.
        print_cloud_help(args.empty() ? err : out);
        return args.empty() ? 2 : 0;
    }
    // Comes after the help, which therefore works in a build without the cloud link too.
    if (!CLOUD_LINK_BUILT)
    {
        err << "hopwatch cloud: " << NO_CLOUD_LINK << '\n';
        return 2;
    }
    const std::string& verb = args[0];
    const std::vector<std::string> rest(args.begin() + 1, args.end());
    if (verb != "link" && verb != "unlink" && verb != "status")
    {
        err << "hopwatch cloud: unknown command " << verb << "\nTry \"hopwatch cloud --help\".\n";
        return 2;
    }
    // The body runs only when `rest` has an element, so rest[0] can be read. link is left out
    // because it takes a name and checks its own arguments.
    if (verb != "link" && !(rest.empty() || (verb == "status" && rest.size() == 1 && rest[0] == "--json")))
    {
        err << "hopwatch cloud " << verb << ": unexpected argument " << rest[0]
            << "\nTry \"hopwatch cloud --help\".\n";
        return 2;
    }
    CloudConnection connection(connection_options(options));
    if (verb == "link")
        return link(connection, rest, out, err);
    if (verb == "unlink")
    {
        // Must be read before sign_out, since it chooses between the connection's message and "Not
        // linked."
        const bool was_linked = connection.linked();
        connection.sign_out();
        if (!connection.wait_idle(WORK_WAIT))
        {
            err << "The cloud service did not answer in time; the link is removed here.\n";
            return 1;
        }
        out << (was_linked ? connection.message() : "Not linked.") << '\n';
        return 0;
    }
    const Json info = connection.info();
    // The check above lets only --json through for status, so any argument here means JSON. This
    // comes before the test for a link, so scripts get JSON on an unlinked computer as well.
    if (!rest.empty())
    {
        Json shown = info;
        // Nothing runs here, so there is no connection to report.
        shown.erase("connected");
        out << shown.dump(2) << '\n';
        return 0;
    }
    // Having no link is a valid answer to status, not a failure, hence the 0.
    if (!connection.linked())
    {
        out << "Not linked. " << text_of(info, "status") << '\n';
        return 0;
    }
    print_link(info, out);
    return 0;
}

} // namespace hopwatch
