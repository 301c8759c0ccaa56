// Runs the real update check and download, with the system's resolver and trust store, into the folder
// given: the netlab test starts it inside the client namespace. Prints "ok {version}" or the failure.
#include "updates/updates.h"

#include <iostream>

int main(int argc, char** argv)
{
    if (argc != 2)
    {
        std::cerr << "usage: update_probe FOLDER\n";
        return 2;
    }
    hopwatch::Event cancel;
    try
    {
        const hopwatch::Release release = hopwatch::latest_release(hopwatch::InstallerKind::windows_setup, cancel);
        const auto path = hopwatch::download_installer(release, argv[1], cancel, {});
        hopwatch::launch_installer(path, release);
        std::cout << "ok " << release.version << "\n";
    }
    catch (const std::exception& error)
    {
        std::cout << error.what() << "\n";
        return 1;
    }
    return 0;
}
