// Fixtures of the Windows lane's tests, on the platform layer alone (the shared
// kit in tests/support needs cpp-httplib, which has no mingw build).
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/paths.hpp"
#include "platform/process.hpp"

namespace kestro::test {

// A fresh folder below the system temporary folder whose name holds a space,
// "José" and "中", removed with its contents.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(std::string_view utf8) const { return path_ / platform::path_from_utf8(utf8); }

private:
    std::filesystem::path path_;
};

// Whole files as bytes; read_file gives "" for a missing one.
std::string read_file(const std::filesystem::path& path);
void write_file(const std::filesystem::path& path, std::string_view content);

// The folder of the running test program, where the lane's programs are built.
std::filesystem::path program_dir();

// A copy of the helper program (see lane_helper.cpp) at `path`.
void copy_helper(const std::filesystem::path& path);

// What the helper recorded at `program` + ".args": its arguments after argv[0].
std::vector<std::string> recorded_args(const std::filesystem::path& program);

// Polls until the process ends; nothing after `timeout`.
std::optional<platform::ExitInfo> wait_for(platform::ChildProcess& child,
                                           std::chrono::milliseconds timeout = std::chrono::seconds(30));

// Polls `done` every 20 ms until it holds or `timeout` passes; its last answer.
bool eventually(const std::function<bool()>& done, std::chrono::milliseconds timeout = std::chrono::seconds(20));

// Ends every process whose program is the file at `program` (a launcher that a
// test's self-update relaunched, say), so that none outlives its test.
void end_processes_of(const std::filesystem::path& program);

}  // namespace kestro::test
