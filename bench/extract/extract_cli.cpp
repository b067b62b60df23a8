// Extracts one archive the way the launcher does:
// kestro_extract_cli [--threads N] <archive> <destination>. N = 0 (the default) lets
// the extractor choose; the thread count used is what the launcher would use.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "archive/extract.hpp"

int main(int argc, char** argv) {
    unsigned threads = 0;
    if (argc == 5 && std::strcmp(argv[1], "--threads") == 0) {
        threads = static_cast<unsigned>(std::strtoul(argv[2], nullptr, 10));
        argv += 2;
        argc -= 2;
    }
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s [--threads N] <archive> <destination>\n", argv[0]);
        return 2;
    }
    const std::string archive = argv[1];
    auto done = threads != 0 && archive.ends_with(".zip") ? kestro::archive::extract_zip(archive, argv[2], threads)
                                                          : kestro::archive::extract_archive(archive, argv[2]);
    if (!done) {
        std::fprintf(stderr, "%s\n", done.error().c_str());
        return 1;
    }
    return 0;
}
