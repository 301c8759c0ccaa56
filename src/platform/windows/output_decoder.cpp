#include "platform/output_decoder.h"

#include "common/utf8.h"
#include "platform/windows/wide_text.h"

#include <windows.h>

#include <optional>

namespace hopwatch::platform
{

struct OutputDecoder::State
{
    UINT code_page = ::GetOEMCP();
    std::optional<Utf8Decoder> utf8; // when the console runs in UTF-8
    std::string pending;             // a lead byte whose trail byte has not arrived yet
};

namespace
{

// curl.exe writes the fetched body as it came (the public-IP services answer in UTF-8), not in the
// console's code page.
bool writes_utf8(std::string_view program)
{
    const std::size_t slash = program.find_last_of("\\/:");
    std::string name(slash == std::string_view::npos ? program : program.substr(slash + 1));
    for (char& c : name)
        c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    return name == "curl" || name == "curl.exe";
}

} // namespace

OutputDecoder::OutputDecoder(std::string_view program) : state_(std::make_unique<State>())
{
    if (writes_utf8(program))
        state_->code_page = CP_UTF8;
    if (state_->code_page == CP_UTF8)
        state_->utf8.emplace();
}

OutputDecoder::~OutputDecoder() = default;

std::string OutputDecoder::decode(std::string_view bytes, bool final)
{
    if (state_->utf8)
        return state_->utf8->decode(bytes, final);

    std::string data = state_->pending + std::string(bytes);
    state_->pending.clear();
    // Walk the characters so that a trail byte is never mistaken for a lead byte.
    std::size_t i = 0;
    while (i < data.size())
        i += ::IsDBCSLeadByteEx(state_->code_page, static_cast<BYTE>(data[i])) ? 2 : 1;
    if (i > data.size() && !final)
    {
        state_->pending = data.substr(data.size() - 1);
        data.pop_back();
    }
    if (data.empty())
        return {};
    // Without MB_ERR_INVALID_CHARS, bytes that do not decode are replaced instead of failing the call.
    const int size =
        ::MultiByteToWideChar(state_->code_page, 0, data.data(), static_cast<int>(data.size()), nullptr, 0);
    if (size <= 0)
    {
        std::string replaced;
        for (std::size_t n = 0; n < data.size(); ++n)
            append_utf8(replaced, 0xFFFD);
        return replaced;
    }
    std::wstring wide(static_cast<std::size_t>(size), L'\0');
    ::MultiByteToWideChar(state_->code_page, 0, data.data(), static_cast<int>(data.size()), wide.data(), size);
    return narrow(wide);
}

} // namespace hopwatch::platform
