// The actions that browsers, the cloud job loop and the tray queue for the window thread.
#include "services/desktop_services.h"

#include "browser/web_settings.h"
#include "common/base64.h"
#include "common/path_text.h"
#include "common/user_error.h"
#include "platform/paths.h"
#include "platform/system_info.h"
#include "trace/report_files.h"

namespace hopwatch
{

namespace
{

const char* const RUNNING = "A trace is already running. Stop it before changing destinations or folder.";

const Json& member(const Json& data, const char* key, const char* what)
{
    const auto item = data.find(key);
    if (item == data.end())
        throw UserError(std::string("The request has no ") + what + ".");
    return *item;
}

} // namespace

Json DesktopServices::action(const std::string& name, const Json& request)
{
    const Json& data = request.is_object() ? request : Json::object();
    if (host_.closing())
        throw UserError("Hopwatch is closing.");
    const OperationController& controller = host_.controller();

    // Handled whether or not a run is going.
    std::optional<std::pair<std::string, Json>> cloud_start;
    if (name == "show")
        host_.show_window();
    else if (name == "exit")
        host_.quit_application();
    else if (name == "cloud_stop")
    {
        const Json& id = member(data, "id", "job id");
        if (controller.running() && controller.cloud_job_id() && id.is_string() && *controller.cloud_job_id() == id)
            host_.stop();
    }
    else if (name == "cloud_start")
    {
        const Json& id = member(data, "id", "job id");
        const Json& options = member(data, "options", "options");
        const auto device = data.find("device_id");
        const std::string stored = cloud_.device_id();
        if (stored.empty() || device == data.end() || !device->is_string() || *device != stored)
            throw UserError("This account connection is no longer active.");
        if (!id.is_string())
            throw UserError("The request has no job id.");
        cloud_start.emplace(id.get<std::string>(), options);
    }
    else if (name == "settings")
    {
        check_current_password(member(data, "webserver", "web settings"), config_,
                               data.value("current_password", Json()));
        apply_settings(member(data, "webserver", "web settings"), member(data, "startup", "start-up settings"));
        return Json{{"message", "Settings saved. Reconnect using the selected address/port if changed."}};
    }
    else if (name == "check_updates")
        updates_.check(true);
    else if (name == "update_settings")
        return update_settings_action(data);
    else if (name == "remote_key")
    {
        const Json info = cloud_.info();
        const std::string key = info.value("share_key", std::string());
        if (key.empty())
            throw UserError("Generate a device key in the " + std::string(platform::system_words().desktop_app) +
                            " Settings > Remote Access first.");
        return Json{{"key", key}};
    }
    else if (name == "install_npcap")
    {
        if (controller.running())
            throw UserError("Stop the current test before installing Npcap.");
        if (!host_.view(false).capture_present)
            host_.install_capture_driver();
    }
    else if (name == "open_folder")
        host_.open_output_folder();
    else if (name == "stop")
    {
        if (controller.running())
            host_.stop();
    }
    else
    {
        if (controller.running())
            throw UserError(RUNNING);
        if (name == "start")
            return start_action(data, std::nullopt);
        if (name == "import")
            return import_action(data);
        if (name == "folder")
            return folder_action(data);
        throw UserError("Unknown action.");
    }

    if (cloud_start)
    {
        if (controller.running())
            throw UserError(RUNNING);
        return start_action(cloud_start->second, cloud_start->first);
    }
    return Json::object();
}

Json DesktopServices::start_action(const Json& data, const std::optional<std::string>& cloud_job_id)
{
    const StartFields fields = parse_start_request(data.is_object() ? data : Json::object());
    host_.start(fields, cloud_job_id);
    return Json::object();
}

Json DesktopServices::import_action(const Json& data)
{
    std::string content;
    if (const auto given = data.find("content"); given != data.end())
    {
        if (!given->is_string())
            throw UserError("Invalid Base64 data: the content is not a text.");
        content = decode_base64(given->get_ref<const std::string&>());
    }
    Json imported = decode_report_settings(content);
    host_.apply_import(imported, "browser upload");
    return imported;
}

Json DesktopServices::folder_action(const Json& data)
{
    const auto path = data.find("path");
    if (path == data.end() || !path->is_string() || !platform::is_absolute_folder_text(path->get<std::string>()))
        throw UserError("Enter an absolute folder path on the Hopwatch computer.");
    const std::filesystem::path folder = path_from_utf8(path->get<std::string>());
    const std::optional<std::string> notice = save(folder, Json::object());
    host_.adopt_output_folder(folder);
    if (notice)
        host_.show_status(*notice);
    return Json::object();
}

Json DesktopServices::update_settings_action(const Json& data)
{
    const auto enabled = data.find("enabled");
    if (enabled == data.end() || !enabled->is_boolean())
        throw UserError("Invalid update option.");
    if (const std::optional<std::string> notice = save(host_.output_folder(), Json{{"check_updates", *enabled}}))
        host_.show_status(*notice);
    update_enabled_ = enabled->get<bool>();
    return Json::object();
}

} // namespace hopwatch
