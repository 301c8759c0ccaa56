#include "platform/console.h"

#include <sys/ioctl.h>
#include <unistd.h>

namespace hopwatch::platform
{

bool stderr_is_terminal()
{
    return isatty(STDERR_FILENO) == 1;
}

std::optional<int> stderr_columns()
{
    winsize size{};
    if (ioctl(STDERR_FILENO, TIOCGWINSZ, &size) != 0 || size.ws_col == 0)
        return std::nullopt;
    return static_cast<int>(size.ws_col);
}

} // namespace hopwatch::platform
