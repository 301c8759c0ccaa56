#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace hopwatch::platform
{

// Turns a command's output bytes, arriving in pieces, into UTF-8 text: the console's
// OEM code page on Windows, UTF-8 elsewhere. A character split between two pieces is
// kept until its end arrives; bytes that do not decode become U+FFFD.
class OutputDecoder
{
public:
    OutputDecoder();
    ~OutputDecoder();
    OutputDecoder(const OutputDecoder&) = delete;
    OutputDecoder& operator=(const OutputDecoder&) = delete;

    // The text complete so far; `final` flushes whatever is still held back.
    std::string decode(std::string_view bytes, bool final = false);

private:
    struct State;
    std::unique_ptr<State> state_;
};

} // namespace hopwatch::platform
