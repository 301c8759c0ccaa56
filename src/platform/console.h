#pragma once

#include <optional>

namespace hopwatch::platform
{

// True when standard error is a terminal (a console), not a file or a pipe.
bool stderr_is_terminal();

// The width in columns of the terminal on standard error; nullopt when unknown.
std::optional<int> stderr_columns();

// True when standard output is a terminal (a console).
bool stdout_is_terminal();

// True when standard input is a terminal (a console).
bool stdin_is_terminal();

// Turns off the echo of typed characters on the terminal of standard input while it lives, for
// reading a password; gives the terminal back as it was.
class HiddenInput
{
public:
    HiddenInput();
    ~HiddenInput();
    HiddenInput(const HiddenInput&) = delete;
    HiddenInput& operator=(const HiddenInput&) = delete;

private:
    unsigned long saved_ = 0; // the console mode, or the termios local flags
    bool changed_ = false;
};

} // namespace hopwatch::platform
