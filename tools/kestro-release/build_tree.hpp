// The build folder as launchers will install it: its files and folders, a lone
// top folder lifted the way the launcher lifts it, and the checks without which
// every launcher would fail on the release.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <vector>

#include "zip_writer.hpp"

namespace kestro::release_tool {

// The programs a launcher refuses a build without.
inline constexpr const char* kApplicationExecutable = "kestro-windows-x64-gui.exe";
inline constexpr const char* kImageJExecutable = "ImageJ-win64.exe";

struct BuildTree {
    // Every file and folder, named relative to the installed tree (a folder's name
    // ends with "/"), sorted so that each folder precedes its content.
    std::vector<ZipSource> entries;
    // The build folder's entries exactly as they lie, for an archive the launcher lifts itself.
    std::vector<ZipSource> as_found;
    std::string lifted;  // the name of the lone top folder that was lifted; empty when none
    std::uint64_t bytes = 0;
    std::size_t files = 0;
};

// Reads `build` and applies the launcher's rule: when, apart from "__MACOSX" and
// ".DS_Store", the folder holds one folder alone, that folder's content is the
// installed tree. Refuses links, special files, names that are not UTF-8, names
// that differ only in letter case and a tree without both programs.
[[nodiscard]] std::expected<BuildTree, std::string> read_build(const std::filesystem::path& build);

// Lead bytes and continuation bytes only; the JSON writer checks the finer rules.
bool is_valid_utf8(const std::string& s);

std::int64_t mtime_of(const std::filesystem::directory_entry& entry);

}  // namespace kestro::release_tool
