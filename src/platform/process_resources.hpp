// What this process may use: its processors and the memory its allocator keeps.
#pragma once

namespace kestro::platform {

// Hands memory that was freed back to the operating system (the allocator keeps
// it otherwise), after a burst of large temporary allocations. Best effort.
void release_free_memory();

// The processors this process may run on (its affinity mask), at least 1: a
// container or `taskset` may allow fewer than the machine has.
unsigned usable_cores();

// Makes threads started from now on allocate from the one process heap instead
// of a heap each: a process of few, mostly idle threads (the window) then keeps
// fewer pages of freed memory. Call before starting threads. Best effort.
void use_one_heap_for_all_threads();

}  // namespace kestro::platform
