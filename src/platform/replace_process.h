#pragma once

#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

namespace hopwatch::platform
{

// Runs `program` in place of this process: the same process id, environment, open descriptors and
// signal handling, with `args` after the program's name. Returns only when it cannot, with the
// reason; on Windows, which has no such call, always.
std::error_code replace_process(const std::filesystem::path& program, const std::vector<std::string>& args);

} // namespace hopwatch::platform
