#include "platform/allocator.h"

#include <malloc.h>

namespace zandrel::platform {

void TuneAllocator() {
  mallopt(M_ARENA_MAX, 2);                 // threads share two arenas
  mallopt(M_MMAP_THRESHOLD, 128 * 1024);   // fixed: no growth after large frees
  mallopt(M_TRIM_THRESHOLD, 1024 * 1024);  // give back free heap tops past 1 MiB
}

}  // namespace zandrel::platform
