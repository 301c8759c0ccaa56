#include "platform/service_manager.h"

#ifdef HOPWATCH_HAVE_SYSTEMD
#include <systemd/sd-daemon.h>
#endif

namespace hopwatch::platform
{

namespace
{

void notify([[maybe_unused]] const char* state)
{
#ifdef HOPWATCH_HAVE_SYSTEMD
    // Without NOTIFY_SOCKET this returns 0; a failure to reach the manager changes nothing here.
    (void)sd_notify(0, state);
#endif
}

} // namespace

void notify_service_ready()
{
    notify("READY=1");
}

void notify_service_stopping()
{
    notify("STOPPING=1");
}

} // namespace hopwatch::platform
