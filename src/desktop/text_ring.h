#pragma once

#include <QByteArray>

#include <cstddef>
#include <deque>
#include <string>

namespace hopwatch
{

// The newest lines of a text, at most `limit` of them ended by a line feed (and the unfinished one
// after them), as plain text: what a host's text tab shows, kept apart from any widget. Full chunks
// of lines are kept compressed: a ping's lines differ in a few figures only, and 64 hosts with 1,200
// lines each would otherwise keep growing the window for the 20 minutes they take to fill.
class TextRing
{
public:
    explicit TextRing(std::size_t limit, std::size_t chunk_lines = 100) : limit_(limit), chunk_lines_(chunk_lines) {}

    void append(const std::string& text);
    std::string text() const;
    void clear();

private:
    struct Chunk
    {
        QByteArray packed;
        std::size_t lines = 0;
    };

    void seal();

    std::size_t limit_;
    std::size_t chunk_lines_;
    std::deque<Chunk> chunks_;
    std::size_t chunked_lines_ = 0;
    // The lines not packed yet, the unfinished one last, and how many of them are finished.
    std::string tail_;
    std::size_t tail_lines_ = 0;
};

} // namespace hopwatch
