#include "platform/service_manager.h"

namespace hopwatch::platform
{

// The program runs as no Windows service; there is nobody to tell.
void notify_service_ready() {}

void notify_service_stopping() {}

} // namespace hopwatch::platform
