// Replays every committed fuzz input (seeds and past findings) through the
// property checks the fuzzers run, so a fixed fault stays fixed.
#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "checks.hpp"
#include "support/test_support.hpp"

namespace kestro::fuzz {
// Runs each target's check over the files stored in the data directory of the same name, and fails
// with the text the check returns. The targets become the parameters of one suite, and this
// printer, found through the namespace of Target, shows them by name.
void PrintTo(const Target& t, std::ostream* os) { *os << t.name; }
}  // namespace kestro::fuzz

namespace {

namespace fs = std::filesystem;

// The error code keeps a missing directory from throwing; it yields an empty list, which the test
// then rejects. Sorting gives a stable order, since directory iteration promises none.
std::vector<fs::path> inputs_of(std::string_view target) {
    std::vector<fs::path> files;
    fs::path dir = fs::path(KESTRO_TEST_DATA_DIR) / "fuzz" / std::string(target);
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(dir, ec)) {
        if (entry.is_regular_file()) files.push_back(entry.path());
    }
    std::sort(files.begin(), files.end());
    return files;
}

class FuzzReplay : public ::testing::TestWithParam<kestro::fuzz::Target> {};

TEST_P(FuzzReplay, EveryCommittedInputKeepsItsProperties) {
    const auto& target = GetParam();
    auto files = inputs_of(target.name);
    ASSERT_FALSE(files.empty()) << "no committed inputs for " << target.name;
    for (const auto& file : files) {
        SCOPED_TRACE(file.filename().string());
        std::string bytes = kestro::test::read_file(file);
        auto broken = target.check({reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()});
        // The message is evaluated only on failure, when broken holds a text.
        EXPECT_FALSE(broken.has_value()) << *broken;
    }
}

INSTANTIATE_TEST_SUITE_P(Targets, FuzzReplay,
                         ::testing::ValuesIn(kestro::fuzz::targets().begin(), kestro::fuzz::targets().end()),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
