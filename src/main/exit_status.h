#pragma once
// Every status the agent ends with. The service unit names the statuses a
// restart cannot mend (RestartPreventExitStatus): keep them in step.
#include <cstdlib>

namespace zandrel::app {

enum class ExitStatus : int {
  kOk = 0,              // -v, -h, a graceful stop
  kSecondSignal = 1,    // a second stop signal during a graceful stop
  kBadOption = 2,       // an unknown or malformed command-line option
  kUnreadableFile = 2,  // the settings file or the log directory cannot be used
  kBadSettings = 3,     // the settings do not parse, or cannot start the agent
  kServingStopped = 5,  // a listener failed or stopped serving
  kUnusableTls = 6,     // the TLS files cannot be loaded
};

constexpr int Code(ExitStatus status) { return static_cast<int>(status); }

// Ends the process with `status` (std::exit: the outputs are flushed).
[[noreturn]] inline void Exit(ExitStatus status) { std::exit(Code(status)); }

}  // namespace zandrel::app
