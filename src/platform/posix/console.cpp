#include "platform/console.h"

#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

namespace hopwatch::platform
{

bool stderr_is_terminal()
{
    return isatty(STDERR_FILENO) == 1;
}

bool stdout_is_terminal()
{
    return isatty(STDOUT_FILENO) == 1;
}

bool stdin_is_terminal()
{
    return isatty(STDIN_FILENO) == 1;
}

HiddenInput::HiddenInput()
{
    termios mode{};
    if (tcgetattr(STDIN_FILENO, &mode) != 0)
        return;
    saved_ = mode.c_lflag;
    mode.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    changed_ = tcsetattr(STDIN_FILENO, TCSAFLUSH, &mode) == 0;
}

HiddenInput::~HiddenInput()
{
    termios mode{};
    if (!changed_ || tcgetattr(STDIN_FILENO, &mode) != 0)
        return;
    mode.c_lflag = static_cast<tcflag_t>(saved_);
    tcsetattr(STDIN_FILENO, TCSAFLUSH, &mode);
}

std::optional<int> stderr_columns()
{
    winsize size{};
    if (ioctl(STDERR_FILENO, TIOCGWINSZ, &size) != 0 || size.ws_col == 0)
        return std::nullopt;
    return static_cast<int>(size.ws_col);
}

} // namespace hopwatch::platform
