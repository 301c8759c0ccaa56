// Run by pkexec as root: installs an update package only once a private copy of it has the digest
// that the checksum listing gave. Arguments: the package's absolute path, its SHA-256 digest.
#include "platform/private_copy.h"
#include "updates/package_install.h"

#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv)
{
    if (argc != 3)
    {
        std::fprintf(stderr, "usage: %s PACKAGE SHA256\n", argv[0]);
        return hopwatch::HELPER_USAGE;
    }
    if (!hopwatch::platform::take_root_environment())
    {
        std::fprintf(stderr, "%s must be run as root through pkexec.\n", argv[0]);
        return hopwatch::HELPER_USAGE;
    }
    const hopwatch::PackageInstallResult result = hopwatch::install_verified_copy(argv[1], argv[2]);
    std::fputs(result.message.c_str(), stderr);
    if (!result.message.empty() && result.message.back() != '\n')
        std::fputc('\n', stderr);
    return result.code;
}
