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

// Build manifest: the first byte picks raw text (even) or one built around
// fuzzed names (odd). Every accepted path passes the path rules written out
// again, an accepted manifest re-encodes to itself, and assembling its tree
// writes nothing outside the destination.
std::optional<std::string> check_manifest(std::span<const std::uint8_t> input);

// Signature text and trusted keys: the first byte picks a signature text for a
// known answer (it verifies exactly when a line is that answer's signature, and
// is refused with the fixed texts otherwise), another answer under that
// signature (never verifies), or a key list (what reads writes back the same).
std::optional<std::string> check_signature(std::span<const std::uint8_t> input);

// Resume record: a record read from any file writes back to a file that reads
// the same, leaves nothing else behind, and is removed by discarding.
std::optional<std::string> check_resume_record(std::span<const std::uint8_t> input);

// Content-Range: the first byte picks raw text or three numbers written the
// plain way. Accepted ranges are consistent and read back the same; a plain
// form with a total is accepted exactly when its range is consistent.
std::optional<std::string> check_content_range(std::span<const std::uint8_t> input);

struct Target {
    std::string_view name;  // also the folder of its inputs: tests/data/fuzz/<name>/
    Check check;
};

// Every target, for the replay test and the fuzzer executables.
std::span<const Target> targets();

// The target of that name, or nullptr.
const Target* find_target(std::string_view name);

}  // namespace kestro::fuzz
