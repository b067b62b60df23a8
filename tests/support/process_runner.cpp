// Starting real programs from tests.
#include "support/process_runner.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <map>
#include <stdexcept>
#include <thread>

// Spawns a program with its output sent to files in a temporary folder, then polls for its end
// without blocking. The constructor builds the environment and starts the child, wait_for()
// collects its status once, and the destructor kills whatever has not been collected.
// run_process() puts these steps together for programs that should simply run to their end.
extern char** environ;

namespace kestro::test {

namespace {

std::vector<std::string> child_environment(const ProcessOptions& options) {
    std::map<std::string, std::string> vars;
    for (char** e = environ; *e; ++e) {
        std::string entry = *e;
        auto eq = entry.find('=');
        // Only the first '=' splits, so "A=b=c" becomes A with the value "b=c".
        if (eq != std::string::npos) vars[entry.substr(0, eq)] = entry.substr(eq + 1);
    }
    // Applied after the copy, so an override wins over the inherited value; for a name listed
    // twice the last entry counts.
    for (const auto& [name, value] : options.env) {
        if (value) {
            vars[name] = *value;
        } else {
            vars.erase(name);
        }
    }
    std::vector<std::string> out;
    for (const auto& [name, value] : vars) out.push_back(name + "=" + value);
    return out;
}

}  // namespace

RunningProcess::RunningProcess(const std::filesystem::path& program, const std::vector<std::string>& args,
                               const ProcessOptions& options) {
    // Files, unlike pipes, never fill up and block the child, and they can be read while it is
    // still running.
    std::string out_path = (capture_ / "stdout").string();
    std::string err_path = (capture_ / "stderr").string();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    std::string cwd = options.cwd ? options.cwd->string() : "";
    if (options.cwd) posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());

    std::string program_text = program.string();
    // argv needs writable char pointers, so the strings are copied; neither vector of strings may
    // change once pointers into it are taken.
    std::vector<std::string> arg_copies = args;
    std::vector<char*> argv{program_text.data()};
    for (auto& a : arg_copies) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env = child_environment(options);
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);

    int rc = posix_spawn(&pid_, program_text.c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    // posix_spawn returns the error number itself, so errno is not consulted.
    if (rc != 0) throw std::runtime_error("cannot start " + program_text + ": " + std::strerror(rc));
}

RunningProcess::~RunningProcess() {
    if (!reaped_ && pid_ > 0) {
        ::kill(pid_, SIGKILL);
        int status = 0;
        ::waitpid(pid_, &status, 0);
    }
}

void RunningProcess::send_signal(int signal) {
    // Once reaped, the pid may belong to another process and must not be signalled.
    if (!reaped_) ::kill(pid_, signal);
}

std::optional<ProcessResult> RunningProcess::wait_for(std::chrono::milliseconds timeout) {
    if (!reaped_) {
        (void)wait_until(
            [&] {
                // WNOHANG lets the timeout apply. The status stays in status_, so a later
                // wait_for() answers from it without calling waitpid again.
                const pid_t done = ::waitpid(pid_, &status_, WNOHANG);
                reaped_ = done == pid_;
                return reaped_ || done < 0;  // < 0: not ours to wait for any more
            },
            timeout);
    }
    if (!reaped_) return std::nullopt;
    ProcessResult result;
    // An exit with code 3 gives exit_code 3 and signal 0; a death by SIGKILL leaves exit_code at
    // -1 and sets signal to 9.
    if (WIFEXITED(status_)) result.exit_code = WEXITSTATUS(status_);
    if (WIFSIGNALED(status_)) result.signal = WTERMSIG(status_);
    result.out = out();
    result.err = err();
    return result;
}

ProcessResult run_process(const std::filesystem::path& program, const std::vector<std::string>& args,
                          const ProcessOptions& options, std::chrono::milliseconds timeout) {
    RunningProcess process(program, args, options);
    if (auto result = process.wait_for(timeout)) return *result;
    ProcessResult result;
    result.timed_out = true;
    result.out = process.out();
    result.err = process.err();
    return result;  // the destructor kills it
}

}  // namespace kestro::test
