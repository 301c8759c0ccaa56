// The one table of requests: each name, when a running operation refuses it, and how its data is checked.
#include "services/requests.h"

#include "common/base64.h"
#include "common/path_text.h"
#include "common/user_error.h"
#include "common/utf8.h"
#include "platform/paths.h"
#include "trace/destinations.h"
#include "trace/report_files.h"
#include "trace/white_space.h"

#include <array>

namespace hopwatch
{

namespace
{

// Finds a required key and returns a reference into `data`, which the callers copy into their
// request before `data` goes away. Just the absence of the key is refused here; a null or a value
// of the wrong type passes on to the handler. `what` goes into the message, as in "The request has
// no job id."
const Json& member(const Json& data, const char* key, const char* what)
{
    const auto item = data.find(key);
    if (item == data.end())
        throw UserError(std::string("The request has no ") + what + ".");
    return *item;
}

// For requests that carry no data: the argument is ignored, so extra keys do no harm. Each
// instance is an ordinary function, which the table can hold as its `parse` pointer.
template <typename Request> ServiceRequest plain(const Json&)
{
    return Request{};
}

ServiceRequest cloud_stop(const Json& data)
{
    return CloudStopRequest{member(data, "id", "job id")};
}

ServiceRequest cloud_start(const Json& data)
{
    // Braced values are evaluated left to right, so a request that lacks both keys is refused for
    // its id.
    CloudStartRequest request{member(data, "id", "job id"), member(data, "options", "options"), std::nullopt};
    // A missing key leaves `device_id` without a value, while a key that holds null gives it a
    // JSON null; the handler can tell the two apart.
    if (const auto device = data.find("device_id"); device != data.end())
        request.device_id = *device;
    return request;
}

ServiceRequest settings(const Json& data)
{
    // A missing password becomes a JSON null instead of an error, and a missing "startup" stays
    // without a value, so neither is refused at this point.
    SettingsRequest request{member(data, "webserver", "web settings"), std::nullopt,
                            data.value("current_password", Json())};
    if (const auto startup = data.find("startup"); startup != data.end())
        request.startup = *startup;
    return request;
}

ServiceRequest update_settings(const Json& data)
{
    // The value has to be a JSON boolean: 1 or "true" is refused, and there is no default for a
    // missing key.
    const auto enabled = data.find("enabled");
    if (enabled == data.end() || !enabled->is_boolean())
        throw UserError("Invalid update option.");
    return UpdateSettingsRequest{enabled->get<bool>()};
}

ServiceRequest start(const Json& data)
{
    return StartRequest{parse_start_request(data)};
}

ServiceRequest import(const Json& data)
{
    // Without "content" the text stays empty and still goes through `decode_report_settings`,
    // which decides about it.
    std::string content;
    if (const auto given = data.find("content"); given != data.end())
    {
        if (!given->is_string())
            throw UserError("Invalid Base64 data: the content is not a text.");
        content = decode_base64(given->get_ref<const std::string&>());
    }
    return ImportRequest{decode_report_settings(content)};
}

ServiceRequest folder(const Json& data)
{
    // The type test has to come before `get`, which would otherwise throw the JSON library's own
    // error instead of the message for the user.
    const auto path = data.find("path");
    if (path == data.end() || !path->is_string() || !platform::is_absolute_folder_text(path->get<std::string>()))
        throw UserError("Enter an absolute folder path on the Hopwatch computer.");
    return FolderRequest{path_from_utf8(path->get<std::string>())};
}

// The size has to be kept equal to the number of rows: too many rows do not compile, but too few
// leave a last entry with an empty name and a null `parse`.
constexpr std::array<RequestKind, 16> REQUESTS{{
    {"state", WhenRunning::at_once, plain<StateRequest>},
    {"report", WhenRunning::at_once, plain<ReportRequest>},
    {"show", WhenRunning::allowed, plain<ShowRequest>},
    {"exit", WhenRunning::allowed, plain<ExitRequest>},
    {"stop", WhenRunning::allowed, plain<StopRequest>},
    {"cloud_stop", WhenRunning::allowed, cloud_stop},
    {"cloud_start", WhenRunning::allowed, cloud_start},
    {"settings", WhenRunning::allowed, settings},
    {"check_updates", WhenRunning::allowed, plain<CheckUpdatesRequest>},
    {"update_settings", WhenRunning::allowed, update_settings},
    {"remote_key", WhenRunning::allowed, plain<RemoteKeyRequest>},
    {"install_npcap", WhenRunning::allowed, plain<InstallCaptureRequest>},
    {"open_folder", WhenRunning::allowed, plain<OpenFolderRequest>},
    {"start", WhenRunning::refused, start},
    {"import", WhenRunning::refused, import},
    {"folder", WhenRunning::refused, folder},
}};

} // namespace

// The match is exact, upper and lower case included. The pointer goes into the static table, so it
// stays valid and nobody has to free it.
const RequestKind* find_request(std::string_view name)
{
    for (const RequestKind& kind : REQUESTS)
        if (kind.name == name)
            return &kind;
    return nullptr;
}

StartFields parse_start_request(const Json& data)
{
    StartFields fields;
    const auto destinations = data.find("destinations");
    if (destinations == data.end() || !destinations->is_string())
        throw UserError("Enter destinations.");
    const std::string& text = destinations->get_ref<const std::string&>();
    // UTF-8 text has at least as many bytes as characters, so the count is needed just for long
    // texts: 60000 characters of two bytes are 120000 bytes and still pass.
    if (text.size() > 100000 && utf8_length(text) > 100000)
        throw UserError("Destination list is too large.");

    // A null port counts as not given and leaves 443.
    Json port = 443;
    if (const auto given = data.find("port"); given != data.end() && !given->is_null())
        port = *given;

    fields.operation = Operation::trace;
    // A missing operation means a trace, but a null or other non-text value equals neither name
    // and is refused.
    if (const auto operation = data.find("operation"); operation != data.end())
    {
        if (*operation == "ping")
            fields.operation = Operation::ping;
        else if (*operation != "trace")
            throw UserError("Invalid operation.");
    }

    fields.destinations = OperationController::destination_text_or_default(std::string(trim_white_space(text)));
    // Checked even for pings and with TCP traceroutes off, so a bad port list never gets into the field.
    parse_targets(fields.destinations, port);
    // A port given as text is kept as it was written, and a number becomes its digits, so 443
    // turns into "443".
    fields.port = port.is_string() ? port.get<std::string>() : port.dump();

    // The required flags first, then the others, each in snapshot order.
    for (const bool required : {true, false})
        for (const OptionFlagInfo& info : OPTION_FLAGS)
        {
            if (info.required != required)
                continue;
            const auto item = data.find(info.key);
            // An optional flag that is absent keeps its field without a value, which
            // `RunPanel::start_request` reads as "leave the form's flag as it is".
            if (item == data.end() && !required)
                continue;
            if (item == data.end() || !item->is_boolean())
                throw UserError("Invalid " + std::string(info.key) + ".");
            fields.flag(info.flag) = item->get<bool>();
        }
    return fields;
}

} // namespace hopwatch
