// The packer's rule for which patches a launcher can decode: base and result within one window.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <vector>

#include "kestro-release/patch_store.hpp"

namespace kestro::test {
namespace {

using release_tool::kMaxPatchWindowLog;
using release_tool::patch_window_log;

TEST(PatchWindow, FitsBaseAndResultInTheSmallestWindowAndRefusesWhatExceedsTheLimit) {
    struct Case {
        std::uint64_t base, target;
        unsigned max_log;
        std::optional<unsigned> log;
    };
    constexpr std::uint64_t kGiB = std::uint64_t{1} << 30;
    const std::vector<Case> cases = {
        {0, 0, 20, 10},  // never below Zstandard's smallest window
        {100, 200, 20, 10},
        {1024, 1, 20, 11},
        {1u << 19, 1u << 19, 20, 20},  // exactly the limit
        {1u << 19, (1u << 19) + 1, 20, std::nullopt},
        {(1u << 20) + 1, 0, 20, std::nullopt},
        // The real limit, with the sizes only stated: nothing of this size is written.
        {kGiB / 2, kGiB / 2, kMaxPatchWindowLog, 30},
        {kGiB / 2, kGiB / 2 + 1, kMaxPatchWindowLog, std::nullopt},
        {kGiB, 0, kMaxPatchWindowLog, 30},
        {UINT64_MAX, 2, kMaxPatchWindowLog, std::nullopt},  // a sum that would wrap
        {2, UINT64_MAX, kMaxPatchWindowLog, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.base << " + " << c.target << " within 2^" << c.max_log);
        EXPECT_EQ(patch_window_log(c.base, c.target, c.max_log), c.log);
    }
    EXPECT_EQ(kMaxPatchWindowLog, 30u) << "the window a launcher decodes patches in";
}

}  // namespace
}  // namespace kestro::test
