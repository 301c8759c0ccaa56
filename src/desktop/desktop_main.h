#pragma once

#include <functional>
#include <memory>

namespace hopwatch
{

class App;
struct AppOptions;

// Test seams of the entry point; empty members do nothing.
struct DesktopHooks
{
    // Adjusts the window's construction options.
    std::function<void(AppOptions&)> configure;
    // Runs once the window is shown.
    std::function<void(App&)> shown;
};

// The single-instance check, then the main window and its event loop until the window is done;
// returns the exit code.
int run_desktop(int argc, char** argv, const DesktopHooks& hooks = {});

// The main window, not yet shown. Needs a QApplication.
std::unique_ptr<App> create_main_window(AppOptions options);
std::unique_ptr<App> create_main_window();

} // namespace hopwatch
