#pragma once
// A system library that only the tasks use (the HTTP client, the tar reader,
// digests and signatures), opened on its first call instead of at start: the
// window's first picture then waits for none of it, and a window that never
// runs a task never maps it. The library's functions that the product calls
// are defined in a file of their own (*_on_demand_posix.cpp) that forwards
// each to the library, so the calling code stays as it is.
#include <mutex>

namespace kestro::platform {

class OnDemandLibrary {
public:
    explicit constexpr OnDemandLibrary(const char* file_name) noexcept : file_name_(file_name) {}

    // The library's function `name`. A library or function that cannot be found
    // ends the process with status 127 and the loader's text, as the loader
    // ended it at start while the library was linked.
    template <class Function>
    Function function(const char* name) {
        return reinterpret_cast<Function>(address(name));
    }

private:
    void* address(const char* name);

    const char* file_name_;
    std::once_flag opened_;
    void* library_ = nullptr;
};

}  // namespace kestro::platform

// Defines `name` (declared by the library's header) to call the library's own.
#define KESTRO_ON_DEMAND_FUNCTION(library, result, name, params, args)       \
    result name params {                                                     \
        static const auto real = (library).function<decltype(&name)>(#name); \
        return real args;                                                    \
    }
