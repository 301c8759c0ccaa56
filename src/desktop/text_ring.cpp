/*
 * Keeps the newest lines of a growing text in two parts: sealed chunks of compressed lines and a
 * plain tail. New text joins the tail, which gives up a full chunk whenever it holds enough
 * finished lines, and old chunks leave at the front. Reading unpacks the chunks in order, adds the
 * tail and trims the surplus.
 */
#include "desktop/text_ring.h"

#include <algorithm>

namespace hopwatch
{

namespace
{

// Where the text after the first `lines` finished lines of `text` starts.
std::size_t after_lines(const std::string& text, std::size_t lines)
{
    std::size_t at = 0;
    for (; lines > 0; --lines)
        at = text.find('\n', at) + 1;
    return at;
}

} // namespace

void TextRing::append(const std::string& text)
{
    tail_ += text;
    tail_lines_ += static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
    while (tail_lines_ >= chunk_lines_)
        seal();
    // Whole chunks go once the lines after them are enough.
    while (!chunks_.empty() && chunked_lines_ - chunks_.front().lines + tail_lines_ >= limit_)
    {
        chunked_lines_ -= chunks_.front().lines;
        chunks_.pop_front();
    }
}

void TextRing::seal()
{
    const std::size_t end = after_lines(tail_, chunk_lines_);
    Chunk chunk;
    chunk.packed = qCompress(QByteArray(tail_.data(), static_cast<qsizetype>(end)));
    chunk.lines = chunk_lines_;
    chunks_.push_back(std::move(chunk));
    chunked_lines_ += chunk_lines_;
    tail_.erase(0, end);
    tail_lines_ -= chunk_lines_;
}

std::string TextRing::text() const
{
    std::string out;
    for (const Chunk& chunk : chunks_)
    {
        const QByteArray lines = qUncompress(chunk.packed);
        out.append(lines.constData(), static_cast<std::size_t>(lines.size()));
    }
    out += tail_;
    const std::size_t lines = chunked_lines_ + tail_lines_;
    // Dropping whole chunks can leave up to a chunk's worth of lines too many.
    if (lines > limit_)
        out.erase(0, after_lines(out, lines - limit_));
    return out;
}

void TextRing::clear()
{
    chunks_.clear();
    chunked_lines_ = 0;
    tail_.clear();
    tail_lines_ = 0;
}

} // namespace hopwatch
