#include "common/user_error.h"

namespace hopwatch
{

UserError::UserError(const std::string& message) : std::runtime_error(message)
{}

} // namespace hopwatch
