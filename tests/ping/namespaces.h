#pragma once

#include <functional>
#include <string>
#include <vector>

namespace hopwatch::testing
{

// Root (or the capabilities) is needed for namespaces and raw sockets.
bool is_root();

// Runs `body` on its own thread inside a fresh network namespace with loopback up (and a
// private mount namespace with `with_mounts`), so nothing it changes reaches the host.
// Threads that `body` starts share the namespace. Rethrows what `body` throws.
void in_network_namespace(const std::function<void()>& body, bool with_mounts = false);

// Runs a command (from the calling thread's namespaces); throws with its output unless it exits 0.
void run(const std::vector<std::string>& args);

void write_file(const std::string& path, const std::string& text);

// Lets this namespace's processes of every group open ICMP datagram sockets.
void allow_datagram_icmp();

// Binds `file` over `target` in the calling thread's private mount namespace.
void bind_mount(const std::string& file, const std::string& target);

// In the calling thread's private mount namespace: a tmpfs over /tmp and, on top of /etc, an
// overlay whose writes land in that tmpfs, so files written into /etc vanish with the namespace.
// Empty when done, else why it cannot be done here.
std::string overlay_etc();

// Removes CAP_NET_RAW from the calling thread's effective capabilities.
void drop_net_raw();

} // namespace hopwatch::testing
