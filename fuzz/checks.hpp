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

// Release-service answer: failures carry their fixed texts; a decoded release
// encodes back into an answer that decodes to the same release.
std::optional<std::string> check_release_answer(std::span<const std::uint8_t> input);

// ZIP extraction (a raw archive when the input starts with "PK", else one built
// around fuzzed names): nothing written outside the destination, nothing where a
// refused name points, and below the destination only what some name allows.
std::optional<std::string> check_zip_extract(std::span<const std::uint8_t> input);

// Deflate64 inflater: decoding does not depend on how input is fed or output is
// read, and streams of known content (zlib's, or written by the check's own
// fixed-code Deflate64 encoder) decode to that content.
std::optional<std::string> check_deflate64(std::span<const std::uint8_t> input);

// tar.gz extraction: the first byte picks a built archive (even) or raw tar bytes
// with fixed checksums (odd). Nothing written outside the destination or where a
// stored path points outside it, no link leading out, no hard link to outside.
std::optional<std::string> check_tar_path(std::span<const std::uint8_t> input);

struct Target {
    std::string_view name;  // also the folder of its inputs: tests/data/fuzz/<name>/
    Check check;
};

// Every target, for the replay test and the fuzzer executables.
std::span<const Target> targets();

// The target of that name, or nullptr.
const Target* find_target(std::string_view name);

}  // namespace kestro::fuzz
