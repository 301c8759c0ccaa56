#include "common/json_parse.h"

#include <gtest/gtest.h>

#include <string>

namespace hopwatch
{
namespace
{

std::string nested(std::size_t levels, const std::string& inner = "1")
{
    return std::string(levels, '[') + inner + std::string(levels, ']');
}

std::string failure_of(const std::string& text)
{
    try
    {
        parse_json(text);
    }
    catch (const Json::exception& error)
    {
        return error.what();
    }
    return "(parsed)";
}

TEST(JsonParse, CountsNestingOutsideStringsOnly)
{
    struct Case
    {
        std::string text;
        std::size_t depth;
    };
    const Case cases[] = {
        {"1", 0},
        {"[]", 1},
        {R"({"a":[{"b":[]}],"c":{}})", 4},
        {R"(["[[[[", "{{{"])", 1},
        {R"(["\"[[[", "\\", [[]]])", 3},
        {R"({"k\\":"v\\\""})", 1},
        {nested(64), 64},
        // The parser stops at a zero byte, and so does the count.
        {std::string("[1]\0", 4) + nested(100), 1},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(json_nesting_depth(c.text), c.depth);
        // The scan agrees with the parser about what it reads.
        EXPECT_EQ(parse_json(c.text), Json::parse(c.text));
    }
    // Counting stops just past the limit, so a huge text costs no more than its prefix.
    EXPECT_EQ(json_nesting_depth(nested(60000)), JSON_MAX_DEPTH + 1);
    EXPECT_EQ(json_nesting_depth(nested(10), 3), 4u);
}

TEST(JsonParse, RefusesNestingPastTheLimitWithAParseError)
{
    EXPECT_EQ(parse_json(nested(JSON_MAX_DEPTH)).size(), 1u);
    const std::string message = "[json.exception.parse_error.101] parse error at byte 65: syntax error while "
                                "parsing value - nested deeper than 64 levels";
    EXPECT_EQ(failure_of(nested(JSON_MAX_DEPTH + 1)), message);
    // The request body that used to overflow the stack: 60,000 levels in 120 KB.
    EXPECT_EQ(failure_of("{\"x\":" + nested(60000, "") + "}"),
              "[json.exception.parse_error.101] parse error at byte 69: syntax error while parsing value - "
              "nested deeper than 64 levels");
    EXPECT_TRUE(parse_json_or_discarded(nested(JSON_MAX_DEPTH + 1)).is_discarded());
    EXPECT_TRUE(parse_json_or_discarded("{\"x\":" + nested(60000, "") + "}").is_discarded());
    // Brackets inside a string are text, however many.
    const std::string text = "{\"x\":\"" + std::string(1000, '[') + "\"}";
    EXPECT_EQ(parse_json(text).at("x").get<std::string>().size(), 1000u);
}

TEST(JsonParse, OtherFailuresAreTheParsersOwn)
{
    for (const std::string text : {"", "{", "[1,]", "{\"a\" 1}", "1E400", "[1] x"})
    {
        SCOPED_TRACE(text);
        EXPECT_NE(failure_of(text), "(parsed)");
        EXPECT_TRUE(parse_json_or_discarded(text).is_discarded());
    }
}

} // namespace
} // namespace hopwatch
