#include "platform/private_copy.h"

namespace hopwatch::platform
{

// Update packages are a Linux matter; Windows setups verify and elevate themselves.
std::string claim_private_folder(const std::filesystem::path& parent)
{
    return parent.string() + " cannot be made private on this system.";
}

std::filesystem::path make_unique_folder(const std::filesystem::path&)
{
    return {};
}

std::string copy_private_file(const std::filesystem::path& from, const std::filesystem::path&, std::uint64_t,
                              const std::string&)
{
    return from.string() + " cannot be copied privately on this system.";
}

bool take_root_environment()
{
    return false;
}

} // namespace hopwatch::platform
