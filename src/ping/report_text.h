#pragma once

#include "common/json.h"
#include "platform/files.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <optional>
#include <ostream>
#include <streambuf>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

// The ping report's text: temporary files that hold it, and how its figures are written.
namespace hopwatch
{

long long loss_percent(long long sent, long long received);
std::string shortest_number(double value);

namespace ping_detail
{

using platform::File;

constexpr std::size_t PIECE = 64 * 1024;
// Text gathered per temporary file before it is written. Small, because a run keeps two files per
// target: at a line a second, 64 KiB each held the first quarter of an hour of a 64-host run in memory.
constexpr std::size_t GATHER = 4 * 1024;

[[noreturn]] inline void throw_errno(const std::string& what)
{
    throw std::system_error(errno, std::generic_category(), what);
}

// A temporary file, removed by the system as soon as it is closed, appended at its end and
// read from its start. Text is gathered in memory and written in pieces of GATHER bytes. When the file cannot
// take a piece (a full disk), the text stays in memory and the next piece tries again; beyond
// MEMORY_LIMIT it is dropped, and the report says there how many lines went missing and why.
// So a failing disk costs lines, never the run or its save.
class TempFile
{
public:
    TempFile() : file_(std::tmpfile())
    {
        if (!file_)
            error_ = "Cannot create a temporary file: " + std::error_code(errno, std::generic_category()).message();
        else
            std::setvbuf(file_.get(), nullptr, _IONBF, 0); // pieces are gathered here already
    }

    void append(std::string_view text)
    {
        pending_.append(text);
        if (pending_.size() >= next_flush_)
            flush();
    }

    void copy_to(std::ostream& output) const
    {
        flush();
        long long copied = 0;
        for (const Loss& loss : losses_)
        {
            copy_range(output, copied, loss.offset);
            copied = loss.offset;
            output << "[" << loss.lines << (loss.lines == 1 ? " report line" : " report lines")
                   << " lost here: " << loss.reason << "]\n";
        }
        copy_range(output, copied, written_);
        output << pending_;
    }

    std::size_t size() const { return static_cast<std::size_t>(written_) + pending_.size() + 128 * losses_.size(); }

    // Bytes held in memory for text not yet written.
    std::size_t held() const { return pending_.capacity(); }

private:
    struct Loss
    {
        long long offset; // where in the file the lines are missing
        long long lines;
        std::string reason;
    };

    void flush() const
    {
        if (pending_.empty())
            return;
        if (file_ && std::fseek(file_.get(), static_cast<long>(written_), SEEK_SET) == 0 &&
            std::fwrite(pending_.data(), 1, pending_.size(), file_.get()) == pending_.size())
        {
            written_ += static_cast<long long>(pending_.size());
            release_pending();
            return;
        }
        next_flush_ = pending_.size() + GATHER; // not once per line while the disk stays full
        if (file_)
        {
            error_ = "Cannot write a temporary file: " + std::error_code(errno, std::generic_category()).message();
            std::clearerr(file_.get());
        }
        if (pending_.size() < MEMORY_LIMIT)
            return; // kept; the next piece tries again
        const auto lines = std::count(pending_.begin(), pending_.end(), '\n');
        if (!losses_.empty() && losses_.back().offset == written_)
            losses_.back().lines += lines;
        else
            losses_.push_back({written_, std::max<long long>(1, lines), error_});
        release_pending();
    }

    // Empties the gathered text; the room a full disk made it take is given back.
    void release_pending() const
    {
        if (pending_.capacity() > 2 * GATHER)
            std::string().swap(pending_);
        else
            pending_.clear();
        next_flush_ = GATHER;
    }

