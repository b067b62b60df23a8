// POSIX implementation of the platform layer (Linux and other Unix systems).
#include "platform/diagnostic_log.hpp"
#include "platform/native_handle.hpp"
#include "platform/platform.hpp"

#include <dlfcn.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <malloc.h>
#include <poll.h>
#include <sched.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <thread>
#include <vector>

#include <fmt/format.h>

// The environment of this process, which spawn_with hands to the child unchanged; POSIX leaves
// declaring it to the program.
extern char** environ;

namespace kestro::platform {

namespace fs = std::filesystem;

Path path_from_utf8(std::string_view utf8) { return Path(std::string(utf8)); }

std::expected<std::string, std::string> path_to_utf8(const Path& path) { return path.native(); }

std::string path_argument(const Path& path) { return path.native(); }

std::string path_text(const Path& path) { return path.native(); }

std::string error_text(int code) { return fmt::format("{} (os error {})", std::strerror(code), code); }

std::string error_text(const std::error_code& ec) {
    // Linux errno values can come under either category; the number of another category would mean
    // nothing to strerror.
    if (ec.category() == std::system_category() || ec.category() == std::generic_category()) {
        return error_text(ec.value());
    }
    return ec.message();
}

namespace {

std::string last_error() { return error_text(errno); }

// Unset, empty and relative values all give nullopt, so a caller falls through to its next choice:
// TMPDIR=tmp ends at /tmp.
std::optional<Path> env_path(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr || *value == '\0') return std::nullopt;
    Path path(value);
    // A relative value is not a usable answer: it would move with the current directory.
    if (!path.is_absolute()) return std::nullopt;
    return path;
}

}  // namespace

std::expected<Path, std::string> roaming_app_data_dir() {
    // With XDG_DATA_HOME=/x the answer is /x; with only HOME=/home/u it is /home/u/.local/share.
    // The folder is not created or checked here.
    if (auto xdg = env_path("XDG_DATA_HOME")) return *xdg;
    if (auto home = env_path("HOME")) return *home / ".local" / "share";
    return std::unexpected(std::string("no XDG_DATA_HOME or HOME set"));
}

Path temp_dir() {
    if (auto tmp = env_path("TMPDIR")) return *tmp;
    return Path("/tmp");
}

std::expected<Path, std::string> current_executable_path() {
    std::error_code ec;
    // The kernel keeps this link to the running program, so the answer depends neither on argv[0]
    // nor on the current directory. After the file is deleted, the target text ends in "
    // (deleted)".
    Path path = fs::read_symlink("/proc/self/exe", ec);
    if (ec) return std::unexpected(error_text(ec));
    return path;
}

std::uint32_t current_process_id() { return static_cast<std::uint32_t>(::getpid()); }

std::vector<std::string> process_arguments() {
    std::vector<std::string> args;
    // The kernel gives the arguments as one run of bytes with a NUL after each. If it cannot be
    // opened the list is empty, without even the program name, so a caller must not take the first
    // element for granted.
    int fd = ::open("/proc/self/cmdline", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return args;
    std::string all;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0) all.append(buf, static_cast<std::size_t>(n));
    ::close(fd);
    std::size_t start = 0;
    // Empty arguments are kept: "a", NUL, NUL, "b", NUL gives "a", "" and "b". Stepping to end + 1
    // passes the NUL, and the size check stops after the last one instead of adding an empty
    // argument.
    while (start < all.size()) {
        std::size_t end = all.find('\0', start);
        if (end == std::string::npos) end = all.size();
        args.push_back(all.substr(start, end - start));
        start = end + 1;
    }
    return args;
}

// ---- processes ---------------------------------------------------------------

ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : native_(other.native_), pid_(other.pid_), reaped_(other.reaped_) {
    // The source gives up the process id, so that two objects do not both wait for the same child;
    // waitpid can collect it only once.
    other.native_ = -1;
    other.pid_ = 0;
}

// The child held before is simply forgotten, neither waited for nor ended; a process id needs no
// closing, so there is nothing to release first.
ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
    if (this != &other) {
        native_ = other.native_;
        pid_ = other.pid_;
        reaped_ = other.reaped_;
        other.native_ = -1;
        other.pid_ = 0;
    }
    return *this;
}

