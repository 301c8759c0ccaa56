#pragma once

#include "common/user_error.h"

#include <functional>
#include <string>

// The user-facing message a call fails with, or "<no failure>".
inline std::string failure_of(const std::function<void()>& call)
{
    try
    {
        call();
    }
    catch (const hopwatch::UserError& error)
    {
        return error.what();
    }
    return "<no failure>";
}
