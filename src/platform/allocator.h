#pragma once
// How the C library's allocator keeps memory, set once at start-up.
//
// Request bodies, the records read from them and the rows of a large list
// are big and short-lived. With its defaults glibc keeps what they used: up
// to eight arenas per core, a threshold for direct mappings that grows with
// every large block freed (up to 32 MiB), and free pages between chunks still
// in use. Tuned: two arenas serve all threads; blocks up to 4 MiB (the rows
// and replies of a large list) come from the heap and are reused from it
// instead of being mapped, faulted in and unmapped each time; larger blocks
// (whole request bodies) get their own mappings and go back to the system
// when freed; free memory at the top of a heap is returned past 16 MiB, and
// a trimmer returns the free pages inside the heaps every few seconds.
#include <chrono>

namespace zandrel::platform {

// Sets the allocator's limits; call before the first thread starts.
void TuneAllocator();

// Starts a background thread that hands free heap pages back to the system
// every `interval`, for the life of the process. Call once.
void StartTrimmer(std::chrono::seconds interval);

}  // namespace zandrel::platform
