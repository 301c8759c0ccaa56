#include "platform/elevated_launch.h"

namespace hopwatch::platform
{

ElevatedRun run_elevated(const std::filesystem::path&, const std::string&, const Event&)
{
    return {ElevatedRun::Result::failed, 0, "Windows installers cannot run on this system."};
}

} // namespace hopwatch::platform
