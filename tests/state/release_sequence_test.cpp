// The accepted release sequence file: one number read back as written, and every
// other content or kind of file reported as unreadable without blocking.
#include "state/release_sequence.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <future>

#include "support/test_support.hpp"

namespace kestro::state {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::TempDir;
using test::write_file;

// Exercises the file that stores one release sequence number from three sides: a write and
// read-back round trip, a table of texts that parse or fail, and paths that are not regular files.
// A read has two layers: an error when the content or file is unusable, and otherwise an optional
// that is empty when no file exists.
TEST(ReleaseSequence, RecordsAndReadsBackCreatingItsFolder) {
    TempDir dir;
    const fs::path path = dir / "data" / "release-sequence";
    auto none = read_release_sequence(path);
    ASSERT_TRUE(none) << none.error();
    EXPECT_EQ(*none, std::nullopt) << "no file: nothing accepted yet";

    // Going from 7 down to 3 shows that recording overwrites without demanding a higher number;
    // INT64_MAX is the top of the range.
    for (std::int64_t sequence : {std::int64_t{7}, std::int64_t{3}, INT64_MAX}) {
        ASSERT_TRUE(record_release_sequence(path, sequence));
        auto read = read_release_sequence(path);
        ASSERT_TRUE(read) << read.error();
        EXPECT_EQ(*read, sequence);
    }
    EXPECT_EQ(read_file(path), "9223372036854775807\n");
    EXPECT_EQ(std::distance(fs::directory_iterator(path.parent_path()), fs::directory_iterator()), 1)
        << "no temporary file is left beside it";
}

TEST(ReleaseSequence, AnythingButOneNumberIsDamaged) {
    struct Case {
        const char* text;
        std::optional<std::int64_t> sequence;  // nullopt: damaged
    };
    // The trailing newline may be absent but not doubled, and signs, spaces and carriage returns
    // are refused. 9223372036854775808 is INT64_MAX plus one, so it must fail rather than wrap or
    // clamp.
    const Case cases[] = {
        {"12", 12},
        {"0\n", 0},
        {"", std::nullopt},
        {"\n", std::nullopt},
        {"six\n", std::nullopt},
        {"-1\n", std::nullopt},
        {"+5\n", std::nullopt},
        {" 5\n", std::nullopt},
        {"5\n\n", std::nullopt},
        {"5\r\n", std::nullopt},
        {"5 6\n", std::nullopt},
        {"9223372036854775808\n", std::nullopt},
        {"00000000000000000005\n", std::nullopt},  // over the cap, though the number would fit
    };
    TempDir dir;
    const fs::path path = dir / "release-sequence";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        write_file(path, c.text);
        auto read = read_release_sequence(path);
        if (c.sequence) {
            ASSERT_TRUE(read) << read.error();
            EXPECT_EQ(*read, c.sequence);
        } else {
            ASSERT_FALSE(read);
            EXPECT_EQ(read.error(), path.string() + " does not hold a sequence number");
        }
    }
    // Built with an explicit length of 3, because a const char* in the table would end at the NUL
    // and test plain "5" instead.
    write_file(path, std::string("5\0\n", 3));
    EXPECT_FALSE(read_release_sequence(path)) << "a NUL byte after the number";
}

TEST(ReleaseSequence, WhatIsNotARegularFileFailsWithoutBlocking) {
    struct Case {
        const char* name;
        std::function<void(const fs::path&)> make;
    };
    // Opening a FIFO for reading normally waits for a writer, and /dev/zero never reaches an end.
    // A dangling link must be an error, unlike a missing file, which reads as nothing accepted
    // yet.
    const Case cases[] = {
        {"a directory", [](const fs::path& p) { fs::create_directory(p); }},
        {"a FIFO without a writer", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }},
        {"a link to the zero device", [](const fs::path& p) { fs::create_symlink("/dev/zero", p); }},
        {"a link to nothing", [](const fs::path& p) { fs::create_symlink("missing", p); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const fs::path path = dir / "release-sequence";
        c.make(path);
        // Reads on a second thread so that this one can stop waiting after 10 seconds. Both get()
        // and the future's destructor wait for that thread, so a stuck read has to be released
        // first.
        auto read = std::async(std::launch::async, [&] { return read_release_sequence(path); });
        if (read.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
            // Let the blocked open go, so the test fails instead of hanging.
            ::close(::open(path.c_str(), O_WRONLY | O_NONBLOCK));
            ADD_FAILURE() << "read_release_sequence blocked";
        }
        auto result = read.get();
        ASSERT_FALSE(result);
        EXPECT_TRUE(result.error().starts_with("Failed to read " + path.string() + ": ")) << result.error();
    }
}

}  // namespace
}  // namespace kestro::state
