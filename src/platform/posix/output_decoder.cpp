#include "platform/output_decoder.h"

#include "common/utf8.h"

namespace hopwatch::platform
{

struct OutputDecoder::State
{
    Utf8Decoder utf8;
};

OutputDecoder::OutputDecoder(std::string_view) : state_(std::make_unique<State>())
{}

OutputDecoder::~OutputDecoder() = default;

std::string OutputDecoder::decode(std::string_view bytes, bool final)
{
    return state_->utf8.decode(bytes, final);
}

} // namespace hopwatch::platform
