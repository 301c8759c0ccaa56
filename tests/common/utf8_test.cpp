#include "common/utf8.h"

#include <gtest/gtest.h>

#include <optional>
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

TEST(Utf8, DecodesStrictly)
{
    struct Case
    {
        std::string input;
        std::optional<std::u32string> expected;
    };
    const Case cases[] = {
        {"", U""},
        {"a\xC3\xA4\xE2\x82\xAC\xF0\x9F\x98\x80", U"a\u00E4\u20AC\U0001F600"},
        {"\xF4\x8F\xBF\xBF", U"\U0010FFFF"},
        {"\xE2\x82", std::nullopt}, // cut short at the end
        {"\xE2\x82"
         "A",
         std::nullopt},                         // cut short by an ASCII byte
        {"\x80", std::nullopt},                 // stray continuation byte
        {"\xC0\x80", std::nullopt},             // overlong NUL
        {"\xE0\x80\xAF", std::nullopt},         // overlong slash
        {"\xED\xA0\x80", std::nullopt},         // surrogate
        {"\xF4\x90\x80\x80", std::nullopt},     // above U+10FFFF
        {"\xF8\x88\x80\x80\x80", std::nullopt}, // five-byte form
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(testing::PrintToString(c.input));
        EXPECT_EQ(decode_utf8(c.input), c.expected);
    }
}

TEST(Utf16, ReadsUnitsInEitherByteOrder)
{
    const std::string bytes("\x3D\xD8\x00\xDE\x41\x00", 6);
    EXPECT_EQ(utf16_units(bytes, std::endian::little), u"\U0001F600A");
    EXPECT_EQ(utf16_units(bytes, std::endian::big), (std::u16string{0x3DD8, 0x00DE, 0x4100}));
    EXPECT_EQ(utf16_units(bytes.substr(0, 5), std::endian::little), std::nullopt);
    EXPECT_EQ(utf16_units("", std::endian::big), u"");
}

TEST(Utf16, DecodesPairsAndRefusesLoneSurrogates)
{
    struct Case
    {
        std::u16string input;
        std::optional<std::string> strict;
        std::string replacing;
    };
    const Case cases[] = {
        {u"", "", ""},
        {u"p\u00E4\u20AC\U0001F600", "p\xC3\xA4\xE2\x82\xAC\xF0\x9F\x98\x80", "p\xC3\xA4\xE2\x82\xAC\xF0\x9F\x98\x80"},
        {{0xD83D}, std::nullopt, REPLACEMENT},                       // high surrogate at the end
        {{0xD83D, u'x'}, std::nullopt, REPLACEMENT + "x"},           // high surrogate before a plain unit
        {{0xDE00, 0xD83D}, std::nullopt, REPLACEMENT + REPLACEMENT}, // pair in the wrong order
        {{u'a', 0xDE00, u'b'}, std::nullopt, "a" + REPLACEMENT + "b"},
        {{0xD83D, 0xD83D, 0xDE00}, std::nullopt, REPLACEMENT + "\xF0\x9F\x98\x80"},
    };
    for (std::size_t i = 0; i < std::size(cases); ++i)
    {
        SCOPED_TRACE(i);
        EXPECT_EQ(utf8_from_utf16(cases[i].input), cases[i].strict);
        EXPECT_EQ(utf8_from_utf16_replacing(cases[i].input), cases[i].replacing);
    }
}

TEST(Utf16, EncodesUtf8AndReplacesInvalidSequences)
{
    EXPECT_EQ(utf16_from_utf8(""), u"");
    EXPECT_EQ(utf16_from_utf8("p\xC3\xA4\xE2\x82\xAC\xF0\x9F\x98\x80\xF4\x8F\xBF\xBF"),
              u"p\u00E4\u20AC\U0001F600\U0010FFFF");
    // Each invalid sequence becomes one U+FFFD, as the incremental decoder makes it.
    EXPECT_EQ(utf16_from_utf8("a\xFF\xE2\x82z\xED\xA0\x80"), u"a\uFFFD\uFFFDz\uFFFD\uFFFD\uFFFD");
    const std::string text = "x\xF0\x9F\x98\x80\xE2\x82\xAC";
    EXPECT_EQ(utf8_from_utf16(utf16_from_utf8(text)), text);
}

} // namespace
} // namespace hopwatch
