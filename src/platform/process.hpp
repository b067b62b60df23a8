// This process (its executable, id and arguments, its end) and the processes it starts.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "platform/paths.hpp"

namespace kestro::platform {

// The operating system's own record of the running executable.
[[nodiscard]] std::expected<Path, std::string> current_executable_path();

std::uint32_t current_process_id();

// The arguments this process was started with, argv[0] included, as UTF-8
// (Windows: the wide command line, split by the MSVC runtime's rules).
std::vector<std::string> process_arguments();

// How a process ended. On POSIX a process killed by a signal has `signal` set
// and `code` 0; on Windows `signal` is never set.
struct ExitInfo {
    std::uint32_t code = 0;
    std::optional<int> signal;
    bool success() const { return !signal && code == 0; }
};

// A readable name for a signal number ("Killed" for 9); the number alone when unknown.
std::string signal_text(int signal);

// A process this process started. Move-only; dropping it never waits and
// never kills (the child keeps running).
class ChildProcess {
public:
    ChildProcess() = default;
    explicit ChildProcess(std::intptr_t native, std::uint32_t pid) : native_(native), pid_(pid) {}
    ChildProcess(ChildProcess&& other) noexcept;
    ChildProcess& operator=(ChildProcess&& other) noexcept;
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;
    ~ChildProcess();

    std::uint32_t pid() const { return pid_; }

    // Non-blocking: no value while the child is still running, its ExitInfo
    // once it has ended; an error when the question itself fails.
    [[nodiscard]] std::expected<std::optional<ExitInfo>, std::string> try_wait();

private:
    std::intptr_t native_ = -1;
    std::uint32_t pid_ = 0;
    std::optional<ExitInfo> reaped_;
};

// Starts `program` with `args` (not including argv[0]; no shell is involved),
// standard streams on the null device, environment and working directory
// inherited. Returns as soon as the process exists; an exec failure (missing
// file, a directory, not an executable) is reported here, not later.
[[nodiscard]] std::expected<ChildProcess, std::string> spawn_process(const Path& program,
                                                                     const std::vector<std::string>& args);

// Runs a program with args, waits at most `timeout`, and returns what it wrote to
// standard output. Used for short queries (the desktop theme), never for the application.
[[nodiscard]] std::expected<std::string, std::string> run_and_capture(const Path& program,
                                                                      const std::vector<std::string>& args,
                                                                      std::chrono::milliseconds timeout);

// True while a process with this id exists and has not ended (Windows: its exit
// code is 259). Any process, not only our children; a zombie counts as ended.
bool process_is_running(std::uint32_t pid);

// Ends this process at once with `status`, without unwinding other threads.
[[noreturn]] void exit_process(int status);

// Opens a web address in the user's browser (xdg-open on POSIX, the shell's
// URL handler on Windows), passing it as one argument; never through a shell.
[[nodiscard]] std::expected<void, std::string> open_url(const std::string& url);

}  // namespace kestro::platform
