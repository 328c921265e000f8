#include "platform/notify.h"

#include <systemd/sd-daemon.h>
#include <time.h>

namespace zandrel::platform {

// sd_notify returns at once when NOTIFY_SOCKET is unset; a failure to send is
// ignored: the manager then times the start out, which says more than a line.
// The variable stays set so that the stop notice can follow the ready one.
void NotifyReady() { (void)sd_notify(0, "READY=1"); }

void NotifyReloading() {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  const auto usec = static_cast<unsigned long long>(now.tv_sec) * 1'000'000ULL +
                    static_cast<unsigned long long>(now.tv_nsec) / 1'000ULL;
  (void)sd_notifyf(0, "RELOADING=1\nMONOTONIC_USEC=%llu", usec);
}

void NotifyStopping() { (void)sd_notify(0, "STOPPING=1"); }

}  // namespace zandrel::platform
