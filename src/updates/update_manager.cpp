#include "updates/update_manager.h"

#include <utility>

namespace hopwatch
{

UpdateManager::UpdateManager(std::filesystem::path folder) : folder_(std::move(folder))
{}

void UpdateManager::check(bool)
{}

void UpdateManager::poll()
{}

void UpdateManager::shutdown()
{}

} // namespace hopwatch
