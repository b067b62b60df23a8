// POSIX processes: this one, through /proc, and its children, started with posix_spawn.
#include "platform/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <thread>

#include <fmt/format.h>

#include "platform/clock.hpp"
#include "platform/last_error.hpp"
#include "platform/native_handle.hpp"
#include "platform/os_error.hpp"

// Answers questions about this process from /proc and getpid, and starts, waits for and checks
// other processes. Both spawn_process and run_and_capture go through spawn_with; the first hands
// back a ChildProcess to be polled with try_wait, the second drains a pipe under a deadline and
// reaps the child itself. Wait statuses pass through exit_info_from in both cases. A child has to
// be reaped by a wait call after it ends, or it stays a zombie, which is why open_url keeps a
// background thread polling.
extern char** environ;

namespace kestro::platform {

namespace fs = std::filesystem;

std::expected<Path, std::string> current_executable_path() {
    std::error_code ec;
    Path path = fs::read_symlink("/proc/self/exe", ec);
    if (ec) return std::unexpected(error_text(ec));
    return path;
}

std::uint32_t current_process_id() { return static_cast<std::uint32_t>(::getpid()); }

// The kernel ends each argument with a NUL, so the split keeps empty ones: "ks\0\0-v\0" gives
// "ks", "" and "-v", and the final NUL adds no extra entry. If the file can't be opened the list
// is empty.
std::vector<std::string> process_arguments() {
    std::vector<std::string> args;
    int fd = ::open("/proc/self/cmdline", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return args;
    std::string all;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0) all.append(buf, static_cast<std::size_t>(n));
    ::close(fd);
    std::size_t start = 0;
    while (start < all.size()) {
        std::size_t end = all.find('\0', start);
        if (end == std::string::npos) end = all.size();
        args.push_back(all.substr(start, end - start));
        start = end + 1;
    }
    return args;
}

// Dropping a child keeps no handle to close: the process id is all there is.
void release_child_native(std::intptr_t) {}

namespace {

// Exit status 3 gives code 3; death by SIGKILL gives signal 9 with code 0, which success() still
// rejects because the signal is set.
ExitInfo exit_info_from(int status) {
    ExitInfo info;
    if (WIFEXITED(status)) {
        info.code = static_cast<std::uint32_t>(WEXITSTATUS(status));
    } else if (WIFSIGNALED(status)) {
        info.signal = WTERMSIG(status);
    }
    return info;
}

}  // namespace

std::string signal_text(int signal) {
    // strsignal describes unknown numbers itself ("Unknown signal 99" / "Real-time signal 3").
    const char* text = ::strsignal(signal);
    return text != nullptr ? std::string(text) : fmt::format("signal {}", signal);
}

std::expected<std::optional<ExitInfo>, std::string> ChildProcess::try_wait() {
    // The kernel forgets a child once waitpid has reported its end, and its id may be reused. The
    // stored result answers later calls without asking again.
    if (reaped_) return reaped_;
    if (native_ == -1) return std::unexpected(std::string("no process"));
    int status = 0;
    pid_t r;
    do {
        r = ::waitpid(static_cast<pid_t>(native_), &status, WNOHANG);
    } while (r == -1 && errno == EINTR);
    if (r == -1) return std::unexpected(last_error());
    // With WNOHANG, 0 means the child exists but has not ended; the empty optional is a successful
    // answer, not an error.
    if (r == 0) return std::optional<ExitInfo>{};
    reaped_ = exit_info_from(status);
    return reaped_;
}

namespace {

// Spawns with the three standard streams on /dev/null (or stdout on a pipe).
// posix_spawn reports exec failures (ENOENT, EACCES, ENOEXEC) as its result on
// glibc, so a directory or a non-executable file fails here and not silently later.
[[nodiscard]] std::expected<pid_t, std::string> spawn_with(const Path& program, const std::vector<std::string>& args,
                                                           int stdout_fd) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    if (stdout_fd >= 0) {
        // File actions run in the child in this order, so the pipe must be copied to descriptor 1
        // before its original number is closed.
        posix_spawn_file_actions_adddup2(&actions, stdout_fd, 1);
        posix_spawn_file_actions_addclose(&actions, stdout_fd);
    } else {
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    }
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);

    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    // The child must not inherit signal dispositions or a blocked mask from us.
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attr, &none);
    sigset_t all;
    sigfillset(&all);
    posix_spawnattr_setsigdefault(&attr, &all);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    std::string program_text = program.string();
    std::vector<char*> argv;
    argv.reserve(args.size() + 2);
    argv.push_back(program_text.data());
    // posix_spawn wants non-const char pointers, hence the copies. argv points into these strings,
    // so they must stay unchanged until the spawn call is done.
    std::vector<std::string> copies(args);
    for (auto& a : copies) argv.push_back(a.data());
    argv.push_back(nullptr);

    // A directory would make posix_spawn report EACCES; say what it is instead.
    struct stat st {};
    if (::stat(program_text.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attr);
        return std::unexpected(error_text(EISDIR));
    }

    pid_t pid = 0;
    int rc = ::posix_spawn(&pid, program_text.c_str(), &actions, &attr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    // posix_spawn returns the error number itself, so errno is not consulted here.
    if (rc != 0) return std::unexpected(error_text(rc));
    return pid;
}

}  // namespace

