#include "platform/data_protection.h"

#include "support.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

namespace hopwatch::testing
{
namespace
{

using platform::DataProtectionError;
using platform::read_protected_file;
using platform::write_protected_file;

std::string file_bytes(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

void put_file_bytes(const std::filesystem::path& path, const std::string& bytes)
{
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

const std::string SECRET = "{\"device_key\":\"k-\\u00e9-0123456789\",\"token\":\"secret-token\"}";

TEST(DataProtectionTest, RoundTripKeepsTheBytesOutOfTheFile)
{
    TempFolder folder(L"protect");
    const auto file = folder.path() / "account.bin";
    write_protected_file(file, SECRET);
    const std::string stored = file_bytes(file);
    EXPECT_EQ(stored.find("secret-token"), std::string::npos);
    EXPECT_NE(stored, SECRET);
    EXPECT_EQ(read_protected_file(file), SECRET);

    // Binary content with a zero byte survives too, and a new write replaces the old one.
    const std::string binary("a\0b\xff", 4);
    write_protected_file(file, binary);
    EXPECT_EQ(read_protected_file(file), binary);
    EXPECT_FALSE(std::filesystem::exists(folder.path() / "account.bin.tmp"));
}

TEST(DataProtectionTest, ADamagedBlobIsRefused)
{
    TempFolder folder(L"damaged");
    const auto file = folder.path() / "account.bin";
    write_protected_file(file, SECRET);
    const std::string stored = file_bytes(file);

    struct Damage
    {
        const char* what;
        std::string bytes;
    };
    std::string flipped_tail = stored;
    flipped_tail[flipped_tail.size() - 5] ^= 0x01;
    std::string flipped_middle = stored;
    flipped_middle[flipped_middle.size() / 2] ^= 0x80;
    const Damage cases[] = {
        {"a bit flipped near the end", flipped_tail},
        {"a bit flipped in the middle", flipped_middle},
        {"cut short", stored.substr(0, stored.size() / 2)},
        {"the plain text itself", SECRET},
        {"empty", ""},
    };
    for (const Damage& damage : cases)
    {
        SCOPED_TRACE(damage.what);
        put_file_bytes(file, damage.bytes);
        EXPECT_THROW(read_protected_file(file), DataProtectionError);
    }
}

TEST(DataProtectionTest, AMissingFileIsAFileError)
{
    TempFolder folder(L"missing");
    try
    {
        read_protected_file(folder.path() / "account.bin");
        ADD_FAILURE() << "no error";
    }
    catch (const DataProtectionError&)
    {
        ADD_FAILURE() << "a missing file is no protection failure";
    }
    catch (const std::system_error& error)
    {
        EXPECT_EQ(error.code().value(), ERROR_FILE_NOT_FOUND);
    }
}

} // namespace
} // namespace hopwatch::testing
