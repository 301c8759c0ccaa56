#pragma once

#include <cstddef>
#include <deque>
#include <string>

namespace hopwatch
{

// The newest lines of a text, at most `limit` of them ended by a line feed (and the unfinished one
// after them), as plain text: what a host's text tab shows, kept apart from any widget.
class TextRing
{
public:
    explicit TextRing(std::size_t limit) : limit_(limit) {}

    void append(const std::string& text)
    {
        std::size_t start = 0;
        while (start < text.size())
        {
            const std::size_t end = text.find('\n', start);
            const std::size_t stop = end == std::string::npos ? text.size() : end + 1;
            if (lines_.empty() || lines_.back().ends_with('\n'))
                lines_.emplace_back();
            lines_.back().append(text, start, stop - start);
            size_ += stop - start;
            start = stop;
        }
        const std::size_t unfinished = !lines_.empty() && !lines_.back().ends_with('\n') ? 1 : 0;
        while (lines_.size() - unfinished > limit_)
        {
            size_ -= lines_.front().size();
            lines_.pop_front();
        }
    }

    std::string text() const
    {
        std::string out;
        out.reserve(size_);
        for (const std::string& line : lines_)
            out += line;
        return out;
    }

    void clear()
    {
        lines_.clear();
        size_ = 0;
    }

private:
    std::size_t limit_;
    std::deque<std::string> lines_;
    std::size_t size_ = 0;
};

} // namespace hopwatch
