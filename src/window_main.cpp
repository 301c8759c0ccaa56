// hopwatch-window: the Qt window, started by `hopwatch` without a command-line mode.
#include "desktop/desktop_main.h"

int main(int argc, char** argv)
{
    // Qt names the window's class (the desktop entry's StartupWMClass) after argv[0].
    static char name[] = "hopwatch";
    if (argc > 0)
        argv[0] = name;
    return hopwatch::run_desktop(argc, argv);
}
