#include "common/json_parse.h"

#include <string>

namespace hopwatch
{

namespace
{

struct DepthScan
{
    std::size_t deepest = 0;
    std::size_t offset = 0; // where the deepest level opened (first one past the limit when over)
};

DepthScan scan_depth(std::string_view text, std::size_t limit)
{
    DepthScan scan;
    std::size_t depth = 0;
    bool in_string = false;
    bool escaped = false;
    for (std::size_t i = 0; i < text.size(); ++i)
    {
        const char c = text[i];
        // The parser reads a zero byte as the end of the text.
        if (c == '\0')
            break;
        if (in_string)
        {
            if (escaped)
                escaped = false;
            else if (c == '\\')
                escaped = true;
            else if (c == '"')
                in_string = false;
            continue;
        }
        if (c == '"')
            in_string = true;
        else if (c == '[' || c == '{')
        {
            if (++depth > scan.deepest)
            {
                scan.deepest = depth;
                scan.offset = i;
                if (depth > limit)
                    break;
            }
        }
        else if ((c == ']' || c == '}') && depth > 0)
            --depth;
    }
    return scan;
}

} // namespace

std::size_t json_nesting_depth(std::string_view text, std::size_t limit)
{
    return scan_depth(text, limit).deepest;
}

Json parse_json(std::string_view text)
{
    const DepthScan scan = scan_depth(text, JSON_MAX_DEPTH);
    if (scan.deepest > JSON_MAX_DEPTH)
        throw Json::parse_error::create(101, scan.offset + 1,
                                        "syntax error while parsing value - nested deeper than " +
                                            std::to_string(JSON_MAX_DEPTH) + " levels",
                                        nullptr);
    return Json::parse(text);
}

Json parse_json_or_discarded(std::string_view text)
{
    if (scan_depth(text, JSON_MAX_DEPTH).deepest > JSON_MAX_DEPTH)
        return Json(Json::value_t::discarded);
    return Json::parse(text, nullptr, false);
}

} // namespace hopwatch
