// The requests that browsers, the cloud job loop and the tray queue for the window thread.
#include "services/desktop_services.h"

#include "browser/web_settings.h"
#include "common/user_error.h"
#include "platform/system_info.h"

namespace hopwatch
{

// Runs one request on the window thread: the name selects a RequestKind, its parse() turns the
// data into a typed request, and visit picks the handle() overload for that type. Refusals are
// thrown; for queued requests run_requests() turns them into the caller's error.
Json DesktopServices::action(const std::string& name, const Json& request)
{
    const Json& data = request.is_object() ? request : Json::object();
    if (host_.closing())
        throw UserError("Hopwatch is closing.");
    const RequestKind* kind = find_request(name);
    // An unknown name is refused like a known one during a run, and as unknown otherwise.
    if (!kind || kind->when_running == WhenRunning::refused)
        refuse_while_running();
    if (!kind)
        throw UserError("Unknown action.");
    return std::visit([this](const auto& parsed) { return handle(parsed); }, kind->parse(data));
}

void DesktopServices::refuse_while_running() const
{
    if (host_.panel().controller().running())
        throw UserError(std::string(RUNNING_REFUSAL));
}

Json DesktopServices::handle(const StateRequest&)
{
    // Copies the shared snapshot. Bridge callers normally get theirs in Channel::call without
    // queueing.
    return *state();
}

Json DesktopServices::handle(const ReportRequest&)
{
    return host_.panel().controller().report_text();
}

Json DesktopServices::handle(const ShowRequest&)
{
    host_.show_window();
    return Json::object();
}

Json DesktopServices::handle(const ExitRequest&)
{
    host_.quit_application();
    return Json::object();
}

Json DesktopServices::handle(const StopRequest&)
{
    // Stopping when nothing runs is a success, not an error.
    if (host_.panel().controller().running())
        host_.panel().stop();
    return Json::object();
}

Json DesktopServices::handle(const CloudStopRequest& request)
{
    // Stops the run only if it belongs to the named job, so a late stop cannot end a local test or
    // a newer job. A mismatch still answers with success.
    const OperationController& controller = host_.panel().controller();
    if (controller.running() && controller.cloud_job_id() && request.id.is_string() &&
        *controller.cloud_job_id() == request.id)
        host_.panel().stop();
    return Json::object();
}

Json DesktopServices::handle(const CloudStartRequest& request)
{
    const std::string stored = cloud_.device_id();
    // The job must name the device id stored now; one sent for an earlier connection is refused,
    // and with no stored id nothing matches.
    if (stored.empty() || !request.device_id || !request.device_id->is_string() || *request.device_id != stored)
        throw UserError("This account connection is no longer active.");
    if (!request.id.is_string())
        throw UserError("The request has no job id.");
    refuse_while_running();
    // Options that are not an object are read as if none had been given.
    const StartFields fields = parse_start_request(request.options.is_object() ? request.options : Json::object());
    return start(fields, request.id.get<std::string>());
}

Json DesktopServices::handle(const SettingsRequest& request)
{
    // Comes before anything is checked or changed. The current configuration is what the password
    // is compared with, so it must not be replaced first.
    check_current_password(request.webserver, config_, request.current_password);
    if (!request.startup)
        throw UserError("The request has no start-up settings.");
    apply_settings(request.webserver, *request.startup);
    return Json{{"message", "Settings saved. Reconnect using the selected address/port if changed."}};
}

Json DesktopServices::handle(const CheckUpdatesRequest&)
{
    updates_.check(true);
    return Json::object();
}

Json DesktopServices::handle(const UpdateSettingsRequest& request)
{
    // Saved first: if that throws, the flag in memory keeps its old value. A returned notice does
    // not stop the change.
    if (const std::optional<std::string> notice =
            save(host_.panel().output_folder(), Json{{"check_updates", request.enabled}}))
        host_.panel().show_status(*notice);
    update_enabled_ = request.enabled;
    return Json::object();
}

Json DesktopServices::handle(const RemoteKeyRequest&)
{
    const Json info = cloud_.info();
    const std::string key = info.value("share_key", std::string());
    if (key.empty())
        throw UserError("Generate a device key in the " + std::string(platform::system_words().desktop_app) +
                        " Settings > Remote Access first.");
    return Json{{"key", key}};
}

Json DesktopServices::handle(const InstallCaptureRequest&)
{
    // Checked before the driver is looked for, so the request is refused during a run even if the
    // driver is present.
    if (host_.panel().controller().running())
        throw UserError("Stop the current test before installing Npcap.");
    if (!host_.panel().capture_present())
        host_.install_capture_driver();
    return Json::object();
}

Json DesktopServices::handle(const OpenFolderRequest&)
{
    host_.open_output_folder();
    return Json::object();
}

Json DesktopServices::handle(const StartRequest& request)
{
    // Without a job id, run_ended() hands nothing to the cloud and a cloud stop cannot match this
    // run.
    return start(request.fields, std::nullopt);
}

// Shared by local and cloud starts. The answer comes once the panel has taken the request, not
// when the test ends.
Json DesktopServices::start(const StartFields& fields, const std::optional<std::string>& cloud_job_id)
{
    host_.panel().start_request(fields, cloud_job_id);
    return Json::object();
}

Json DesktopServices::handle(const ImportRequest& request)
{
    host_.panel().apply_import(request.imported, "browser upload");
    // The browser gets the imported data back as the answer.
    return request.imported;
}

Json DesktopServices::handle(const FolderRequest& request)
{
    // The settings go to the new folder before it is adopted, so a folder that cannot be saved to
    // leaves the old one in use.
    const std::optional<std::string> notice = save(request.folder, Json::object());
    host_.panel().adopt_output_folder(request.folder);
    if (notice)
        host_.panel().show_status(*notice);
    return Json::object();
}

} // namespace hopwatch
