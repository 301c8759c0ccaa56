#include "fuzz_entries.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <ostream>
#include <vector>

namespace hopwatch::fuzz
{

// Test names and failures show the target's name, not its bytes.
void PrintTo(const Target& target, std::ostream* out)
{
    *out << target.name;
}

namespace
{

namespace fs = std::filesystem;

// Every seed and every input that once broke a target goes through the same entry again.
class FuzzReplay : public testing::TestWithParam<Target>
{
};

std::vector<fs::path> inputs_of(const std::string& target)
{
    std::vector<fs::path> files;
    for (const char* folder : {"corpus", "regressions"})
    {
        const fs::path dir = fs::path(HOPWATCH_FUZZ_DIR) / folder / target;
        if (!fs::is_directory(dir))
            continue;
        for (const auto& entry : fs::directory_iterator(dir))
            if (entry.is_regular_file())
                files.push_back(entry.path());
    }
    std::sort(files.begin(), files.end());
    return files;
}

TEST_P(FuzzReplay, EveryKeptInputPasses)
{
    const Target target = GetParam();
    const std::vector<fs::path> files = inputs_of(target.name);
    ASSERT_FALSE(files.empty()) << "no seeds for " << target.name;
    for (const fs::path& file : files)
    {
        SCOPED_TRACE(file.string());
        std::ifstream in(file, std::ios::binary);
        const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        try
        {
            target.entry(bytes);
        }
        catch (const std::exception& error)
        {
            ADD_FAILURE() << error.what();
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Targets, FuzzReplay, testing::ValuesIn(TARGETS),
                         [](const testing::TestParamInfo<Target>& info) { return std::string(info.param.name); });

} // namespace
} // namespace hopwatch::fuzz
