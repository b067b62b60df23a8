// Cores and heap of this process on Windows: the affinity mask and the process heap.
#include <windows.h>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <thread>

#include "platform/process_resources.hpp"

namespace kestro::platform {

// Large freed blocks of the process heap are decommitted; the rest stays for reuse. The
// result is only the largest free block.
void release_free_memory() { (void)HeapCompact(GetProcessHeap(), 0); }

unsigned usable_cores() {
    DWORD_PTR process = 0;
    DWORD_PTR system = 0;
    if (GetProcessAffinityMask(GetCurrentProcess(), &process, &system) && process != 0) {
        return static_cast<unsigned>(std::popcount(static_cast<std::uint64_t>(process)));
    }
    return std::max(1u, std::thread::hardware_concurrency());
}

// Every thread already allocates from the one process heap.
void use_one_heap_for_all_threads() {}

}  // namespace kestro::platform
