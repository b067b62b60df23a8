// The lane's helper program (lane_helper.cpp), what it records, and ending the
// processes a test leaves behind.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace kestro::test {

// A copy of the helper program at `path`.
void copy_helper(const std::filesystem::path& path);

// What the helper recorded at `program` + ".args": its arguments after argv[0].
std::vector<std::string> recorded_args(const std::filesystem::path& program);

// Ends every process whose program is the file at `program` (a launcher that a
// test's self-update relaunched, say), so that none outlives its test.
void end_processes_of(const std::filesystem::path& program);

}  // namespace kestro::test
