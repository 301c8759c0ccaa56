#pragma once

#include <stdexcept>
#include <string>

namespace hopwatch
{

// A failure whose message is shown to the user exactly as given.
class UserError : public std::runtime_error
{
public:
    explicit UserError(const std::string& message);
};

} // namespace hopwatch
