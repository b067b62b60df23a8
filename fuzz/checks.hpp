// Properties checked on one untrusted input each: shared by the libFuzzer
// targets and by the replay test that runs every committed input through them.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace kestro::fuzz {

// nullopt when every property holds, else what broke. Crashes and sanitizer
// reports are findings too; these only catch wrong results that do not crash.
using Check = std::optional<std::string> (*)(std::span<const std::uint8_t> input);

// Settings text: what parses serialises, re-parses to an equal record, and
// serialises to the same text again.
std::optional<std::string> check_settings(std::span<const std::uint8_t> input);

struct Target {
    std::string_view name;  // also the folder of its inputs: tests/data/fuzz/<name>/
    Check check;
};

// Every target, for the replay test and the fuzzer executables.
std::span<const Target> targets();

// The target of that name, or nullptr.
const Target* find_target(std::string_view name);

}  // namespace kestro::fuzz
