#pragma once

#include "cloud/cloud_request.h"

#include <filesystem>
#include <iosfwd>
#include <optional>
#include <string>
#include <vector>

namespace hopwatch
{

// Where `hopwatch cloud` keeps the link and which service it asks: the per-user data folder and the
// build's origin, unless a test names others.
struct CloudCommandOptions
{
    std::optional<std::filesystem::path> folder;
    std::optional<CloudEndpoint> endpoint;
};

// `hopwatch cloud link [NAME] | unlink | status`: links a computer without a window (a `hopwatch serve`
// box) to the cloud service, removes the link, or shows it. Exit status: 0, 1 when the service refused or
// could not be reached (the reason on `err`), 2 for wrong arguments.
int run_cloud_command(const std::vector<std::string>& args, std::ostream& out, std::ostream& err,
                      const CloudCommandOptions& options = {});

} // namespace hopwatch
