#include "trace/report_files.h"

#include "common/user_error.h"
#include "common/utf8.h"
#include "platform/files.h"
#include "platform/memory.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <system_error>
#include <vector>

namespace hopwatch
{

namespace
{

const char* const TOO_LARGE = "This report is larger than the 16 MB import limit.";

bool is_continuation(unsigned char byte)
{
    return (byte & 0xC0) == 0x80;
}

void write_crlf(std::FILE* file, std::string_view content, const std::filesystem::path& path)
{
    std::string buffer;
    buffer.reserve(70000);
    const auto flush = [&] {
        if (!buffer.empty() && std::fwrite(buffer.data(), 1, buffer.size(), file) != buffer.size())
            throw std::filesystem::filesystem_error("Cannot write the report", path,
                                                    std::error_code(errno, std::generic_category()));
        buffer.clear();
    };
    std::size_t start = 0;
    while (start < content.size())
    {
        const std::size_t lf = content.find('\n', start);
        const std::size_t end = lf == std::string_view::npos ? content.size() : lf;
        buffer.append(content.substr(start, end - start));
        if (lf != std::string_view::npos)
            buffer.append("\r\n");
        start = end + 1;
        if (buffer.size() >= 65536)
            flush();
    }
    flush();
}

constexpr std::array<char16_t, 32> WINDOWS_1252_HIGH = {
    0x20AC, 0,      0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0,      0x017D, 0,      0,      0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0,      0x017E, 0x0178,
};

std::string decode_utf16(std::string_view bytes, bool big_endian)
{
    const std::optional<std::u16string> units = utf16_units(bytes, big_endian ? std::endian::big : std::endian::little);
    if (!units)
        throw UserError("This report is not valid UTF-16 text: it ends in half a character.");
    std::optional<std::string> text = utf8_from_utf16(*units);
    if (!text)
        throw UserError("This report is not valid UTF-16 text: a surrogate pair is broken.");
    return std::move(*text);
}

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool is_valid_utf8(std::string_view bytes)
{
    std::size_t i = 0;
    const std::size_t n = bytes.size();
    while (i < n)
    {
        // Reports are nearly all ASCII: eight bytes at a time while no high bit is set.
        if (std::uint64_t word = 0; i + sizeof word <= n)
        {
            std::memcpy(&word, bytes.data() + i, sizeof word);
            if ((word & 0x8080808080808080U) == 0)
            {
                i += sizeof word;
                continue;
            }
        }
        const auto b = static_cast<unsigned char>(bytes[i]);
        if (b < 0x80)
        {
            ++i;
            continue;
        }
        std::size_t len = 0;
        unsigned char lower = 0x80;
        unsigned char upper = 0xBF;
        if (b >= 0xC2 && b <= 0xDF)
            len = 2;
        else if (b >= 0xE0 && b <= 0xEF)
        {
            len = 3;
            lower = b == 0xE0 ? 0xA0 : 0x80;
            upper = b == 0xED ? 0x9F : 0xBF;
        }
        else if (b >= 0xF0 && b <= 0xF4)
        {
            len = 4;
            lower = b == 0xF0 ? 0x90 : 0x80;
            upper = b == 0xF4 ? 0x8F : 0xBF;
        }
        else
            return false;
        if (i + len > n)
            return false;
        const auto second = static_cast<unsigned char>(bytes[i + 1]);
        if (second < lower || second > upper)
            return false;
        for (std::size_t k = 2; k < len; ++k)
            if (!is_continuation(static_cast<unsigned char>(bytes[i + k])))
                return false;
        i += len;
    }
    return true;
}

std::string decode_windows_1252(std::string_view bytes)
{
    std::string out;
    out.reserve(bytes.size() + bytes.size() / 2);
    for (char c : bytes)
    {
        const auto b = static_cast<unsigned char>(c);
        if (b < 0x80)
            out += c;
        else if (b >= 0xA0)
            append_utf8(out, b);
        else if (const char16_t mapped = WINDOWS_1252_HIGH[b - 0x80])
            append_utf8(out, mapped);
        else
        {
            char hex[8];
            const int written = std::snprintf(hex, sizeof hex, "%02X", b);
            throw UserError("This report is neither UTF-8 nor Windows-1252 text (byte " +
                            std::string(hex, static_cast<std::size_t>(std::max(written, 0))) + " is undefined).");
        }
    }
    return out;
}

bool starts_with(std::string_view text, std::string_view prefix)
{
    return text.substr(0, prefix.size()) == prefix;
}

} // namespace

std::string report_filename(const std::optional<std::string>& source_ip, std::string_view first_target)
{
    const std::string joined =
        (source_ip ? *source_ip : std::string("unknown-source")) + " " + std::string(first_target);
    std::string name;
    name.reserve(joined.size());
    std::size_t characters = 0;
    for (char c : joined)
    {
        const auto byte = static_cast<unsigned char>(c);
        if (!is_continuation(byte))
        {
            if (characters == 200)
                break;
            ++characters;
        }
        const bool reserved = byte < 0x20 || std::string_view("<>:\"/\\|?*").find(c) != std::string_view::npos;
        name += reserved ? '_' : c;
    }
    while (!name.empty() && (name.back() == ' ' || name.back() == '.'))
        name.pop_back();
    return name + ".txt";
}

std::filesystem::path write_report(const std::filesystem::path& folder, const std::string& filename,
                                   std::string_view content)
{
    return platform::write_new_file(
        folder, filename, [&](std::FILE* file, const std::filesystem::path& path) { write_crlf(file, content, path); });
}

Json read_report_settings(const std::filesystem::path& path)
{
    const std::uintmax_t size = std::filesystem::file_size(path);
    if (size > MAX_REPORT_BYTES)
        throw UserError(TOO_LARGE);
    std::ifstream in(path, std::ios::binary);
    if (!in)
        throw std::filesystem::filesystem_error("Cannot open the report", path,
                                                std::error_code(errno, std::generic_category()));
    // Reads at most one byte past the limit, so a file that grew since the check is still refused.
    std::string raw;
    raw.reserve(static_cast<std::size_t>(size) + 1);
    platform::advise_large_pages(raw.data(), raw.capacity());
    std::array<char, 65536> chunk{};
    while (raw.size() <= MAX_REPORT_BYTES)
    {
        in.read(chunk.data(), static_cast<std::streamsize>(chunk.size()));
        if (in.bad())
            throw std::filesystem::filesystem_error("Cannot read the report", path,
                                                    std::error_code(errno, std::generic_category()));
        raw.append(chunk.data(), static_cast<std::size_t>(in.gcount()));
        if (in.eof())
            break;
    }
    return decode_report_settings(raw);
}

Json decode_report_settings(std::string_view raw)
{
    if (raw.size() > MAX_REPORT_BYTES)
        throw UserError(TOO_LARGE);
    if (starts_with(raw, "\xFF\xFE"))
        return import_report_settings(decode_utf16(raw.substr(2), false));
    if (starts_with(raw, "\xFE\xFF"))
        return import_report_settings(decode_utf16(raw.substr(2), true));
    if (starts_with(raw, "\xEF\xBB\xBF"))
        raw.remove_prefix(3);
    if (is_valid_utf8(raw))
        return import_report_settings(raw);
    return import_report_settings(decode_windows_1252(raw));
}

} // namespace hopwatch
