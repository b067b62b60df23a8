// Reading the command line: self-update child mode, launch mode, mockup flag.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kestro {

struct SelfUpdateArgs {
    std::string target;
    std::string staging;
    std::uint32_t parent = 0;
    std::vector<std::string> relaunch_args;

    bool operator==(const SelfUpdateArgs&) const = default;
};

// `args` is the whole argument list, argv[0] included. A child-mode command line
// needs --self-update, --target, --staging and --parent before --relaunch.
std::optional<SelfUpdateArgs> parse_self_update_args(const std::vector<std::string>& args);

// true: start ImageJ; false: the application. "--mode imagej|kestro" decides,
// else whether the executable's stem contains "imagej" (any case).
bool detect_launch_mode(const std::vector<std::string>& args);

bool detect_mockup(const std::vector<std::string>& args);

}  // namespace kestro
