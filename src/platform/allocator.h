#pragma once
// How the C library's allocator keeps memory, set once at start-up.
//
// Request bodies and the records read from them are large and short-lived.
// With its defaults glibc keeps what they used: up to eight arenas per core,
// and a threshold for direct mappings that grows with every large block freed
// (up to 32 MiB), so after a few large bodies hundreds of MiB stay with the
// process. Tuned, large blocks always come from their own mappings and go back
// to the system when freed, few arenas exist, and free memory at the top of a
// heap is returned past 1 MiB.
namespace zandrel::platform {

// Sets the allocator's limits; call before the first thread starts.
void TuneAllocator();

}  // namespace zandrel::platform
