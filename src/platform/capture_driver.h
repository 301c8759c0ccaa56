#pragma once

#include "common/event.h"

#include <filesystem>
#include <string>

namespace hopwatch::platform
{

// Why TCP traceroutes cannot run here, as a user-facing text; empty when they can. Windows needs the
// Npcap capture driver; Linux needs the traceroute program and raw sockets for it.
std::string tcp_traceroute_missing();

inline bool tcp_traceroute_ready()
{
    return tcp_traceroute_missing().empty();
}

// What lets traceroute open raw sockets on Linux, first match wins.
enum class RawSockets
{
    none,
    root,                  // the process runs as root
    process_capability,    // the process holds CAP_NET_RAW in its effective set
    traceroute_capability, // the traceroute file carries cap_net_raw, permitted and effective
};

struct TracerouteReadiness
{
    // traceroute found through PATH with its links resolved; empty when there is none.
    std::filesystem::path traceroute;
    RawSockets raw_sockets = RawSockets::none;
};

// Windows: always empty, TCP traceroutes go through the capture driver there.
TracerouteReadiness traceroute_readiness();

// True when the file's capabilities give cap_net_raw in the permitted set with the effective flag,
// which a program that knows nothing about capabilities needs to use it.
bool file_grants_net_raw(const std::filesystem::path& file);

// The file capability the grant gives traceroute.
inline constexpr const char* RAW_SOCKET_CAPABILITY = "cap_net_raw+ep";

enum class GrantOutcome
{
    granted,
    refused, // the authentication was dismissed or failed (pkexec 126 or 127)
    failed,
};

struct GrantResult
{
    GrantOutcome outcome = GrantOutcome::failed;
    int exit_code = -1;  // -1 when nothing ran
    std::string details; // the command's output, or why it could not run
};

// Runs `pkexec <setcap> cap_net_raw+ep <traceroute>` and waits for it; a set `cancel` ends it early
// as failed. setcap comes from the system folders only, since it runs as root.
GrantResult grant_raw_sockets(const std::filesystem::path& traceroute, const Event& cancel);

// Why `traceroute` (its links already followed) must not be given the capability, as a user-facing text;
// empty when it is a regular file that belongs to root and neither it nor any folder above it can be
// changed by another user. A capability on a file someone else controls would hand them raw sockets.
std::string grant_refusal(const std::filesystem::path& traceroute);

// The system's setcap program; empty when it is not installed.
std::filesystem::path find_setcap();

} // namespace hopwatch::platform