// Dropping the handle never waits: an unreaped child becomes a zombie until this
// process ends, which is at most seconds later for the launcher.
ChildProcess::~ChildProcess() = default;

namespace {

// Only the low eight bits of an exit status reach the parent: a child calling exit(300) gives code
// 44. For a child killed by a signal, code keeps its default and signal is set instead.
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

// There are three outcomes: an error, an empty optional while the child still runs, and its
// ExitInfo once it has ended. The last is remembered, because after a successful waitpid the
// system may give the id to another process, and asking again would be wrong.
std::expected<std::optional<ExitInfo>, std::string> ChildProcess::try_wait() {
    if (reaped_) return reaped_;
    if (native_ == -1) return std::unexpected(std::string("no process"));
    int status = 0;
    pid_t r;
    do {
        r = ::waitpid(static_cast<pid_t>(native_), &status, WNOHANG);
    } while (r == -1 && errno == EINTR);
    if (r == -1) return std::unexpected(last_error());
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
    // These actions are carried out in the child, in the order they are added, before the program
    // starts; this process's own descriptors are not touched.
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    if (stdout_fd >= 0) {
        // The pipe's write end is close-on-exec, but the copy that dup2 makes at 1 is not, so the
        // program keeps exactly that one as its standard output.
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
    // An ignored signal stays ignored across exec, so the whole set is put back to its default
    // action. The two flags below are what make the mask and this set count; without them both are
    // disregarded.
    sigfillset(&all);
    posix_spawnattr_setsigdefault(&attr, &all);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    std::string program_text = program.string();
    // posix_spawn wants writable char pointers with a null at the end, so args {"-a", "b"} becomes
    // program, "-a", "b", null: args.size() + 2 entries. The pointers lead into program_text and
    // copies, which must therefore stay alive and unchanged until the spawn has returned.
    std::vector<char*> argv;
    argv.reserve(args.size() + 2);
    argv.push_back(program_text.data());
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
    // The path is used as it is, without a search through PATH. The result is the error number
    // itself and errno need not be set, which is why the failure text comes from rc and not from
    // last_error().
    int rc = ::posix_spawn(&pid, program_text.c_str(), &actions, &attr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) return std::unexpected(error_text(rc));
    return pid;
}

}  // namespace

std::expected<ChildProcess, std::string> spawn_process(const Path& program, const std::vector<std::string>& args) {
    // A descriptor of -1 means no pipe, so the child's output goes to /dev/null.
    auto pid = spawn_with(program, args, -1);
    if (!pid) return std::unexpected(pid.error());
    // On POSIX the process id serves both as the handle that try_wait waits on and as the public
    // id.
    return ChildProcess(static_cast<std::intptr_t>(*pid), static_cast<std::uint32_t>(*pid));
}

std::expected<std::string, std::string> run_and_capture(const Path& program, const std::vector<std::string>& args,
                                                        std::chrono::milliseconds timeout) {
    // fds[0] is the end read here and fds[1] the end the child writes to. Close-on-exec from the
    // start keeps a child that another thread spawns meanwhile from inheriting the write end,
    // which would hold back the end-of-file.
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(last_error());
    auto pid = spawn_with(program, args, fds[1]);
    ::close(fds[1]);
    // The parent's own write end is closed by now, whether or not the spawn worked. While it
    // stayed open, the reads below would never see end-of-file, even after the child had ended.
    if (!pid) {
        ::close(fds[0]);
        return std::unexpected(pid.error());
    }
    std::string out;
    // One deadline covers the whole reading: each round waits only for what remains, so a child
    // that trickles out output cannot stretch the limit.
    auto deadline = monotonic_now() + timeout;
    char buf[4096];
    bool timed_out = false;
    for (;;) {
        // The cast drops fractions, so a remainder of 0.4 ms counts as 0 and ends the wait instead
        // of becoming a poll that returns at once, over and over.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - monotonic_now());
        if (left.count() <= 0) {
            timed_out = true;
            break;
        }
        pollfd p{fds[0], POLLIN, 0};
        int r = ::poll(&p, 1, static_cast<int>(left.count()));
        if (r < 0 && errno == EINTR) continue;
        // Zero from poll means the time ran out. A hang-up of the pipe gives a positive result as
        // well, and the read below then returns 0 and ends the loop.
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
    // The kill must come before the blocking wait, which could otherwise last as long as the child
    // does. The id still belongs to this child, since an ended child keeps its id until it is
    // waited for.
    if (timed_out) ::kill(*pid, SIGKILL);
    int status = 0;
    while (::waitpid(*pid, &status, 0) == -1 && errno == EINTR) {
    }
    // Output gathered before the deadline is dropped: a caller gets the complete text or an error.
    if (timed_out) return std::unexpected(std::string("timed out"));
    ExitInfo info = exit_info_from(status);
    if (!info.success()) return std::unexpected(fmt::format("exited with status {}", info.code));
    return out;
}

bool process_is_running(std::uint32_t pid) {
    // kill() takes 0 and negative numbers as process groups, and an id above INT32_MAX would turn
    // negative in pid_t: 4294967295 would become -1, which stands for every process that may be
    // signalled.
    if (pid == 0 || pid > static_cast<std::uint32_t>(INT32_MAX)) return false;
    // Signal 0 delivers nothing and only checks that the process exists. EPERM still means that it
    // does, under another user.
    if (::kill(static_cast<pid_t>(pid), 0) != 0 && errno != EPERM) return false;
    // kill(0) also succeeds for a zombie; an ended process must count as ended.
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%u/stat", pid);
    int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return true;  // no /proc: trust kill()
    char buf[512];
    ssize_t n = ::read(fd, buf, sizeof buf - 1);
    ::close(fd);
    // The process can end between the open and the read, and the read then fails; that counts as
    // ended.
    if (n <= 0) return false;
    buf[n] = '\0';
    // The program name stands in parentheses and may itself contain spaces and parentheses, so
    // only the last one marks its end. In "42 (a) b) S 1" the state is the S, two characters after
    // that parenthesis.
    const char* close_paren = std::strrchr(buf, ')');
    if (close_paren == nullptr || close_paren[1] == '\0' || close_paren[2] == '\0') return true;
    char state = close_paren[2];
    // Z is a zombie, which has ended but was not yet waited for, and X is a dead process.
    return state != 'Z' && state != 'X';
}

void write_diagnostic_line(std::string_view line) noexcept {
    // One write per line keeps lines of different threads apart. The launcher's own
    // lines fit the stack buffer, so the terminate handler allocates nothing.
    auto write_all = [](const char* data, std::size_t size) {
        // write() may take only part of the data, so the rest is offered again from where it
        // stopped.
        while (size > 0) {
            ssize_t n = ::write(STDERR_FILENO, data, size);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return;  // nowhere left to report to
            data += n;
            size -= static_cast<std::size_t>(n);
        }
    };
    char small[1024];
    std::unique_ptr<char[]> large;
    char* buffer = small;
    // The newline needs a byte too: a line of 1023 bytes just fits the 1024 of the stack buffer,
    // one of 1024 goes to the heap.
    if (line.size() >= sizeof small) {
        // This function is noexcept, so a throwing new would end the process when memory is short.
        // Without memory the line goes out in two writes, and another thread's output may fall
        // between them.
        large.reset(new (std::nothrow) char[line.size() + 1]);
        if (!large) {
            write_all(line.data(), line.size());
            write_all("\n", 1);
            return;
        }
        buffer = large.get();
    }
    std::memcpy(buffer, line.data(), line.size());
    buffer[line.size()] = '\n';
    write_all(buffer, line.size() + 1);
    append_to_diagnostic_log(line);
}

// Does nothing here, so a failure that the user must see has to be reported in another way as
// well.
void show_failure_box(std::string_view, std::string_view) noexcept {}

// _Exit runs no atexit handlers and no destructors of static objects, so threads still running do
// not lose objects under their feet. Buffered stdio output is not flushed either, so whatever must
// last has to be written before.
void exit_process(int status) { std::_Exit(status); }

// ---- files -------------------------------------------------------------------

std::expected<void, std::string> copy_file_overwrite(const Path& from, const Path& to) {
    std::error_code ec;
    // An existing target is overwritten in place and not swapped, so a failure halfway can leave
    // it incomplete. Where the old content must survive a failure, write_file_atomically is the
    // way.
    fs::copy_file(from, to, fs::copy_options::overwrite_existing, ec);
    if (ec) return std::unexpected(error_text(ec));
    return {};
}

[[nodiscard]] std::expected<void, std::string> rename_replace(const Path& from, const Path& to) {
    // An existing target is replaced in one step, so other processes see either the old file or
    // the new one. Both paths must lie on the same file system; otherwise this fails with EXDEV.
    if (::rename(from.c_str(), to.c_str()) != 0) return std::unexpected(last_error());
    return {};
}

std::expected<void, std::string> remove_tree(const Path& path) {
    std::error_code ec;
    // A path that does not exist counts as success, and a symbolic link is removed itself, without
    // touching what it points to.
    fs::remove_all(path, ec);
    if (ec) return std::unexpected(error_text(ec));
    return {};
}

[[nodiscard]] std::expected<void, std::string> create_directories(const Path& path) {
    std::error_code ec;
    // Folders that already exist are no error, unlike in create_private_directory.
    fs::create_directories(path, ec);
    if (ec) return std::unexpected(error_text(ec));
    return {};
}

// Success means that this very call made the folder, open to its owner only, since an existing one
// is an error. Only the last component is created, so the parent must be there.
std::expected<void, std::string> create_private_directory(const Path& path) {
    // mkdir never follows a link in its last component: an existing link fails with EEXIST.
    if (::mkdir(path.c_str(), 0700) != 0) return std::unexpected(last_error());
    return {};
}

bool is_real_directory(const Path& path) {
    struct stat st {};
    // lstat looks at the name itself, so a link to a directory gives false, as does a missing
    // path.
    return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool file_names_fold_case() { return false; }

// A running program or an open file never keeps its folder from being renamed here.
std::optional<Path> find_file_in_use(const Path&) { return std::nullopt; }

std::expected<void, std::string> make_executable(const Path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return std::unexpected(last_error());
    if ((st.st_mode & S_IXUSR) != 0) return {};  // nothing to write, also on read-only media
    // st_mode also holds the file type, which the mask 07777 strips. Only the owner's execute bit
    // is added: 0644 becomes 0744.
    if (::chmod(path.c_str(), (st.st_mode & 07777) | S_IXUSR) != 0) return std::unexpected(last_error());
    return {};
}

std::expected<std::vector<DirEntry>, std::string> list_directory(const Path& dir) {
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    if (ec) return std::unexpected(error_text(ec));
    std::vector<DirEntry> entries;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        const Path& p = it->path();
        struct stat st {};
        // An entry deleted between the listing and this call is left out and does not fail the
        // whole listing. With lstat a link to a directory is marked as a link and not as a
        // directory.
        if (::lstat(p.c_str(), &st) != 0) continue;
        DirEntry e;
        e.path = p;
        e.name = p.filename().string();
        e.is_directory = S_ISDIR(st.st_mode);
        e.is_symlink = S_ISLNK(st.st_mode);
        e.modified =
            std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
                std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
        entries.push_back(std::move(e));
    }
    // A failed increment turns the iterator into the end iterator, so the loop just stops; without
    // this check a partial listing would pass for a complete one.
    if (ec) return std::unexpected(error_text(ec));
    return entries;
}

void close_native(std::intptr_t native) {
    if (native != -1) ::close(static_cast<int>(native));
}

std::expected<void, std::string> OutputFile::write_all(const void* data, std::size_t size) {
    const char* p = static_cast<const char*>(data);
    while (size > 0) {
        ssize_t n = ::write(static_cast<int>(native_), p, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            // A full disk and a used-up quota are both kept as a flag, so that they can be told
            // from other failures without reading the text. errno is read here and in last_error()
            // before another system call can change it.
            out_of_space_ = errno == ENOSPC || errno == EDQUOT;
            return std::unexpected(last_error());
        }
        // No progress without an error would loop forever. errno is not set in this case, so EIO
        // is given instead.
        if (n == 0) return std::unexpected(error_text(EIO));
        p += n;
        size -= static_cast<std::size_t>(n);
    }
    return {};
}

// Tries the cheapest way first: a clone that shares the blocks, then a copy inside the kernel,
// then reads and writes through a buffer. The size is compared before the first byte, so a source
// that has changed in length leaves the output untouched.
std::expected<void, std::string> OutputFile::copy_from(const InputFile& from, std::uint64_t expected_size) {
    const int in = static_cast<int>(from.native_);
    const int out = static_cast<int>(native_);
    struct stat st {};
    if (::fstat(in, &st) != 0) return std::unexpected(last_error());
    if (static_cast<std::uint64_t>(st.st_size) != expected_size) {
        return std::unexpected(fmt::format("the file is {} bytes, not {}", st.st_size, expected_size));
    }
    // The clone covers the whole file or nothing, and needs a file system that supports it with
    // both files on it. Its failure is no error here, whatever the reason; the copy below decides.
    if (::ioctl(out, FICLONE, in) == 0) return {};
    std::uint64_t done = 0;
    // copy_file_range moves the bytes inside the kernel (and clones on some file
    // systems); where it cannot, plain reads and writes do.
    while (done < expected_size) {
        // Null offsets make the kernel use and advance the descriptors' own positions, so the
        // source must not have been read from before; read_at does not move its position, but read
        // does.
        ssize_t n = ::copy_file_range(in, nullptr, out, nullptr, expected_size - done, 0);
        if (n < 0 && errno == EINTR) continue;
        // Falling back is allowed only before the first byte. The buffered loop therefore starts
        // at 0, and the same errors later on are reported as failures.
        if (n < 0 && done == 0 && (errno == EXDEV || errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP)) break;
        if (n < 0) {
            out_of_space_ = errno == ENOSPC || errno == EDQUOT;
            return std::unexpected(last_error());
        }
        // The source had the expected size at the check above, so an early end means that it was
        // cut short since then.
        if (n == 0) return std::unexpected(std::string("the file became shorter while it was copied"));
        done += static_cast<std::uint64_t>(n);
    }
    if (done == expected_size) return {};
    std::vector<char> buffer(256 * 1024);
    while (done < expected_size) {
        // Pieces are at most 256 KiB, and the last is limited to what remains: 600 KiB goes as
        // 256, 256 and 88. Bytes added to the source meanwhile are thus not copied.
        auto n = from.read_at(done, buffer.data(),
                              static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), expected_size - done)));
        if (!n) return std::unexpected(n.error());
        if (*n == 0) return std::unexpected(std::string("the file became shorter while it was copied"));
        if (auto written = write_all(buffer.data(), *n); !written) return written;
        done += *n;
    }
    return {};
}

