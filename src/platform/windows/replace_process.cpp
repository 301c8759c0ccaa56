/*
 * Always returns function_not_supported, so a caller has to deal with that error itself.
 */
#include "platform/replace_process.h"

namespace hopwatch::platform
{

std::error_code replace_process(const std::filesystem::path&, const std::vector<std::string>&)
{
    return std::make_error_code(std::errc::function_not_supported);
}

} // namespace hopwatch::platform
