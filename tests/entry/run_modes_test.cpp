// Command-line scans: child mode, launch mode, mockup.
#include <gtest/gtest.h>

#include "run_modes.hpp"

namespace kestro {
namespace {

using Args = std::vector<std::string>;

// Feeds tables of argument vectors, program name first, to the three command-line scans and
// compares each answer with the expected one. The scans receive plain vectors and return values,
// so no process is started and the rows do not depend on each other. An empty vector is among the
// inputs of each scan and must give the negative answer.
TEST(ParseSelfUpdateArgs, RecognisesChildModeOnlyWithEveryOptionBeforeRelaunch) {
    struct Case {
        Args args;
        std::optional<SelfUpdateArgs> expected;
    };
    // The parent number must fit 32 unsigned bits: 4294967295 is accepted, while 4294967296, a
    // minus sign, an empty text and "x1" reject the whole command line. One leading plus is
    // allowed, so "+7" gives 7 but "++1" gives nothing. What follows --relaunch is handed on
    // untouched, even "--mode".
    const Case cases[] = {
        {{"l", "--self-update", "--target", "T", "--staging", "S", "--parent", "42", "--relaunch"},
         SelfUpdateArgs{"T", "S", 42, {}}},
        {{"l", "--parent", "+7", "--staging", "S", "--target", "T", "--self-update", "--relaunch", "a", "--mode"},
         SelfUpdateArgs{"T", "S", 7, {"a", "--mode"}}},
        {{"l", "--self-update", "--target", "", "--staging", "", "--parent", "4294967295", "--relaunch"},
         SelfUpdateArgs{"", "", 4294967295u, {}}},
        // The value of an option is examined as an argument too.
        {{"l", "--target", "--self-update", "--staging", "S", "--parent", "1", "--relaunch"},
         SelfUpdateArgs{"--self-update", "S", 1, {}}},
        {{"l", "--relaunch", "--self-update", "--target", "T", "--staging", "S", "--parent", "42"}, std::nullopt},
        {{"l", "--self-update", "--target", "T", "--staging", "S", "--parent", "x1", "--relaunch"}, std::nullopt},
        {{"l", "--self-update", "--target", "T", "--staging", "S", "--parent", "-1", "--relaunch"}, std::nullopt},
        {{"l", "--self-update", "--target", "T", "--staging", "S", "--parent", "4294967296", "--relaunch"},
         std::nullopt},
        {{"l", "--self-update", "--target", "T", "--staging", "S", "--parent", "", "--relaunch"}, std::nullopt},
        {{"l", "--self-update", "--target", "T", "--staging", "S", "--parent", "++1", "--relaunch"}, std::nullopt},
        {{"l", "--self-update", "--target", "T", "--staging", "S", "--relaunch", "--parent"}, std::nullopt},
        {{"l", "--self-update", "--target", "T", "--staging", "S", "--parent"}, std::nullopt},
        {{"l", "--self-update", "--target", "T", "--staging", "S", "--parent", "42", "--target"}, std::nullopt},
        {{"l", "--self-update", "--target", "T", "--staging", "S", "--parent", "42", "--target", "--relaunch"},
         SelfUpdateArgs{"--relaunch", "S", 42, {}}},
        {{"l", "--target", "T", "--staging", "S", "--parent", "42", "--relaunch"}, std::nullopt},
        {{"l", "--self-update", "--target", "T", "--staging", "S", "--parent", "42"}, std::nullopt},
        {{"l", "--SELF-UPDATE", "--target", "T", "--staging", "S", "--parent", "42", "--relaunch"}, std::nullopt},
        {{}, std::nullopt},
    };
    for (const auto& c : cases) {
        std::string joined;
        // The brackets keep empty arguments visible in the failure trace.
        for (const auto& a : c.args) joined += "[" + a + "]";
        SCOPED_TRACE(joined);
        EXPECT_EQ(parse_self_update_args(c.args), c.expected);
    }
}

TEST(DetectLaunchMode, OptionThenExecutableNameDecides) {
    struct Case {
        Args args;
        bool imagej;
    };
    // The option name is case-sensitive but its value is not. An unknown value is passed over, so
    // "other" then "IMAGEJ" gives true, while a leading "kestro" settles the answer as false.
    // Without a usable option the file name decides, less its last extension: "imagej.kestro.exe"
    // still contains imagej, "kestro.imagej" is left with "kestro", and a path ending in a slash
    // has no file name.
    const Case cases[] = {
        {{"kestro-launcher"}, false},
        {{"kestro-launcher", "--mode", "imagej"}, true},
        {{"kestro-launcher", "--mode", "ImageJ"}, true},
        {{"kestro-launcher", "--MODE", "imagej"}, false},
        {{"kestro-launcher", "--mode", "other", "--mode", "IMAGEJ"}, true},
        {{"kestro-launcher", "--mode", "kestro", "--mode", "imagej"}, false},
        {{"kestro-launcher", "--mode"}, false},
        {{"C:/Apps/My-IMAGEJ-Launcher.exe"}, true},
        {{"/opt/imagej"}, true},
        {{"/opt/ImageJ-launcher.exe", "--mode", "kestro"}, false},
        {{"/opt/.imagej"}, true},
        {{"/opt/imagej.kestro.exe"}, true},
        {{"/opt/kestro.imagej"}, false},
        {{"/opt/kestro-imagej/"}, false},
        {{}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args.empty() ? "(empty)" : c.args[0] + " +" + std::to_string(c.args.size() - 1));
        EXPECT_EQ(detect_launch_mode(c.args), c.imagej);
    }
}

TEST(DetectMockup, AnyArgumentEqualToTheFlag) {
    EXPECT_TRUE(detect_mockup({"l", "x", "--mockup"}));
    // The match is on the whole argument and its case, so neither a capital letter nor an attached
    // value counts.
    EXPECT_FALSE(detect_mockup({"l", "--Mockup", "--mockup=1"}));
    EXPECT_FALSE(detect_mockup({}));
}

}  // namespace
}  // namespace kestro
