#include "platform/shutdown_signal.h"

#include "common/event.h"
#include "platform/exit_signal.h"

namespace hopwatch::platform
{

struct ShutdownSignal::State
{
    std::shared_ptr<Event> event = std::make_shared<Event>();
    std::unique_ptr<ExitSignal> handlers;
};

ShutdownSignal::ShutdownSignal() : state_(std::make_unique<State>())
{
    state_->handlers = std::make_unique<ExitSignal>(state_->event);
}

ShutdownSignal::~ShutdownSignal() = default;

bool ShutdownSignal::requested() const
{
    return state_->handlers && state_->handlers->requested();
}

void ShutdownSignal::close()
{
    state_->handlers.reset();
}

} // namespace hopwatch::platform
