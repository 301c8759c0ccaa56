#include "platform/installer.h"

#include "platform/process.h"

namespace hopwatch::platform
{

InstallerKind native_installer_kind()
{
    return InstallerKind::debian_package;
}

long start_windows_installer(const std::filesystem::path&, const std::string&)
{
    return -1;
}

int install_debian_package(const std::filesystem::path& package)
{
    // apt-get takes a path argument as a local package file only when it holds a slash.
    Process process({"pkexec", "apt-get", "install", "--yes", std::filesystem::absolute(package).string()});
    while (!process.read_some(4096).empty())
    {}
    return process.wait();
}

} // namespace hopwatch::platform
