#pragma once

#include "common/json.h"
#include "operations/operation_controller.h"
#include "session/run_panel.h"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace hopwatch
{

// Checks the data of a start request in order; throws UserError with the first failure's message.
StartFields parse_start_request(const Json& data);

// What browsers, the cloud job loop and the tray ask of the program, each checked once from its JSON.
struct StateRequest
{
};
struct ReportRequest
{
};
struct ShowRequest
{
};
struct ExitRequest
{
};
struct StopRequest
{
};
struct CloudStopRequest
{
    Json id;
};
// Checked further by its handler: the device first, then the id, then whether a run is going.
struct CloudStartRequest
{
    Json id;
    Json options;
    std::optional<Json> device_id;
};
// The current password is checked before the start-up settings are looked for.
struct SettingsRequest
{
    Json webserver;
    std::optional<Json> startup;
    Json current_password;
};
struct CheckUpdatesRequest
{
};
struct UpdateSettingsRequest
{
    bool enabled = true;
};
struct RemoteKeyRequest
{
};
struct InstallCaptureRequest
{
};
struct OpenFolderRequest
{
};
struct StartRequest
{
    StartFields fields;
};
struct ImportRequest
{
    Json imported; // the report's settings
};
struct FolderRequest
{
    std::filesystem::path folder;
};

using ServiceRequest =
    std::variant<StateRequest, ReportRequest, ShowRequest, ExitRequest, StopRequest, CloudStopRequest,
                 CloudStartRequest, SettingsRequest, CheckUpdatesRequest, UpdateSettingsRequest, RemoteKeyRequest,
                 InstallCaptureRequest, OpenFolderRequest, StartRequest, ImportRequest, FolderRequest>;

enum class WhenRunning
{
    allowed,
    refused, // refused before its data is checked
    at_once, // answered on the caller's thread, never queued
};

struct RequestKind
{
    std::string_view name;
    WhenRunning when_running;
    // Throws UserError with the message for the first thing wrong in `data` (a JSON object).
    ServiceRequest (*parse)(const Json& data);
};

// The request named `name`; nothing for an unknown name.
const RequestKind* find_request(std::string_view name);

// The text of the refusal of a request that a running operation blocks.
inline constexpr std::string_view RUNNING_REFUSAL =
    "A trace is already running. Stop it before changing destinations or folder.";

} // namespace hopwatch
