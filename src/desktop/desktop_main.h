#pragma once

#include <memory>

namespace hopwatch
{

class App;

// Builds the main window and runs the event loop until it closes; returns the exit code.
int run_desktop(int argc, char** argv);

// The main window, not yet shown. Needs a QApplication.
std::unique_ptr<App> create_main_window();

} // namespace hopwatch
