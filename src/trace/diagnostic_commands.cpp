#include "trace/diagnostic_commands.h"

#include "platform/capture_driver.h"
#include "platform/diagnostic_tools.h"
#include "settings/settings.h"
#include "trace/runner.h"

namespace hopwatch
{

const std::string_view LOCAL_NETWORK_SCRIPT =
    "\n"
    "$ErrorActionPreference = 'Stop'\n"
    "$route = Get-NetRoute -AddressFamily IPv4 -DestinationPrefix '0.0.0.0/0' |\n"
    "    Sort-Object @{Expression={$_.RouteMetric + $_.InterfaceMetric}} | Select-Object -First 1\n"
    "if (-not $route) { throw 'No IPv4 default route found' }\n"
    "$config = Get-NetIPConfiguration -InterfaceIndex $route.InterfaceIndex\n"
    "$dns = Get-DnsClientServerAddress -InterfaceIndex $route.InterfaceIndex -AddressFamily IPv4\n"
    "@{ip=@($config.IPv4Address.IPAddress); gateway=$route.NextHop; dns=@($dns.ServerAddresses)} | "
    "ConvertTo-Json -Compress\n";

DiagnosticCommands windows_diagnostic_commands()
{
    DiagnosticCommands commands;
    commands.local_network = {"powershell.exe", "-NoProfile", "-NonInteractive", "-Command",
                              std::string(LOCAL_NETWORK_SCRIPT)};
    commands.curl = [](const std::string& url) {
        return std::vector<std::string>{"curl.exe", "--silent", "--show-error", "--fail", "--max-time", "15", url};
    };
    commands.nslookup = [](const std::string& host) { return std::vector<std::string>{"nslookup", host}; };
    commands.icmp_trace = [](const std::string& address) {
        return std::vector<std::string>{"tracert", "-w", "1000", "-d", address};
    };
    commands.tcp_trace = [](const std::string& tracetcp_path, const std::string& address, int port) {
        return std::vector<std::string>{tracetcp_path, address + ":" + std::to_string(port), "-t", "1000", "-n"};
    };
    return commands;
}

DiagnosticCommands linux_diagnostic_commands()
{
    DiagnosticCommands commands;
    commands.curl = [](const std::string& url) {
        return std::vector<std::string>{"curl", "--silent", "--show-error", "--fail", "--max-time", "15", url};
    };
    commands.nslookup = [](const std::string& host) { return std::vector<std::string>{"nslookup", host}; };
    commands.icmp_trace = [](const std::string& address) {
        return std::vector<std::string>{"traceroute", "-I", "-n", "-w", "1", address};
    };
    // traceroute's ICMP probes go through a raw socket, as its TCP ones do.
    commands.icmp_probes_missing = [] {
        const platform::TracerouteReadiness readiness = platform::traceroute_readiness();
        if (readiness.traceroute.empty() || readiness.raw_sockets != platform::RawSockets::none)
            return std::string();
        return "ICMP probes need root, the CAP_NET_RAW capability or " + std::string(platform::RAW_SOCKET_CAPABILITY) +
               " on " + readiness.traceroute.string();
    };
    commands.udp_trace = [](const std::string& address) {
        return std::vector<std::string>{"traceroute", "-n", "-w", "1", address};
    };
    commands.tcp_trace = [](const std::string&, const std::string& address, int port) {
        return std::vector<std::string>{"traceroute", "-T", "-p", std::to_string(port), "-n", "-w", "1", address};
    };
    commands.tcp_trace_ipv6 = true;
    return commands;
}

DiagnosticCommands default_diagnostic_commands()
{
    DiagnosticCommands commands = platform::native_tool_set() == platform::ToolSet::windows
                                      ? windows_diagnostic_commands()
                                      : linux_diagnostic_commands();
    if (!PUBLIC_IP_SERVICES)
        commands.ip_info_url = commands.ip_plain_url = "";
    return commands;
}

DiagnosticCommands configured_diagnostic_commands(const Json& settings)
{
    DiagnosticCommands commands = default_diagnostic_commands();
    if (!PUBLIC_IP_SERVICES)
        return commands;
    const PublicIpUrls urls = public_ip_urls(settings);
    commands.ip_info_url = urls.info_url;
    commands.ip_plain_url = urls.plain_url;
    return commands;
}

int setting_trace_jobs(const Json& settings)
{
    if (!settings.is_object())
        return 1;
    const auto found = settings.find("trace_jobs");
    if (found == settings.end() || !found->is_number_integer())
        return 1;
    const auto jobs = found->get<std::int64_t>();
    return jobs >= 1 && jobs <= MAX_TRACE_JOBS ? static_cast<int>(jobs) : 1;
}

} // namespace hopwatch
