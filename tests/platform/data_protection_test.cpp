#include "platform/data_protection.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

namespace hopwatch::platform
{
namespace
{

namespace fs = std::filesystem;

class DataProtectionTest : public testing::Test
{
protected:
    void SetUp() override { root_ = fs::temp_directory_path() / ("hopwatch-protect-" + std::to_string(::getpid())); }
    void TearDown() override { fs::remove_all(root_); }

    fs::path root_;
};

TEST_F(DataProtectionTest, RoundTripInAPrivateFileAndFolder)
{
    const fs::path file = root_ / "data" / "account.bin";
    const std::string secret = std::string("{\"token\":\"t\\u00e9\"}\0tail", 23);
    write_protected_file(file, secret);
    EXPECT_EQ(read_protected_file(file), secret);
    EXPECT_EQ(fs::status(file).permissions(), fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(fs::status(file.parent_path()).permissions(), fs::perms::owner_all);

    write_protected_file(file, "second");
    EXPECT_EQ(read_protected_file(file), "second");
}

TEST_F(DataProtectionTest, AFileOthersMayReadIsRefused)
{
    const fs::path file = root_ / "account.bin";
    write_protected_file(file, "secret");
    fs::permissions(file, fs::perms::group_read, fs::perm_options::add);
    EXPECT_THROW(read_protected_file(file), DataProtectionError);
}

TEST_F(DataProtectionTest, AMissingFileIsAFileError)
{
    EXPECT_THROW(read_protected_file(root_ / "missing.bin"), std::system_error);
}

} // namespace
} // namespace hopwatch::platform
