#pragma once

#include "common/json.h"
#include "common/url.h" // url_host, for the callers of this header

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace hopwatch
{

inline constexpr std::string_view DEFAULT_IP_INFO_URL = "https://ipinfo.io/json";
inline constexpr std::string_view DEFAULT_IP_PLAIN_URL = "https://api.ipify.org/";
// A build without the public-IP services (HOPWATCH_PUBLIC_IP=OFF): the system's command table has no
// URLs for them, and a trace or ping says so in place of the public IP.
#ifdef HOPWATCH_NO_PUBLIC_IP
inline constexpr bool PUBLIC_IP_SERVICES = false;
#else
inline constexpr bool PUBLIC_IP_SERVICES = true;
#endif
inline constexpr std::string_view NO_PUBLIC_IP_SERVICES = "[This build looks up no public IP.]";
// Traced or pinged when the destination list is blank.
inline constexpr std::string_view DEFAULT_DESTINATION_HOST = "dns.google";

// The outside commands a trace runs, as argument lists (never shell text), and the
// public-IP services they ask. Tests swap in fake commands.
struct DiagnosticCommands
{
    // Prints {"ip": [...], "gateway": "...", "dns": [...]}; empty when the facts are read natively.
    std::vector<std::string> local_network;
    std::function<std::vector<std::string>(const std::string& url)> curl;
    std::function<std::vector<std::string>(const std::string& host)> nslookup;
    std::function<std::vector<std::string>(const std::string& address)> icmp_trace;
    // Where ICMP probes need a privilege: why they cannot run here (empty when they can), and the
    // UDP form that runs instead. Both empty where icmp_trace always runs.
    std::function<std::string()> icmp_probes_missing;
    std::function<std::vector<std::string>(const std::string& address)> udp_trace;
    // `tracetcp_path` is the bundled tool on Windows; other systems use their own traceroute.
    std::function<std::vector<std::string>(const std::string& tracetcp_path, const std::string& address, int port)>
        tcp_trace;
    // Whether tcp_trace reaches IPv6 addresses; the bundled tracetcp.exe takes IPv4 only.
    bool tcp_trace_ipv6 = false;
    std::string ip_info_url{DEFAULT_IP_INFO_URL};
    std::string ip_plain_url{DEFAULT_IP_PLAIN_URL};
};

// tracert, tracetcp.exe, nslookup, curl.exe and the PowerShell network cmdlets.
DiagnosticCommands windows_diagnostic_commands();

// traceroute (ICMP and TCP), nslookup, curl; local network facts read natively.
DiagnosticCommands linux_diagnostic_commands();

// The table of the system this runs on (without public-IP URLs when the build leaves them out).
DiagnosticCommands default_diagnostic_commands();

// The default table with the public-IP service URLs a settings map may override.
DiagnosticCommands configured_diagnostic_commands(const Json& settings);

// Destinations traced at a time by default: the settings key trace_jobs when it holds a whole number
// from 1 to MAX_TRACE_JOBS, else 1 (one at a time).
int setting_trace_jobs(const Json& settings);

// The PowerShell script that prints the local network facts on Windows.
extern const std::string_view LOCAL_NETWORK_SCRIPT;

} // namespace hopwatch