std::expected<void, std::string> OutputFile::sync() {
    // A successful write may have reached only the system's cache; after this call the data is on
    // the device as far as the system can tell.
    if (::fsync(static_cast<int>(native_)) != 0) return std::unexpected(last_error());
    return {};
}

std::expected<void, std::string> OutputFile::close() {
    if (native_ == -1) return {};
    int fd = static_cast<int>(native_);
    // The descriptor is given up before the call, because Linux frees it even when close reports
    // an error: a second attempt could close a file that another thread has just opened. For the
    // same reason EINTR counts as closed, and calling close() again does nothing.
    native_ = -1;
    if (::close(fd) != 0 && errno != EINTR) {
        out_of_space_ = errno == ENOSPC || errno == EDQUOT;
        return std::unexpected(last_error());
    }
    return {};
}

std::expected<OutputFile, std::string> create_file_no_follow(const Path& path) {
    // An existing file is emptied, but a link as the last component fails and its target stays
    // untouched. The umask may still narrow the mode 0644.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0) return std::unexpected(last_error());
    return OutputFile(fd);
}

std::expected<std::size_t, std::string> InputFile::read_at(std::uint64_t offset, void* data, std::size_t size) const {
    char* p = static_cast<char*>(data);
    std::size_t done = 0;
    // Reads on until the buffer is full or the file ends, so a short count means end-of-file: 8
    // bytes asked at offset 6 of a 10-byte file give 4. pread leaves the descriptor's position
    // alone, so read() is not disturbed.
    while (done < size) {
        // off_t is signed, so a larger offset would turn negative in the cast; it is treated as
        // lying past the end.
        if (offset > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max())) break;
        ssize_t n = ::pread(static_cast<int>(native_), p + done, size - done, static_cast<off_t>(offset));
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(last_error());
        }
        if (n == 0) break;
        done += static_cast<std::size_t>(n);
        offset += static_cast<std::uint64_t>(n);
    }
    return done;
}

