#include "browser/openssl_handles.h"

#include <openssl/err.h>

namespace hopwatch
{

std::string openssl_error_text(const std::string& fallback)
{
    const unsigned long code = ERR_get_error();
    ERR_clear_error();
    if (code == 0)
        return fallback;
    if (const char* reason = ERR_reason_error_string(code); reason != nullptr)
        return reason;
    char buffer[256] = {};
    ERR_error_string_n(code, buffer, sizeof buffer);
    return buffer;
}

OpenSslError::OpenSslError(const std::string& what) : std::runtime_error(what + ": " + openssl_error_text("failed"))
{}

} // namespace hopwatch
