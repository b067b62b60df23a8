// Scratch directories for the extraction checks, and what they look for
// after an extraction: files written outside the destination.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kestro::fuzz {

// A fresh tree <root>/n1/n2/n3/n4/dest under the temporary directory, removed
// on destruction. A path that climbs a few levels out of dest lands inside
// root, where outside_destination() finds it.
class Scratch {
public:
    Scratch();
    ~Scratch();
    Scratch(const Scratch&) = delete;
    Scratch& operator=(const Scratch&) = delete;

    const std::filesystem::path& root() const { return root_; }
    const std::filesystem::path& dest() const { return dest_; }
    // Where the check keeps the archive: root/input, outside dest.
    std::filesystem::path input() const { return root_ / "input"; }

    // Writes the input file.
    bool write_input(std::span<const std::uint8_t> bytes) const;

    // Gives the owner access to every folder below root again: archives may
    // carry folder modes that would hide parts of the tree from the checks.
    void open_up() const;

    // The first path under root, other than the nesting folders and the input,
    // that is not dest or below it; nothing when there is none.
    std::optional<std::filesystem::path> outside_destination() const;

private:
    std::filesystem::path root_;
    std::filesystem::path dest_;
};

// What a path looks like now, to tell afterwards whether something wrote it.
struct PathState {
    bool exists = false;
    std::uintmax_t size = 0;
    std::filesystem::file_time_type modified{};
    bool operator==(const PathState&) const = default;
};
PathState state_of(const std::filesystem::path& path);

// "a/../b" resolved the Windows way (both slashes separate, "." dropped); nothing
// when the name has a NUL, a root, a drive, or climbs above its start. This is
// the rule every archive entry must pass before anything is written for it.
// `dirs`, when given, receives every folder the walk passes through ("a" for
// "a/../b"): a faithful extraction may create those on the way.
std::optional<std::filesystem::path> resolve_inside(std::string_view name,
                                                    std::vector<std::filesystem::path>* dirs = nullptr);

}  // namespace kestro::fuzz
