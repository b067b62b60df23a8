// The record of the release that failed to install, in its own file beside settings.json.
#include "state/failed_update.hpp"

#include <gtest/gtest.h>

#include "state/paths.hpp"
#include "support/test_support.hpp"

namespace kestro::state {
namespace {

namespace fs = std::filesystem;

TEST(FailedUpdate, IsKeptInItsOwnFileUntilCleared) {
    test::TempDataHome home;
    EXPECT_EQ(failed_update_version(home.data_dir()), std::nullopt);

    // The data folder need not exist yet; settings.json is never touched.
    record_failed_update(home.data_dir(), "6.1.0 (snapshot 42)");
    EXPECT_EQ(failed_update_version(home.data_dir()), "6.1.0 (snapshot 42)");
    EXPECT_EQ(test::read_file(home.data_dir() / "failed-update"), "6.1.0 (snapshot 42)");
    EXPECT_FALSE(fs::exists(settings_path(home.data_dir())));

    record_failed_update(home.data_dir(), "6.2.0");
    EXPECT_EQ(failed_update_version(home.data_dir()), "6.2.0");
    clear_failed_update(home.data_dir());
    EXPECT_EQ(failed_update_version(home.data_dir()), std::nullopt);
    clear_failed_update(home.data_dir());  // nothing to remove is no failure
}

}  // namespace
}  // namespace kestro::state
