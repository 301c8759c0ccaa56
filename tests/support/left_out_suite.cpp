// Linked into a suite whose whole feature the build leaves out (HOPWATCH_LEFT_OUT names its CMake
// option): every test of it is skipped, saying so.
#include <gtest/gtest.h>

#define HOPWATCH_TEXT(name) #name
#define HOPWATCH_OPTION(name) HOPWATCH_TEXT(name)

namespace
{

class LeftOut : public ::testing::Environment
{
public:
    void SetUp() override
    {
        GTEST_SKIP() << "built without this feature (HOPWATCH_" HOPWATCH_OPTION(HOPWATCH_LEFT_OUT) "=OFF)";
    }
};

[[maybe_unused]] ::testing::Environment* const left_out = ::testing::AddGlobalTestEnvironment(new LeftOut);

} // namespace
