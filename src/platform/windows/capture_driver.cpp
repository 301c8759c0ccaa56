#include "platform/capture_driver.h"

#include <windows.h>

#include <cstdlib>
#include <filesystem>
#include <system_error>

namespace hopwatch::platform
{

namespace
{

// Npcap in WinPcap API-compatible mode puts both libraries into the 32-bit system folder.
bool capture_libraries_present()
{
    const wchar_t* root = _wgetenv(L"SystemRoot");
    const std::filesystem::path folder = std::filesystem::path(root != nullptr ? root : L"C:\\Windows") / L"SysWOW64";
    std::error_code error;
    return std::filesystem::is_regular_file(folder / L"wpcap.dll", error) &&
           std::filesystem::is_regular_file(folder / L"Packet.dll", error);
}

bool capture_service_present()
{
    for (const wchar_t* key :
         {L"SYSTEM\\CurrentControlSet\\Services\\npcap", L"SYSTEM\\CurrentControlSet\\Services\\npf"})
    {
        HKEY handle = nullptr;
        if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, key, 0, KEY_READ | KEY_WOW64_64KEY, &handle) == ERROR_SUCCESS)
        {
            RegCloseKey(handle);
            return true;
        }
    }
    return false;
}

} // namespace

std::string tcp_traceroute_missing()
{
    if (!capture_libraries_present() || !capture_service_present())
        return "TCP tracing requires Npcap with WinPcap API-compatible Mode.";
    return {};
}

// traceroute and file capabilities are Linux matters; Windows traces TCP through Npcap.
TracerouteReadiness traceroute_readiness()
{
    return {};
}

bool file_grants_net_raw(const std::filesystem::path&)
{
    return false;
}

std::string grant_refusal(const std::filesystem::path&)
{
    return "Raw sockets are granted by installing Npcap on Windows.";
}

std::filesystem::path find_setcap()
{
    return {};
}

GrantResult grant_raw_sockets(const std::filesystem::path&, const Event&)
{
    GrantResult result;
    result.details = "Raw sockets are granted by installing Npcap on Windows.";
    return result;
}

} // namespace hopwatch::platform
