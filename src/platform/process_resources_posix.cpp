// Cores and heap of this process on Linux: the affinity mask and glibc's allocator.
#include "platform/process_resources.hpp"

#include <malloc.h>
#include <sched.h>
#include <algorithm>
#include <thread>

namespace kestro::platform {

// Only says whether memory went back to the system; either way nothing changes for us.
void release_free_memory() { (void)malloc_trim(0); }

unsigned usable_cores() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0) return static_cast<unsigned>(std::max(1, CPU_COUNT(&set)));
    return std::max(1u, std::thread::hardware_concurrency());
}

// A C library that refuses the setting keeps its usual heaps: only memory use differs.
void use_one_heap_for_all_threads() { (void)mallopt(M_ARENA_MAX, 1); }

}  // namespace kestro::platform
