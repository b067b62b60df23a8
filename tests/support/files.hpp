// Temporary folders and whole files for tests, on the platform layer alone, so
// that the Windows lane builds them too.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace kestro::test {

// A fresh folder below the system temporary folder, removed with its contents.
// Its name starts with the build's stem: the Windows lane's holds a space, "José"
// and "中", so that every path a test makes there needs the wide API.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(std::string_view utf8) const;

private:
    std::filesystem::path path_;
};

// Reads a whole file; empty when missing.
std::string read_file(const std::filesystem::path& path);
// Writes (or replaces) a whole file, its folders included; throws when it cannot.
void write_file(const std::filesystem::path& path, std::string_view content);

// The folder of the running test program.
std::filesystem::path program_dir();

}  // namespace kestro::test
