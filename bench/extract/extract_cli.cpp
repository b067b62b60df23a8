// Extracts one archive the way the launcher does: kestro_extract_cli <archive> <destination>.
#include <cstdio>

#include "install/extract.hpp"

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s <archive> <destination>\n", argv[0]);
        return 2;
    }
    auto done = kestro::install::extract_archive(argv[1], argv[2]);
    if (!done) {
        std::fprintf(stderr, "%s\n", done.error().c_str());
        return 1;
    }
    return 0;
}
