#include "common/utf8.h"

#include <gtest/gtest.h>

#include <string>

namespace hopwatch
{
namespace
{

const std::string REPLACEMENT = "\xEF\xBF\xBD";

TEST(Utf8Decoder, KeepsACharacterSplitBetweenPieces)
{
    const std::string euro = "\xE2\x82\xAC";
    for (std::size_t split = 1; split < euro.size(); ++split)
    {
        SCOPED_TRACE(split);
        Utf8Decoder decoder;
        std::string text = decoder.decode("a" + euro.substr(0, split));
        EXPECT_EQ(text, "a");
        text += decoder.decode(euro.substr(split) + "b");
        text += decoder.decode("", true);
        EXPECT_EQ(text, "a" + euro + "b");
    }
}

TEST(Utf8Decoder, SplitsFourByteCharacterOverThreePieces)
{
    Utf8Decoder decoder;
    std::string text = decoder.decode("\xF0\x9F");
    text += decoder.decode("\x98");
    text += decoder.decode("\x80", true);
    EXPECT_EQ(text, "\xF0\x9F\x98\x80");
}

TEST(Utf8Decoder, ReplacesEachInvalidSequence)
{
    struct Case
    {
        std::string input;
        std::string expected;
    };
    const Case cases[] = {
        {"\xFF", REPLACEMENT},
        {"a\x80z", "a" + REPLACEMENT + "z"},
        {"\xE2\x82"
         "A",
         REPLACEMENT + "A"},                                                         // cut short by an ASCII byte
        {"\xC0\x80", REPLACEMENT + REPLACEMENT},                                     // overlong NUL
        {"\xED\xA0\x80", REPLACEMENT + REPLACEMENT + REPLACEMENT},                   // surrogate
        {"\xF4\x90\x80\x80", REPLACEMENT + REPLACEMENT + REPLACEMENT + REPLACEMENT}, // above U+10FFFF
        {"\xE2\x82", REPLACEMENT},                                                   // unfinished at the end
        {"\xE2\x82\xE2\x82\xAC", REPLACEMENT + "\xE2\x82\xAC"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(testing::PrintToString(c.input));
        Utf8Decoder decoder;
        EXPECT_EQ(decoder.decode(c.input, true), c.expected);
    }
}

TEST(Utf8Decoder, FlushesOnlyWhenFinal)
{
    Utf8Decoder decoder;
    EXPECT_EQ(decoder.decode("x\xE2"), "x");
    EXPECT_EQ(decoder.decode("", true), REPLACEMENT);
    EXPECT_EQ(decoder.decode("ok", true), "ok");
}

TEST(Utf8, CountsCodePoints)
{
    EXPECT_EQ(utf8_length(""), 0u);
    EXPECT_EQ(utf8_length("abc"), 3u);
    EXPECT_EQ(utf8_length("p\xC3\xA4\xE2\x82\xAC\xF0\x9F\x98\x80"), 4u);
}

TEST(Utf8, EncodesEveryLength)
{
    std::string out;
    for (char32_t cp : {U'A', U'\u00E4', U'\u20AC', U'\U0001F600'})
        append_utf8(out, cp);
    EXPECT_EQ(out, "A\xC3\xA4\xE2\x82\xAC\xF0\x9F\x98\x80");
}

} // namespace
} // namespace hopwatch
