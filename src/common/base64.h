#pragma once

#include <string>
#include <string_view>

namespace hopwatch
{

// Decodes standard Base64 strictly: only the standard alphabet, the length a multiple of four and
// padding only at the end. Throws UserError with the reason otherwise.
std::string decode_base64(std::string_view text);

} // namespace hopwatch
