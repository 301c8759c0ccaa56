#pragma once

#include "common/json.h"

#include <cstddef>
#include <string_view>

namespace hopwatch
{

// Far above anything the program's own messages and files nest, far below what would exhaust the
// stack in the copies and dumps that walk a value recursively.
inline constexpr std::size_t JSON_MAX_DEPTH = 64;

// The depth of the deepest array or object in a JSON text (0 for a bare value), counted without
// building anything; brackets inside strings, and anything after a zero byte, which the parser reads
// as the end, do not count. Stops counting at limit + 1.
std::size_t json_nesting_depth(std::string_view text, std::size_t limit = JSON_MAX_DEPTH);

// Every parse of JSON from outside the program goes through one of these.
// Throws Json::parse_error for invalid JSON and for nesting deeper than JSON_MAX_DEPTH, and
// Json::out_of_range for a number too large for a double.
Json parse_json(std::string_view text);

// The value, or a discarded value (is_discarded()) for anything parse_json refuses.
Json parse_json_or_discarded(std::string_view text);

} // namespace hopwatch