std::expected<ChildProcess, std::string> spawn_process(const Path& program, const std::vector<std::string>& args) {
    auto pid = spawn_with(program, args, -1);
    if (!pid) return std::unexpected(pid.error());
    return ChildProcess(static_cast<std::intptr_t>(*pid), static_cast<std::uint32_t>(*pid));
}

std::expected<std::string, std::string> run_and_capture(const Path& program, const std::vector<std::string>& args,
                                                        std::chrono::milliseconds timeout) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(last_error());
    // The parent's write end is closed straight after the spawn; while it stayed open, the read
    // loop would never see end of data.
    auto pid = spawn_with(program, args, fds[1]);
    ::close(fds[1]);
    if (!pid) {
        ::close(fds[0]);
        return std::unexpected(pid.error());
    }
    std::string out;
    auto deadline = monotonic_now() + timeout;
    char buf[4096];
    bool timed_out = false;
    for (;;) {
        // Recomputed every round, so steady output or interrupted calls cannot extend the total
        // wait. The cast truncates: 0.4 ms left counts as 0 and times out.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - monotonic_now());
        if (left.count() <= 0) {
            timed_out = true;
            break;
        }
        pollfd p{fds[0], POLLIN, 0};
        int r = ::poll(&p, 1, static_cast<int>(left.count()));
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) {
            timed_out = (r == 0);
            break;
        }
        ssize_t n = ::read(fds[0], buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        out.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fds[0]);
    // The kill must come before the blocking waitpid, which would otherwise last as long as the
    // child does.
    if (timed_out) ::kill(*pid, SIGKILL);
    int status = 0;
    while (::waitpid(*pid, &status, 0) == -1 && errno == EINTR) {
    }
    // Output gathered before the deadline is dropped, not returned in part.
    if (timed_out) return std::unexpected(std::string("timed out"));
    ExitInfo info = exit_info_from(status);
    if (!info.success()) return std::unexpected(fmt::format("exited with status {}", info.code));
    return out;
}

bool process_is_running(std::uint32_t pid) {
    // For kill(), 0 means the caller's own process group, and ids above INT32_MAX would turn
    // negative and address groups too.
    if (pid == 0 || pid > static_cast<std::uint32_t>(INT32_MAX)) return false;
    // Signal 0 delivers nothing and only tests existence; EPERM means the process exists but may
    // not be signalled by us.
    if (::kill(static_cast<pid_t>(pid), 0) != 0 && errno != EPERM) return false;
    // kill(0) also succeeds for a zombie; an ended process must count as ended.
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%u/stat", pid);
    int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return true;  // no /proc: trust kill()
    char buf[512];
    ssize_t n = ::read(fd, buf, sizeof buf - 1);
    ::close(fd);
    // The process can vanish between the open and the read, which then yields nothing.
    if (n <= 0) return false;
    buf[n] = '\0';
    // The name in parentheses may itself hold spaces or parentheses, so the last one is sought: in
    // "12 (a) b) S 1" the state is the S two characters after it.
    const char* close_paren = std::strrchr(buf, ')');
    if (close_paren == nullptr || close_paren[1] == '\0' || close_paren[2] == '\0') return true;
    char state = close_paren[2];
    return state != 'Z' && state != 'X';
}

// _Exit skips atexit handlers and static destructors.
void exit_process(int status) { std::_Exit(status); }

std::expected<void, std::string> open_url(const std::string& url) {
    auto child = spawn_process("/usr/bin/xdg-open", {url});
    if (!child) return std::unexpected(child.error());
    // Reap xdg-open in the background so it does not linger as a zombie.
    std::thread([c = std::move(*child)]() mutable {
        for (int i = 0; i < 600; ++i) {
            auto r = c.try_wait();
            if (!r || *r) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    }).detach();
    return {};
}

}  // namespace kestro::platform
