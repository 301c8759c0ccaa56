/*
 * Converts one label of a host name from UTF-32 to ASCII with libidn; the caller's string changes
 * only on success.
 */
#include "platform/idna.h"

#include <idna.h>

#include <array>
#include <cstdint>
#include <vector>

namespace hopwatch::platform
{

IdnaStatus label_to_ascii(std::u32string_view label, std::string& ascii)
{
    const std::vector<std::uint32_t> input(label.begin(), label.end());
    // An ASCII label has at most 63 characters, plus the closing zero.
    std::array<char, 64> buffer{};
    const int rc = idna_to_ascii_4i(input.data(), input.size(), buffer.data(), 0);
    if (rc == IDNA_INVALID_LENGTH)
        return IdnaStatus::too_long;
    if (rc != IDNA_SUCCESS)
        return IdnaStatus::failed;
    ascii = buffer.data();
    return IdnaStatus::ok;
}

} // namespace hopwatch::platform
