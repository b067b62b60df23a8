// settings.json: strict reading, defaults on every malformed kind, exact writing.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <future>

#include "state/config.hpp"
#include "support/test_support.hpp"

namespace kestro::state {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::TempDir;
using test::write_file;

// Checks how a Config travels to and from settings.json. The save tests compare serialize_config's
// text byte for byte, then send it through save_config_to and load_config. The load tests feed
// parse_config malformed text and give load_config files it must turn down, where the result has
// to equal a default Config. Standard error is captured around load_config, because some failures
// must warn and others must stay silent. full_config sets every key to something other than null,
// with characters that need escaping.
Config full_config() {
    Config c;
    c.api_base_url = "https://example.test/api";
    c.installed_version = "6.0.0 \"beta\"\\1";
    c.installed_path = fs::path("/data/instances/snapshot");
    c.last_checked = "2026-03-05T07:09:02Z";
    c.pending_launcher_update = PendingLauncherUpdate{"2.3.0", "/tmp/stage/kestro-launcher-win64.exe", "abc123"};
    c.auto_update = false;
    c.skipped_versions = {"5.9", "ünï/code\t\x01"};
    c.launcher_update_retry_after = -1;
    return c;
}

TEST(ConfigSave, WritesTheExactLayout) {
    auto text = serialize_config(full_config());
    ASSERT_TRUE(text) << text.error();
    EXPECT_EQ(*text,
              "{\n"
              "  \"api_base_url\": \"https://example.test/api\",\n"
              "  \"installed_version\": \"6.0.0 \\\"beta\\\"\\\\1\",\n"
              "  \"installed_path\": \"/data/instances/snapshot\",\n"
              "  \"last_checked\": \"2026-03-05T07:09:02Z\",\n"
              "  \"pending_launcher_update\": {\n"
              "    \"version\": \"2.3.0\",\n"
              "    \"staged_path\": \"/tmp/stage/kestro-launcher-win64.exe\",\n"
              "    \"sha256\": \"abc123\"\n"
              "  },\n"
              "  \"auto_update\": false,\n"
              "  \"skipped_versions\": [\n"
              "    \"5.9\",\n"
              "    \"ünï/code\\t\\u0001\"\n"
              "  ],\n"
              "  \"launcher_update_retry_after\": -1\n"
              "}");
}

// Unset optional values are written as null instead of being left out, and an empty list stays on
// one line as [].
TEST(ConfigSave, WritesDefaultsWithNullsAndAnEmptyArray) {
    auto text = serialize_config(Config{});
    ASSERT_TRUE(text);
    EXPECT_EQ(*text, std::string("{\n  \"api_base_url\": \"") + DEFAULT_API_BASE_URL +
                         "\",\n"
                         "  \"installed_version\": null,\n"
                         "  \"installed_path\": null,\n"
                         "  \"last_checked\": null,\n"
                         "  \"pending_launcher_update\": null,\n"
                         "  \"auto_update\": true,\n"
                         "  \"skipped_versions\": [],\n"
                         "  \"launcher_update_retry_after\": null\n"
                         "}");
}

// Neither "a" nor "b" exists beforehand, so the save has to create both. Comparing whole Config
// objects catches a key that is written but not read back.
TEST(ConfigSave, RoundTripsAndCreatesMissingParents) {
    TempDir dir;
    fs::path path = dir / "a" / "b" / "settings.json";
    ASSERT_TRUE(save_config_to(full_config(), path));
    EXPECT_EQ(load_config(path), full_config());
    // No temporary file is left beside the settings.
    EXPECT_EQ(std::distance(fs::directory_iterator(path.parent_path()), fs::directory_iterator()), 1);
}

// The parent of the settings path is a regular file, so no folder can be made there. The save must
// report failure and leave that file's content alone.
TEST(ConfigSave, ReportsAnUnwritableDirectoryAndWritesNothing) {
    TempDir dir;
    write_file(dir / "blocker", "a file where a directory is needed");
    EXPECT_FALSE(save_config_to(Config{}, dir / "blocker" / "settings.json"));
    EXPECT_EQ(read_file(dir / "blocker"), "a file where a directory is needed");
}

// A data folder whose name is not UTF-8 (Linux allows any bytes) must not stop
// installed_version from being saved: only the informative installed_path is lost.
TEST(ConfigSave, APathThatIsNotUnicodeCostsOnlyAnInformativeKey) {
    // The bytes 0xff and 0xfe occur nowhere in valid UTF-8, so this path has no faithful form as a
    // JSON string.
    const fs::path broken("/data/\xff\xfe");
    struct Case {
        const char* name;
        // Puts the broken path into one key of a config that already holds installed_version
        // 6.1.0.
        std::function<void(Config&)> set;
        bool saved;
    };
    const std::vector<Case> cases = {
        {"installed_path", [&](Config& c) { c.installed_path = broken / "instances" / "snapshot"; }, true},
        {"staged_path",
         [&](Config& c) {
             // Here the path belongs to a pending update, and the whole save fails instead of
             // dropping the key.
             c.pending_launcher_update = {"2.3.0", broken / "x.exe", "ab"};
         },
         false},
    };
    for (const auto& t : cases) {
        SCOPED_TRACE(t.name);
        TempDir dir;
        Config c;
        c.installed_version = "6.1.0";
        t.set(c);
        EXPECT_EQ(save_config_to(c, dir / "settings.json").has_value(), t.saved);
        if (!t.saved) {
            // A refused save must not leave an empty or partial settings file behind.
            EXPECT_FALSE(fs::exists(dir / "settings.json"));
            continue;
        }
        Config loaded = load_config(dir / "settings.json");
        EXPECT_EQ(loaded.installed_version, "6.1.0");
        EXPECT_EQ(loaded.installed_path, std::nullopt);
    }
}

TEST(ConfigLoad, MissingFileGivesDefaultsSilently) {
    TempDir dir;
    testing::internal::CaptureStderr();
    EXPECT_EQ(load_config(dir / "missing.json"), Config{});
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST(ConfigLoad, AcceptsEmptyObjectAndDropsUnknownKeys) {
    // Whitespace around the object is allowed, unlike other text after it, which the malformed
    // cases reject.
    auto empty = parse_config(" {} \n");
    ASSERT_TRUE(empty);
    EXPECT_EQ(*empty, Config{});

    // An unknown key's value is skipped whatever it holds, a repeated key inside it included.
    auto parsed = parse_config(R"({"future_key": {"x": [1, null], "x": {"y": 1, "y": 2}}, "auto_update": false,
                                   "pending_launcher_update": {"version": "1", "staged_path": "x", "sha256": "y",
                                                               "extra": [{"z": 1, "z": 2}]},
                                   "launcher_update_retry_after": 9223372036854775807})");
    ASSERT_TRUE(parsed) << parsed.error();
    EXPECT_FALSE(parsed->auto_update);
    // The largest signed 64-bit value must survive exactly; a detour through double would round it
    // to 9223372036854775808.
    EXPECT_EQ(parsed->launcher_update_retry_after, INT64_MAX);
    EXPECT_EQ(parsed->pending_launcher_update->sha256, "y");
    // Unknown keys are not carried along, so saving a loaded config again drops them.
    EXPECT_EQ(serialize_config(*parsed)->find("future_key"), std::string::npos);
}

// One bad value rejects the whole text: no key read before it is kept. Repeating a key at the top
// level is an error even if the key is unknown, though repeats inside an unknown key's value are
// accepted. The two long integers lie one beyond each end of the signed 64-bit range, and 1e3 is
// refused although it equals a whole number.
TEST(ConfigLoad, EveryMalformedKindIsRejectedWhole) {
    using namespace std::string_view_literals;
    // The sv suffix keeps the length of literals with an embedded NUL. Built from a plain pointer,
    // the first such case would end at the NUL and become the valid object {"auto_update": false}.
    const std::string_view cases[] = {
        "",
        "{\"auto_update\": false}\0garbage"sv,
        "{\"auto_update\": false\0}"sv,
        "{\"future\": 1, \"future\": 2}",
        "\xEF\xBB\xBF{}",
        "{} trailing",
        "[]",
        R"({"api_base_url": null})",
        R"({"auto_update": "yes"})",
        R"({"auto_update": true, "auto_update": false})",
        R"({"skipped_versions": ["a", 2]})",
        R"({"pending_launcher_update": {"version": "1", "staged_path": "x"}})",
        R"({"pending_launcher_update": {"version": "1", "staged_path": "x", "sha256": "y", "sha256": "z"}})",
        R"({"launcher_update_retry_after": 1.5})",
        R"({"launcher_update_retry_after": 1e3})",
        R"({"launcher_update_retry_after": 9223372036854775808})",
        R"({"launcher_update_retry_after": -9223372036854775809})",
        R"({"installed_version": 5})",
        R"({"api_base_url": "x")",
    };
    for (std::string_view text : cases) {
        SCOPED_TRACE(text);
        auto parsed = parse_config(text);
        EXPECT_FALSE(parsed);
        if (!parsed) {
            // Guarded by the if, since error() may be asked only of a failed result.
            EXPECT_FALSE(parsed.error().empty());
        }
    }
}

TEST(ConfigLoad, BrokenFileWarnsOnceAndStaysUntouched) {
    TempDir dir;
    fs::path path = dir / "settings.json";
    const std::string broken = "{\"installed_version\": \"1.0\",\n \"auto_update\": nope}";
    write_file(path, broken);
    testing::internal::CaptureStderr();
    EXPECT_EQ(load_config(path), Config{});
    std::string err = testing::internal::GetCapturedStderr();
    std::string prefix = "Warning: Failed to parse config at " + path.string() + ": ";
    // rfind with position 0 can match only at the start, so this asks whether the warning begins
    // with the prefix.
    EXPECT_EQ(err.rfind(prefix, 0), 0u) << err;
    EXPECT_NE(err.find("line 2"), std::string::npos) << err;
    EXPECT_TRUE(err.ends_with(", using defaults\n")) << err;
    // Falling back to defaults must not overwrite the file, so a user can still repair it by hand.
    EXPECT_EQ(read_file(path), broken);
}

TEST(ConfigLoad, WhatIsNotARegularFileOfAtMostTheCapGivesDefaultsSilently) {
    // Each would be read as auto_update false if its content got through.
    const std::string valid = R"({"auto_update": false, "pad": ")";
    struct Case {
        const char* name;
        std::function<void(const fs::path&)> make;
    };
    const Case cases[] = {
        {"a directory", [](const fs::path& p) { fs::create_directory(p); }},
        {"a FIFO without a writer", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }},
        {"a link to the zero device", [](const fs::path& p) { fs::create_symlink("/dev/zero", p); }},
        {"a file one byte over the cap",
         [&](const fs::path& p) {
             // The closing quote and brace add 2 bytes, so valid.size() + (MAX_SETTINGS_SIZE -
             // valid.size() - 1) + 2 comes to MAX_SETTINGS_SIZE + 1. The text is valid JSON, which
             // leaves its size as the reason to refuse it.
             write_file(p, valid + std::string(MAX_SETTINGS_SIZE - valid.size() - 1, 'a') + "\"}");
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const fs::path path = dir / "settings.json";
        c.make(path);
        testing::internal::CaptureStderr();
        // Loading runs on its own thread because opening a FIFO for reading can wait for a writer
        // forever, and /dev/zero never ends. The test thread can then give up after 10 seconds.
        auto loaded = std::async(std::launch::async, [&] { return load_config(path); });
        if (loaded.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
            // Let the blocked open go, so the test fails instead of hanging.
            ::close(::open(path.c_str(), O_WRONLY | O_NONBLOCK));
            ADD_FAILURE() << "load_config blocked";
        }
        // get() waits for the loader to finish, so the captured output below is complete when it
        // is read.
        EXPECT_EQ(loaded.get(), Config{});
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    }
    // At the cap itself the file is read.
    TempDir dir;
    // Two bytes fewer of padding than the cap leaves, plus the closing 2, gives exactly
    // MAX_SETTINGS_SIZE. Seeing auto_update false proves the content was read, as the default is
    // true.
    write_file(dir / "settings.json", valid + std::string(MAX_SETTINGS_SIZE - valid.size() - 2, 'a') + "\"}");
    EXPECT_FALSE(load_config(dir / "settings.json").auto_update);
}

TEST(ConfigLoad, InvalidUtf8IsAReadFailureWithoutWarning) {
    TempDir dir;
    // 0xc3 opens a two-byte UTF-8 sequence, but 0x28 is a plain "(" and cannot continue it.
    write_file(dir / "settings.json", "{\"installed_version\": \"\xc3\x28\"}");
    testing::internal::CaptureStderr();
    EXPECT_EQ(load_config(dir / "settings.json"), Config{});
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

}  // namespace
}  // namespace kestro::state
