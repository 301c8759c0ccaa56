#pragma once

#include <stdexcept>
#include <string>
#include <string_view>

namespace hopwatch::fuzz
{

// A broken property of the code under test. Never caught by the entries, so libFuzzer sees it as a
// crash (uncaught exception) and the replay test reports it with the input's name.
class PropertyFailure : public std::logic_error
{
public:
    using std::logic_error::logic_error;
};

// Each entry takes one input as libFuzzer hands it over. An entry returns normally when the code
// under test accepted or rejected the input as it should; anything else escapes as an exception or
// a sanitizer report.

// First line: the port list (JSON when it parses, else the text itself); the rest: the targets.
void parse_targets_input(std::string_view data);

// A report file's raw bytes, as import reads them.
void report_import_input(std::string_view data);

// The output of nslookup.
void nslookup_input(std::string_view data);

// The output of traceroute, tracert or tracetcp, with or without a command's failure note.
void traceroute_output_input(std::string_view data);

// First byte: how many cuts; then one byte per cut (piece length); the rest: command output bytes.
void output_decoder_input(std::string_view data);

// The bytes a browser sends on one connection; first byte picks the server's login setting.
void http_request_input(std::string_view data);

// A JSON request body in any of the accepted encodings.
void json_body_input(std::string_view data);

// First byte: its low bit picks the installer kind; the rest: an update checksum listing.
void update_listing_input(std::string_view data);

// First two bytes: the HTTP status; then the status line up to a line feed; the rest: the body of
// an answer of the cloud service.
void cloud_answer_input(std::string_view data);

// First two bytes: a count of levels; the rest: an opening piece, a zero byte, the innermost text,
// a zero byte and a closing piece. The text is the opening piece that many times, the innermost
// text and the closing piece that many times: JSON nested far deeper than a mutation would reach.
void json_depth_input(std::string_view data);

struct Target
{
    const char* name;
    void (*entry)(std::string_view);
};

// Every target, named as its corpus folder.
inline constexpr Target TARGETS[] = {
    {"parse_targets", parse_targets_input},
    {"report_import", report_import_input},
    {"nslookup", nslookup_input},
    {"output_decoder", output_decoder_input},
    {"http_request", http_request_input},
    {"json_body", json_body_input},
    {"update_listing", update_listing_input},
    {"cloud_answer", cloud_answer_input},
    {"json_depth", json_depth_input},
    {"traceroute_output", traceroute_output_input},
};

} // namespace hopwatch::fuzz
