#include "platform/installer.h"

#include "platform/windows/wide_text.h"

#include <windows.h>

#include <objbase.h>
#include <shellapi.h>

namespace hopwatch::platform
{

InstallerKind native_installer_kind()
{
    return InstallerKind::windows_setup;
}

long start_windows_installer(const std::filesystem::path& installer, const std::string& parameters)
{
    // ShellExecute may hand the work to shell extensions that need COM on the calling thread.
    const HRESULT com = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
    const std::wstring file = installer.wstring();
    const std::wstring arguments = widen(parameters);
    const std::wstring folder = installer.parent_path().wstring();
    const HINSTANCE result =
        ShellExecuteW(nullptr, L"open", file.c_str(), arguments.c_str(), folder.c_str(), SW_SHOWNORMAL);
    if (SUCCEEDED(com))
        CoUninitialize();
    return static_cast<long>(reinterpret_cast<INT_PTR>(result));
}

int install_debian_package(const std::filesystem::path&, const std::filesystem::path&, const std::string&,
                           std::string&)
{
    return -1;
}

} // namespace hopwatch::platform
