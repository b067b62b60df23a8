// The committed ZIP fixtures (tools/make_zip_fixtures.py) and their expected contents.
#pragma once

#include <filesystem>
#include <string>

#include "support/test_support.hpp"

namespace kestro::archive {

inline std::filesystem::path zip_fixture(const std::string& name) {
    return std::filesystem::path(KESTRO_TEST_DATA_DIR) / "zip" / name;
}

// The bytes an entry of that name must extract to.
inline std::string content(const std::string& name) { return test::read_file(zip_fixture("content") / name); }

}  // namespace kestro::archive
