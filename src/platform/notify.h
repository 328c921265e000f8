#pragma once
// Start-up, reload and stop notices to the service manager (sd_notify(3)). Both are
// no-ops when the process was not started with NOTIFY_SOCKET (a run outside
// systemd, or a unit that is not Type=notify). Safe to call from any thread.
namespace zandrel::platform {

// "READY=1": the API listener accepts connections, or a reload has ended.
void NotifyReady();
// "RELOADING=1" with the monotonic clock's time: the settings are being read
// again; NotifyReady follows when that has ended.
void NotifyReloading();
// "STOPPING=1": the graceful stop has begun.
void NotifyStopping();

}  // namespace zandrel::platform
