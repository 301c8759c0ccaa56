#include "qt_app.h"

#include "desktop/theme.h"

#include <QApplication>

#include <gtest/gtest.h>

#include <memory>

namespace
{

int argc = 1;
char name[] = "desktop_tests";
char* argv[] = {name, nullptr};
std::unique_ptr<QApplication> application;

// Ends the application before static destruction, while the platform plugin is still loaded.
class QtEnvironment : public testing::Environment
{
public:
    void SetUp() override { test_application(); }
    void TearDown() override { application.reset(); }
};

// gtest owns registered environments.
[[maybe_unused]] testing::Environment* const environment = testing::AddGlobalTestEnvironment(new QtEnvironment);

} // namespace

QApplication& test_application()
{
    if (!application)
    {
        application = std::make_unique<QApplication>(argc, argv);
        hopwatch::theme::apply(*application);
    }
    return *application;
}