    void copy_range(std::ostream& output, long long from, long long to) const
    {
        if (to <= from)
            return;
        if (!file_ || std::fseek(file_.get(), static_cast<long>(from), SEEK_SET) != 0)
            throw_errno("Cannot read a temporary file");
        std::array<char, PIECE> piece;
        for (long long left = to - from; left > 0;)
        {
            const auto want = static_cast<std::size_t>(std::min<long long>(left, PIECE));
            const std::size_t got = std::fread(piece.data(), 1, want, file_.get());
            output.write(piece.data(), static_cast<std::streamsize>(got));
            if (got < want)
                throw_errno("Cannot read a temporary file");
            left -= static_cast<long long>(got);
        }
    }

    static constexpr std::size_t MEMORY_LIMIT = 16 * PIECE;

    File file_;
    mutable std::string pending_;
    mutable std::size_t next_flush_ = GATHER;
    mutable long long written_ = 0;
    mutable std::vector<Loss> losses_;
    mutable std::string error_;
};

class FileBuf : public std::streambuf
{
public:
    explicit FileBuf(std::FILE* file) : file_(file) {}

protected:
    int_type overflow(int_type ch) override
    {
        if (traits_type::eq_int_type(ch, traits_type::eof()))
            return traits_type::not_eof(ch);
        const char c = traits_type::to_char_type(ch);
        return std::fwrite(&c, 1, 1, file_) == 1 ? ch : traits_type::eof();
    }

    std::streamsize xsputn(const char* data, std::streamsize size) override
    {
        return static_cast<std::streamsize>(std::fwrite(data, 1, static_cast<std::size_t>(size), file_));
    }

private:
    std::FILE* file_;
};

// Appends straight to a string; ostringstream's growth made large snapshots slow.
class StringBuf : public std::streambuf
{
public:
    explicit StringBuf(std::string& text) : text_(text) {}

protected:
    int_type overflow(int_type ch) override
    {
        if (!traits_type::eq_int_type(ch, traits_type::eof()))
            text_.push_back(traits_type::to_char_type(ch));
        return traits_type::not_eof(ch);
    }

    std::streamsize xsputn(const char* data, std::streamsize size) override
    {
        text_.append(data, static_cast<std::size_t>(size));
        return size;
    }

private:
    std::string& text_;
};

// A probe detail that is a whole number; none when it is absent or not one.
inline std::optional<long long> whole_number(const Json& value)
{
    if (value.is_number_integer() || value.is_number_unsigned())
        return value.get<long long>();
    return std::nullopt;
}

inline std::string integer_text(const Json& value)
{
    if (value.is_number_integer() || value.is_number_unsigned())
        return std::to_string(value.get<long long>());
    if (value.is_number())
        return shortest_number(value.get<double>());
    if (value.is_string())
        return value.get<std::string>();
    return value.dump();
}

inline std::string fixed(double value, int decimals)
{
    std::array<char, 64> text{};
    const int written = std::snprintf(text.data(), text.size(), "%.*f", decimals, value);
    return std::string(text.data(), static_cast<std::size_t>(std::max(written, 0)));
}

inline std::string without_trailing_zeros(std::string text)
{
    if (text.find('.') == std::string::npos)
        return text;
    while (text.back() == '0')
        text.pop_back();
    if (text.back() == '.')
        text.pop_back();
    return text == "-0" ? "0" : text;
}

// Decimals a round-trip time on the microsecond grid needs: 0 for whole milliseconds.
inline int decimals_of(double ms)
{
    double scaled = ms;
    for (int decimals = 0; decimals < 3; ++decimals, scaled *= 10)
    {
        if (std::abs(scaled - std::round(scaled)) < 1e-6 * std::max(1.0, std::abs(scaled)))
            return decimals;
    }
    return 3;
}

inline std::string loss_figure(long long sent, long long received)
{
    return std::to_string(received) + "/" + std::to_string(sent) + " replies · " +
           std::to_string(loss_percent(sent, received)) + "% loss";
}

inline std::string outages_text(long long outages)
{
    return std::to_string(outages) + (outages == 1 ? " outage" : " outages");
}

} // namespace ping_detail

} // namespace hopwatch
