// Libraries opened on first call: a present function is the library's own, and
// a missing library or function ends the process as the loader would at start.
#include <gtest/gtest.h>
#include <unistd.h>

#include "platform/on_demand_library.hpp"

namespace kestro::platform {
namespace {

TEST(OnDemandLibrary, HandsOutTheLibrarysOwnFunction) {
    OnDemandLibrary libc("libc.so.6");
    auto pid = libc.function<decltype(&::getpid)>("getpid");
    EXPECT_EQ(pid(), ::getpid());
    EXPECT_EQ(libc.function<decltype(&::getpid)>("getpid"), pid);
}

TEST(OnDemandLibraryDeathTest, AMissingLibraryOrFunctionEndsTheProcessWithTheLoadersStatus) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(OnDemandLibrary("libkestro-absent.so.1").function<void (*)()>("anything"), testing::ExitedWithCode(127),
                "cannot load libkestro-absent.so.1: ");
    EXPECT_EXIT(OnDemandLibrary("libc.so.6").function<void (*)()>("kestro_absent_function"),
                testing::ExitedWithCode(127), "libc.so.6: no function kestro_absent_function");
}

}  // namespace
}  // namespace kestro::platform
