#include "cli/run_to_end.h"

#include "common/event.h"
#include "common/path_text.h"
#include "platform/exit_signal.h"

#include <algorithm>
#include <memory>
#include <mutex>
#include <ostream>
#include <thread>

namespace hopwatch
{

RunEnded run_to_end(OperationController& controller, const std::function<void(const OperationEvent&)>& on_event,
                    const std::function<bool()>& stop_when,
                    std::optional<std::chrono::steady_clock::time_point> deadline, bool on_producer_threads)
{
    using Clock = std::chrono::steady_clock;
    auto interrupted = std::make_shared<Event>();
    const platform::ExitSignal exit_signal(interrupted);
    // A request to end wakes the wait for events; so does the end of this call.
    auto finished = std::make_shared<Event>();
    std::thread waker([wake = controller.waker(), interrupted, finished] {
        while (!interrupted->wait_for(std::chrono::hours(24)) && !finished->is_set())
        {}
        wake();
    });
    struct Join
    {
        std::shared_ptr<Event> interrupted;
        std::shared_ptr<Event> finished;
        std::thread& thread;
        ~Join()
        {
            finished->set();
            interrupted->set();
            thread.join();
        }
    } join{interrupted, finished, waker};
    // With on_producer_threads the events are handled where they are made, under this lock; this
    // thread then wakes only for the end, a stop or the deadline.
    std::mutex handling;
    struct Deliver
    {
        OperationController& controller;
        bool on;
        ~Deliver()
        {
            if (on)
                controller.deliver_events_to({});
        }
    } deliver{controller, on_producer_threads};
    if (on_producer_threads)
        controller.deliver_events_to([&](const OperationEvent& event) {
            std::lock_guard guard(handling);
            on_event(event);
            return stop_when && stop_when();
        });
    auto should_stop = [&] {
        std::lock_guard guard(handling);
        return stop_when && stop_when();
    };
    bool stopping = false;
    while (true)
    {
        auto wait = std::chrono::milliseconds(std::chrono::hours(1));
        if (deadline && !stopping)
            wait = std::max(std::chrono::milliseconds(0),
                            std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now()));
        for (OperationEvent& event : controller.take_events(256, std::max(wait, std::chrono::milliseconds(1))))
        {
            if (auto* ended = std::get_if<RunEnded>(&event))
                return std::move(*ended);
            std::lock_guard guard(handling);
            on_event(event);
        }
        if (interrupted->is_set() || should_stop() || (deadline && Clock::now() >= *deadline))
        {
            controller.stop();
            stopping = true;
        }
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