std::expected<std::size_t, std::string> InputFile::read(void* data, std::size_t size) {
    // A single call that advances the position: it may give fewer bytes than asked before the end
    // is reached, and 0 at the end. A caller that needs a full buffer must loop or use read_at.
    ssize_t n = ::read(static_cast<int>(native_), data, size);
    if (n < 0) return std::unexpected(last_error());
    return static_cast<std::size_t>(n);
}

std::expected<InputFile, std::string> open_for_reading(const Path& path) {
    // O_NONBLOCK: opening a FIFO would otherwise wait for a writer. The type is
    // asked of the opened file, so a swap after a check cannot slip a device in.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return std::unexpected(last_error());
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        // The text is made before the descriptor is closed, since close may change errno.
        std::string error = last_error();
        ::close(fd);
        return std::unexpected(error);
    }
    if (!S_ISREG(st.st_mode)) {
        ::close(fd);
        return std::unexpected(S_ISDIR(st.st_mode) ? error_text(EISDIR) : std::string("not a regular file"));
    }
    // Not waiting was wanted only for the open; the flag is taken off again so that the returned
    // file has ordinary blocking reads.
    int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
        std::string error = last_error();
        ::close(fd);
        return std::unexpected(error);
    }
    return InputFile(fd, static_cast<std::uint64_t>(st.st_size));
}

