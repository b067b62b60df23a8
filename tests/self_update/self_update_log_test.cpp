// self-update.log: the line format and the size limit.
#include <gtest/gtest.h>

#include "platform/clock.hpp"
#include "platform/process.hpp"
#include "self_update/self_update.hpp"
#include "self_update_fixtures.hpp"

namespace kestro::test {
namespace {

// Exercises append_self_update_log through a temporary data folder, reading the file back after
// each call. The tests pin three things: the stamp and message of each line, the size at which old
// content is dropped, and that a log which cannot be created raises nothing. Stamps are checked
// against the clock read before and after the calls, and against this process's own id.
TEST(SelfUpdateLog, AppendsOneStampedLinePerMessageCreatingTheFolder) {
    TempDataHome home;
    std::int64_t before = platform::unix_seconds_now();
    self_update::append_self_update_log(home.data_dir(), "parent: first");
    self_update::append_self_update_log(home.data_dir(), "child: second");
    std::int64_t after = platform::unix_seconds_now();

    auto lines = read_lines(home.data_dir() / "self-update.log");
    ASSERT_EQ(lines.size(), 2u);
    for (const auto& [line, message] : {std::pair{lines[0], "parent: first"}, std::pair{lines[1], "child: second"}}) {
        SCOPED_TRACE(line);
        std::int64_t seconds = 0;
        unsigned pid = 0;
        int consumed = 0;
        // The blank before %n skips the space after the bracket, so consumed is the offset where
        // the message begins. %n is not counted in sscanf's result, hence 2 for the two numbers.
        ASSERT_EQ(std::sscanf(line.c_str(), "[%ld %u] %n", &seconds, &pid, &consumed), 2);
        EXPECT_GE(seconds, before);
        EXPECT_LE(seconds, after);
        EXPECT_EQ(pid, platform::current_process_id());
        EXPECT_EQ(line.substr(static_cast<std::size_t>(consumed)), message);
    }
    EXPECT_EQ(read_file(home.data_dir() / "self-update.log").back(), '\n');
}

TEST(SelfUpdateLog, StartsAFreshFileOnlyWhenLargerThan256KiB) {
    TempDataHome home;
    fs::path log = home.data_dir() / "self-update.log";
    fs::create_directories(home.data_dir());
    // 262144 is 256 * 1024. A file of exactly that size is still appended to, and one byte more
    // makes the next append start over.
    for (std::size_t size : {std::size_t{262144}, std::size_t{262145}}) {
        SCOPED_TRACE(size);
        write_file(log, std::string(size, 'x'));
        self_update::append_self_update_log(home.data_dir(), "child: next");
        std::string content = read_file(log);
        bool rotated = size > 262144;
        EXPECT_EQ(content.starts_with("xxxx"), !rotated);
        // An append makes the file longer than it was, while a fresh file holds just the one new
        // line.
        EXPECT_EQ(content.size() > size, !rotated);
        EXPECT_TRUE(content.ends_with("] child: next\n"));
        if (rotated) {
            EXPECT_EQ(content.front(), '[');
        }
    }
}

TEST(SelfUpdateLog, UnwritableLogIsSilent) {
    TempDataHome home;
    // The data directory is a regular file: nothing can be created in it.
    write_file(home.data_dir(), "x");
    self_update::append_self_update_log(home.data_dir(), "parent: lost");
    EXPECT_EQ(read_file(home.data_dir()), "x");
}

}  // namespace
}  // namespace kestro::test
