#include "platform/notify.h"

#include <systemd/sd-daemon.h>

namespace zandrel::platform {

// sd_notify returns at once when NOTIFY_SOCKET is unset; a failure to send is
// ignored: the manager then times the start out, which says more than a line.
// The variable stays set so that the stop notice can follow the ready one.
void NotifyReady() { (void)sd_notify(0, "READY=1"); }

void NotifyStopping() { (void)sd_notify(0, "STOPPING=1"); }

}  // namespace zandrel::platform