std::expected<void, std::string> remove_file(const Path& path) {
    // A link is removed itself and not its target; a directory is refused.
    if (::unlink(path.c_str()) != 0) return std::unexpected(last_error());
    return {};
}

std::expected<void, std::string> remove_regular_file_below(const Path& base, const Path& relative) {
    std::vector<std::string> parts;
    for (const auto& part : relative) parts.push_back(part.string());
    // Only a plain descent is accepted: "a/b" splits into "a" and "b", while "a/../b" is refused
    // for its ".." and "a/" for the empty last part that the trailing slash gives.
    const bool plain = !relative.is_absolute() && !parts.empty() &&
                       std::none_of(parts.begin(), parts.end(),
                                    [](const std::string& p) { return p.empty() || p == "." || p == ".."; });
    if (!plain) return std::unexpected(error_text(EINVAL));

    // Each directory is opened relative to the one before with O_NOFOLLOW, so a
    // link swapped in after a check cannot lead the deletion elsewhere.
    int dir = ::open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) return std::unexpected(last_error());
    // dir is captured by reference, so this closes whichever directory the walk has reached. The
    // error text is an argument and so is made before the close can change errno.
    auto fail = [&dir](std::string error) {
        ::close(dir);
        return std::unexpected(std::move(error));
    };
    // Stops one part early: for "a/b/c" it opens a and then b, and c is left to the calls below.
    // base itself is opened without O_NOFOLLOW, so it may be a link.
    for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
        int next = ::openat(dir, parts[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (next < 0) return fail(last_error());
        ::close(dir);
        dir = next;
    }
    struct stat st {};
    if (::fstatat(dir, parts.back().c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return fail(last_error());
    // The status was taken without following links, so a link in the last place is refused here,
    // like a directory.
    if (!S_ISREG(st.st_mode)) return fail(std::string("not a regular file"));
    if (::unlinkat(dir, parts.back().c_str(), 0) != 0) return fail(last_error());
    ::close(dir);
    return {};
}

std::expected<void, std::string> hard_link_unshared_file_below(const Path& base, const Path& relative,
                                                               const Path& link) {
    std::vector<std::string> parts;
    for (const auto& part : relative) parts.push_back(part.string());
    const bool plain = !relative.is_absolute() && !parts.empty() &&
                       std::none_of(parts.begin(), parts.end(),
                                    [](const std::string& p) { return p.empty() || p == "." || p == ".."; });
    if (!plain) return std::unexpected(error_text(EINVAL));

    // The same walk as remove_regular_file_below: no link on the way is followed.
    int dir = ::open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) return std::unexpected(last_error());
    auto fail = [&dir](std::string error) {
        ::close(dir);
        return std::unexpected(std::move(error));
    };
    for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
        int next = ::openat(dir, parts[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (next < 0) return fail(last_error());
        ::close(dir);
        dir = next;
    }
    struct stat st {};
    if (::fstatat(dir, parts.back().c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return fail(last_error());
    if (!S_ISREG(st.st_mode)) return fail(std::string("not a regular file"));
    // A count of 1 means that no other name leads to this content, so nobody else sees a change
    // made through the names known here.
    if (st.st_nlink != 1) return fail(std::string("the file has other hard links"));
    // Without AT_SYMLINK_FOLLOW: a link swapped in meanwhile is linked as itself,
    // and the check below finds it.
    if (::linkat(dir, parts.back().c_str(), AT_FDCWD, link.c_str(), 0) != 0) return fail(last_error());
    struct stat made {};
    // The new name must lead to the same inode that was examined, and the count must be exactly 2,
    // the original and this link. A third name made meanwhile gives 3 and fails; the new link is
    // then taken away again.
    if (::lstat(link.c_str(), &made) != 0 || made.st_dev != st.st_dev || made.st_ino != st.st_ino ||
        made.st_nlink != 2) {
        ::unlink(link.c_str());
        return fail(std::string("the file changed while it was linked"));
    }
    ::close(dir);
    return {};
}

std::expected<OutputFile, std::string> open_for_resume(const Path& path) {
    // Without O_CREAT a missing file is an error, and without O_TRUNC the bytes already there
    // stay. O_APPEND puts each write at the end, so no seek is needed before going on.
    int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return std::unexpected(last_error());
    return OutputFile(fd);
}

std::expected<std::uint64_t, std::string> free_disk_space(const Path& path) {
    Path at = path.empty() ? Path(".") : path;
    struct statvfs vfs {};
    while (::statvfs(at.c_str(), &vfs) != 0) {
        // Walk up while the path is merely missing; "a/b" ends at ".", "/a/b" at "/".
        Path parent = at.has_relative_path() ? at.parent_path() : at;
        if (parent.empty()) parent = ".";
        // Any other error than a missing path ends the search. "/" and "." are their own parents
        // here, and the comparison stops the walk there instead of repeating it forever.
        if (errno != ENOENT || parent == at) return std::unexpected(last_error());
        at = parent;
    }
    // f_bavail counts the blocks open to ordinary users, without those reserved for root, in units
    // of f_frsize. Both are widened before multiplying: 2,000,000 blocks of 4096 bytes are
    // 8,192,000,000 bytes, more than 32 bits hold.
    return static_cast<std::uint64_t>(vfs.f_bavail) * static_cast<std::uint64_t>(vfs.f_frsize);
}

std::expected<OutputFile, std::string> open_for_append(const Path& path) {
    // Unlike open_for_resume, this creates a missing file and follows a link in the last
    // component.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) return std::unexpected(last_error());
    return OutputFile(fd);
}

std::expected<void, std::string> write_file_atomically(const Path& path, std::string_view content) {
    Path dir = path.parent_path();
    // A name of this call alone, created exclusively: two threads saving the same
    // file never share a temporary, and a file or link already there (a crashed
    // run's, a planted one) is never reused but stepped over.
    static std::atomic<std::uint64_t> next_number{0};
    Path tmp;
    int fd = -1;
    // Each attempt takes a fresh number: for process 42, "a.json.tmp-42-0" and then
    // "a.json.tmp-42-1". The temporary lies beside the target, which keeps the final rename within
    // one folder.
    for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
        tmp = path;
        tmp += fmt::format(".tmp-{}-{}", current_process_id(), next_number.fetch_add(1));
        fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
        if (fd < 0 && errno != EEXIST) return std::unexpected(last_error());
    }
    if (fd < 0) return std::unexpected(error_text(EEXIST));
    OutputFile file(fd);
    // The order matters: a rename before the sync could, after a crash, leave the final name on an
    // incomplete file. The first failure skips the remaining steps, and the target keeps its old
    // content.
    auto step = file.write_all(content.data(), content.size());
    if (step) step = file.sync();
    if (step) step = file.close();
    if (step) step = rename_replace(tmp, path);
    if (!step) {
        ::unlink(tmp.c_str());
        return std::unexpected(step.error());
    }
    // Persist the rename itself: without this a crash can bring back the old name.
    int dfd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // The new content already stands under its name, so a failure to open or sync the folder is
    // not reported.
    if (dfd >= 0) {
        ::fsync(dfd);
        ::close(dfd);
    }
    return {};
}

std::expected<void, std::string> open_url(const std::string& url) {
    // The address goes as a single argument without a shell, so characters such as & and ; have no
    // special meaning. Success means that xdg-open was started, not that a page was shown.
    auto child = spawn_process("/usr/bin/xdg-open", {url});
    if (!child) return std::unexpected(child.error());
    // Reap xdg-open in the background so it does not linger as a zombie.
    std::thread([c = std::move(*child)]() mutable {
        // 600 rounds of 100 ms watch the child for about a minute; the thread ends earlier once
        // the child has ended or the wait fails.
        for (int i = 0; i < 600; ++i) {
            auto r = c.try_wait();
            if (!r || *r) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    }).detach();
    return {};
}

std::chrono::system_clock::time_point utc_now() { return std::chrono::system_clock::now(); }

std::int64_t unix_seconds_now() {
    auto secs = std::chrono::duration_cast<std::chrono::seconds>(utc_now().time_since_epoch()).count();
    // A clock set before 1970 gives 0 instead of a negative number.
    return secs < 0 ? 0 : static_cast<std::int64_t>(secs);
}

std::expected<std::optional<FileLock>, std::string> try_lock_file(const Path& path) {
    // O_CLOEXEC: an inherited descriptor would keep the lock alive in the application.
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return std::unexpected(last_error());
    // The lock belongs to this opened file, so a second attempt is refused even within the same
    // process. It ends when the descriptor is closed, also when the process dies, so a file left
    // behind locks nothing.
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        int error = errno;
        ::close(fd);
        // A lock held elsewhere is an expected answer and gives an empty optional; errors are kept
        // for real failures. The number was saved because close may change errno.
        if (error == EWOULDBLOCK) return std::optional<FileLock>{};
        return std::unexpected(error_text(error));
    }
    return std::optional<FileLock>{FileLock(fd)};
}

// Only says whether memory went back to the system; either way nothing changes for us.
void release_free_memory() { (void)malloc_trim(0); }

unsigned usable_cores() {
    cpu_set_t set;
    CPU_ZERO(&set);
    // Counts the processors this process may run on, not those of the machine: bound to 2 of 8, it
    // gives 2. If the query fails, the general count is used, which may be 0 when unknown, hence
    // the minimum of 1.
    if (sched_getaffinity(0, sizeof set, &set) == 0) return static_cast<unsigned>(std::max(1, CPU_COUNT(&set)));
    return std::max(1u, std::thread::hardware_concurrency());
}

// A C library that refuses the setting keeps its usual heaps: only memory use differs.
void use_one_heap_for_all_threads() { (void)mallopt(M_ARENA_MAX, 1); }

std::expected<void*, std::string> open_shared_library(const char* file_name) {
    // RTLD_NOW resolves the library's functions at once, so a missing dependency fails here and
    // not in a later call. RTLD_LOCAL keeps its names from being used to resolve other libraries.
    if (void* library = dlopen(file_name, RTLD_NOW | RTLD_LOCAL)) return library;
    // dlerror clears its message when read, so it is called once and the result kept.
    const char* why = dlerror();
    return std::unexpected(std::string(why ? why : file_name));
}

// A missing function gives null, which the caller must check before calling through it.
void* shared_library_function(void* library, const char* name) { return dlsym(library, name); }

}  // namespace kestro::platform
