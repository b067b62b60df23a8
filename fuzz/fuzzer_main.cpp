// libFuzzer entry for one target, chosen at build time by KESTRO_FUZZ_TARGET.
#include <csignal>
#include <cstdio>
#include <cstdlib>

#include <sys/resource.h>

#include "checks.hpp"

// An archive that inflates to gigabytes must fail a write, not fill the disk
// (fuzz/run passes -handle_xfsz=0 so that libFuzzer leaves SIGXFSZ ignored).
extern "C" int LLVMFuzzerInitialize(int*, char***) {
    std::signal(SIGXFSZ, SIG_IGN);
    rlimit limit{4u << 20, 4u << 20};
    setrlimit(RLIMIT_FSIZE, &limit);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const kestro::fuzz::Target* target = kestro::fuzz::find_target(KESTRO_FUZZ_TARGET);
    if (!target) {
        std::fprintf(stderr, "unknown fuzz target %s\n", KESTRO_FUZZ_TARGET);
        std::abort();
    }
    if (auto broken = target->check({data, size})) {
        std::fprintf(stderr, "property broken (%s): %s\n", KESTRO_FUZZ_TARGET, broken->c_str());
        std::abort();
    }
    return 0;
}
