#include "namespaces.h"

#include "platform/process.h"

#include <linux/capability.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <exception>
#include <fstream>
#include <stdexcept>
#include <system_error>
#include <thread>

namespace hopwatch::testing
{

bool is_root()
{
    return ::geteuid() == 0;
}

void in_network_namespace(const std::function<void()>& body, bool with_mounts)
{
    std::exception_ptr failure;
    std::thread worker([&] {
        try
        {
            // Namespaces belong to the thread: the rest of the test process stays where it is.
            const int flags = CLONE_NEWNET | (with_mounts ? CLONE_NEWNS | CLONE_FS : 0);
            if (::unshare(flags) != 0)
                throw std::system_error(errno, std::generic_category(), "unshare");
            if (with_mounts && ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
                throw std::system_error(errno, std::generic_category(), "mount private");
            run({"ip", "link", "set", "lo", "up"});
            write_file("/proc/sys/net/ipv4/icmp_ratelimit", "0");
            write_file("/proc/sys/net/ipv6/icmp/ratelimit", "0");
            body();
        }
        catch (...)
        {
            failure = std::current_exception();
        }
    });
    worker.join();
    if (failure)
        std::rethrow_exception(failure);
}

void run(const std::vector<std::string>& args)
{
    platform::Process process(args);
    std::string output;
    for (std::string piece; !(piece = process.read_some(4096)).empty();)
        output += piece;
    if (const int code = process.wait(); code != 0)
        throw std::runtime_error(args[0] + " exited with " + std::to_string(code) + ": " + output);
}

void write_file(const std::string& path, const std::string& text)
{
    std::ofstream out(path);
    out << text;
    out.close();
    if (!out)
        throw std::runtime_error("cannot write " + path);
}

void allow_datagram_icmp()
{
    write_file("/proc/sys/net/ipv4/ping_group_range", "0 2147483647");
}

void bind_mount(const std::string& file, const std::string& target)
{
    if (::mount(file.c_str(), target.c_str(), nullptr, MS_BIND, nullptr) != 0)
        throw std::system_error(errno, std::generic_category(), "mount " + target);
}

std::string overlay_etc()
{
    if (::mount("tmpfs", "/tmp", "tmpfs", 0, "mode=1777") != 0)
        return std::string("cannot mount a tmpfs over /tmp: ") + std::strerror(errno);
    for (const char* folder : {"/tmp/etc-upper", "/tmp/etc-work"})
        if (::mkdir(folder, 0755) != 0)
            return std::string("cannot make ") + folder + ": " + std::strerror(errno);
    if (::mount("overlay", "/etc", "overlay", 0, "lowerdir=/etc,upperdir=/tmp/etc-upper,workdir=/tmp/etc-work") != 0)
        return std::string("cannot lay an overlay over /etc: ") + std::strerror(errno);
    return {};
}

void drop_net_raw()
{
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
    if (::syscall(SYS_capget, &header, data) != 0)
        throw std::system_error(errno, std::generic_category(), "capget");
    data[CAP_TO_INDEX(CAP_NET_RAW)].effective &= ~CAP_TO_MASK(CAP_NET_RAW);
    if (::syscall(SYS_capset, &header, data) != 0)
        throw std::system_error(errno, std::generic_category(), "capset");
}

} // namespace hopwatch::testing
