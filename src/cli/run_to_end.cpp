#include "cli/run_to_end.h"

#include "common/event.h"
#include "common/path_text.h"
#include "platform/exit_signal.h"

#include <memory>
#include <ostream>

namespace hopwatch
{

RunEnded run_to_end(OperationController& controller, const std::function<void(const OperationEvent&)>& on_event,
                    const std::function<bool()>& stop_when)
{
    auto interrupted = std::make_shared<Event>();
    const platform::ExitSignal exit_signal(interrupted);
    while (true)
    {
        for (OperationEvent& event : controller.take_events(256, std::chrono::milliseconds(50)))
        {
            if (auto* ended = std::get_if<RunEnded>(&event))
                return std::move(*ended);
            on_event(event);
        }
        if (interrupted->is_set() || (stop_when && stop_when()))
            controller.stop();
    }
}

int report_end(std::ostream& err, const RunEnded& ended)
{
    err << ended.state() << " (" << ended.failures << " command errors/skips).\n";
    if (!ended.saved && ended.save_error.empty())
    {
        err << "Not saved (--no-save).\n";
        return ended.run_error.empty() ? EXIT_DONE : EXIT_FAILED;
    }
    if (!ended.saved)
    {
        err << "Save failed: " << ended.save_error << '\n';
        return EXIT_FAILED;
    }
    err << "Saved: " << path_to_utf8(*ended.saved) << '\n';
    return ended.run_error.empty() ? EXIT_DONE : EXIT_FAILED;
}

} // namespace hopwatch
