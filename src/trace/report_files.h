#pragma once

#include "common/json.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace hopwatch
{

// Largest report that import reads (16 MiB; exactly this size is accepted).
inline constexpr std::uintmax_t MAX_REPORT_BYTES = 16u * 1024u * 1024u;

// "{source or unknown-source} {first target}" made safe as a file name, at most 200 characters, plus ".txt".
std::string report_filename(const std::optional<std::string>& source_ip, std::string_view first_target);

// Creates the folder and a new file named `filename` (UTF-8), or "{stem} (2).txt", "{stem} (3).txt" ...
// when taken; never overwrites. Writes `content` in UTF-8 with every LF as CR LF and returns the path.
// File-system failures are thrown as std::filesystem::filesystem_error / std::system_error.
std::filesystem::path write_report(const std::filesystem::path& folder, const std::string& filename,
                                   std::string_view content);

// The import result of a report file; the size is checked before anything is read.
Json read_report_settings(const std::filesystem::path& path);

// Decodes UTF-16 (by its byte-order mark), UTF-8 or Windows-1252 bytes and imports them.
Json decode_report_settings(std::string_view raw);

// Destinations and options of a trace or continuous-ping report, as the keys destinations, port,
// ports, those of the option flags in IMPORT_ORDER, and ping_report.
// Throws UserError with the exact user-facing message.
Json import_report_settings(std::string_view text);

} // namespace hopwatch
