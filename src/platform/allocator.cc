#include "platform/allocator.h"

#include <malloc.h>

#include <thread>

namespace zandrel::platform {

void TuneAllocator() {
  mallopt(M_ARENA_MAX, 2);                      // threads share two arenas
  mallopt(M_MMAP_THRESHOLD, 4 * 1024 * 1024);   // fixed: no growth after large frees
  mallopt(M_TRIM_THRESHOLD, 16 * 1024 * 1024);  // give back free heap tops past 16 MiB
}

void StartTrimmer(std::chrono::seconds interval) {
  // Detached: it holds nothing and may be cut off at any point when the
  // process ends. A trim takes the arena locks briefly; allocations of
  // request threads wait for it at most that long.
  std::thread([interval] {
    for (;;) {
      std::this_thread::sleep_for(interval);
      malloc_trim(0);
    }
  }).detach();
}

}  // namespace zandrel::platform
