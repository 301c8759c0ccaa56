#pragma once

namespace hopwatch::platform
{

// Tells the service manager that started this process (systemd with Type=notify) how the service
// stands. Does nothing when no service manager listens, or on a system or build without one.
void notify_service_ready();
void notify_service_stopping();

} // namespace hopwatch::platform
