// Prints the stored form of a password, as the settings file keeps it, so that the browser tests
// can write a settings file that the real executable accepts.
#include "browser/web_settings.h"

#include <iostream>

int main(int argc, char** argv)
{
    if (argc != 2)
    {
        std::cerr << "usage: hopwatch_e2e_password_hash PASSWORD\n";
        return 2;
    }
    std::cout << hopwatch::password_hash(argv[1]) << '\n';
    return 0;
}
