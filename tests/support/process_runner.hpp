// Starting real programs from tests: arguments, environment, working directory,
// standard output and error captured in files.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "support/test_support.hpp"

namespace kestro::test {

struct ProcessOptions {
    std::optional<std::filesystem::path> cwd;
    // Set (or, with nullopt, remove) variables in the child's copy of this process's environment.
    std::vector<std::pair<std::string, std::optional<std::string>>> env;
};

struct ProcessResult {
    int exit_code = -1;  // -1 when ended by a signal or timed out
    int signal = 0;
    bool timed_out = false;
    std::string out;
    std::string err;
};

// A started program; standard input is the null device.
class RunningProcess {
public:
    // Throws std::runtime_error when the program cannot be started.
    RunningProcess(const std::filesystem::path& program, const std::vector<std::string>& args,
                   const ProcessOptions& options = {});
    ~RunningProcess();  // kills (SIGKILL) and reaps a process still running
    RunningProcess(const RunningProcess&) = delete;
    RunningProcess& operator=(const RunningProcess&) = delete;

    pid_t pid() const { return pid_; }
    void send_signal(int signal);
    // The result once the process has ended; nothing when `timeout` passes first.
    std::optional<ProcessResult> wait_for(std::chrono::milliseconds timeout);
    std::string out() const { return read_file(capture_ / "stdout"); }
    std::string err() const { return read_file(capture_ / "stderr"); }

private:
    TempDir capture_;
    pid_t pid_ = -1;
    bool reaped_ = false;
    int status_ = 0;  // waitpid's status once reaped
};

// Runs a program to its end; one that outlives `timeout` is killed and marked timed_out.
ProcessResult run_process(const std::filesystem::path& program, const std::vector<std::string>& args,
                          const ProcessOptions& options = {},
                          std::chrono::milliseconds timeout = std::chrono::seconds(30));

}  // namespace kestro::test
