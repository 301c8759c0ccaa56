#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace hopwatch::platform
{

// Turns a command's output bytes, arriving in pieces, into UTF-8 text: on Windows the console's
// OEM code page, except for curl, which passes on what it fetched (UTF-8); UTF-8 elsewhere. A
// character split between two pieces is kept until its end arrives; bytes that do not decode
// become U+FFFD.
class OutputDecoder
{
public:
    // `program` is the command's first argument.
    explicit OutputDecoder(std::string_view program = {});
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
